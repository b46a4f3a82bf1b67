"""What execute settles before it touches a file: the run's folders absolute (the host's dict
keeping its own texts), and configurations that would lose data or act elsewhere refused."""

import json
import os
import sqlite3
import zipfile
from pathlib import Path

import pytest

import img_util
from conftest import make_cfg, make_tree


@pytest.fixture
def in_dir():
    """Runs the body in a directory, back where it was after."""
    saved = os.getcwd()
    yield os.chdir
    os.chdir(saved)


def site_state(site):
    return {str(p): p.read_bytes() for p in sorted(Path(site).rglob("*")) if p.is_file()}


def test_a_relative_folder_runs_and_is_logged_absolute(tmp_path, plugin_dir, in_dir):
    site = tmp_path / "site"
    images = make_tree(site)
    in_dir(tmp_path)
    (tmp_path / "scratch" / "here").mkdir(parents=True)
    cfg = make_cfg("site", 1, plugin_dir, tmpPath="scratch/./here/")
    img_util.IMAGES().execute(cfg)

    # The host's own texts stay; what the run names is absolute.
    assert cfg["folder"] == "site" and cfg["tmpPath"] == "scratch/./here/"
    assert sorted(cfg["result"]["files"]) == images
    (archive,) = (plugin_dir / "backups").iterdir()
    with zipfile.ZipFile(archive) as z:
        assert sorted(z.namelist()) == sorted(p.lstrip("/") for p in images)
    assert cfg["result"]["compresscount"] == len(images)

    img_util.IMAGES().save_db(cfg)
    with sqlite3.connect(plugin_dir / "quorvane.sqlite3") as db:
        folder, records = db.execute("select folder, records from image_logs").fetchone()
    assert folder == str(site)
    assert json.loads(records)["folder"] == str(site)
    assert json.loads(records)["tmpPath"] == str(tmp_path / "scratch" / "here")


@pytest.mark.parametrize("tmp_path_of, outpath_of, how", [
    (lambda t: t / "site", None, "is folder"),
    (lambda t: t / "site" / "sub", None, "lies inside folder"),
    (lambda t: t, None, "holds folder"),
    (lambda t: t / "out", lambda t: t / "out", "is outpath"),
])
def test_a_scratch_folder_that_would_overwrite_the_site_is_refused(tmp_path, plugin_dir,
                                                                   tmp_path_of, outpath_of, how):
    site = tmp_path / "site"
    make_tree(site)
    before = site_state(site)
    scratch = tmp_path_of(tmp_path)
    cfg = make_cfg(site, 1, plugin_dir, tmpPath=str(scratch))
    if outpath_of:
        cfg["outpath"] = str(outpath_of(tmp_path))
    with pytest.raises(ValueError) as raised:
        img_util.IMAGES().execute(cfg)
    named = "outpath" if outpath_of else "folder"
    assert str(raised.value).startswith(
        "tmpPath '%s' %s '%s': " % (scratch, how, cfg[named]))
    assert site_state(site) == before
    assert not (plugin_dir / "backups").exists() and cfg["result"]["files"] == []


def test_the_default_scratch_folder_is_checked_too(tmp_path, plugin_dir, in_dir):
    # The module's scratch folder without tmpPath is ./temp of where the host runs.
    site = tmp_path / "site"
    make_tree(site)
    in_dir(site)
    cfg = make_cfg(site, 1, plugin_dir)
    del cfg["tmpPath"]
    with pytest.raises(ValueError, match="the scratch folder \\(tmpPath unset\\) '%s/temp' lies "
                                         "inside folder '%s'" % (site, site)):
        img_util.IMAGES().execute(cfg)
    assert not (site / "temp").exists()


def test_a_nul_byte_in_a_path_is_refused(tmp_path, plugin_dir):
    site = tmp_path / "site"
    make_tree(site)
    before = site_state(site)
    for key in ("folder", "outpath", "tmpPath"):
        cfg = make_cfg(site, 1, plugin_dir)
        cfg[key] = str(site) + "\0/elsewhere"
        with pytest.raises(ValueError, match="embedded null byte"):
            img_util.IMAGES().execute(cfg)
    assert site_state(site) == before


def test_a_run_log_that_cannot_be_written_raises_before_any_file(tmp_path, plugin_dir):
    site = tmp_path / "site"
    make_tree(site)
    before = site_state(site)
    (plugin_dir / "quorvane.sqlite3").write_bytes(b"x" * 4096)
    cfg = make_cfg(site, 1, plugin_dir)
    # As save_db raises it.
    with pytest.raises(Exception, match="file is not a database"):
        img_util.IMAGES().execute(cfg)
    assert site_state(site) == before
    assert not (plugin_dir / "backups").exists()
