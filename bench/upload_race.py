#!/usr/bin/python3
"""A site user re-uploads a photo while a run works on it: what becomes of the new upload?

    bench/upload_race.py --cli BUILD/img_util [--cli OTHER/img_util] [--jobs 1,2]

A 24 MP photo is compressed in place (`compress SITE --max-width 1920 --backup`); a fixed delay
into the run, a new upload of other dimensions replaces it, either renamed over it (as a web
upload lands) or rewritten in place (as an FTP upload does). After the run each trial is one of:

  kept        the new upload is there untouched (the run reported the file as changed)
  worked      the run's result is made from the new upload, and the archive holds the upload
  after       the run had ended before the upload came (no race: move the delays)
  LOST        the new upload is gone: the old photo's result stands in its place, or the
              upload's result stands while the archive holds only the old photo

Timings, not tests: where the upload lands in the run depends on the machine's speed.
"""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from PIL import Image

DELAYS = [0.05, 0.1, 0.2, 0.3, 0.5, 0.8, 1.2]


def photo(width, height, seed):
    """Detailed enough to take real work: a gradient with noise."""
    noise = Image.effect_noise((width, height), 40 + seed).convert("L")
    gradient = Image.linear_gradient("L").resize((width, height))
    img = Image.merge("RGB", (noise, gradient, Image.blend(noise, gradient, 0.5)))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=92)
    return out.getvalue()


def archived(plugin):
    found = []
    backups = os.path.join(plugin, "backups")
    if not os.path.isdir(backups):
        return found
    for name in os.listdir(backups):
        with zipfile.ZipFile(os.path.join(backups, name)) as z:
            for entry in z.namelist():
                if entry.endswith("/photo.jpg"):
                    found.append(z.read(entry))
    return found


def trial(cli, jobs, delay, how, old, new, work):
    site = os.path.join(work, "site")
    plugin = os.path.join(work, "plugin")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(site)
    os.makedirs(plugin)
    target = os.path.join(site, "photo.jpg")
    with open(target, "wb") as f:
        f.write(old)
    os.utime(target, (1700000000, 1700000000))
    run = subprocess.Popen(
        [cli, "compress", site, "--max-width", "1920", "--backup", "--plugin-dir", plugin,
         "--jobs", str(jobs), "--no-log"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    ended_before = run.poll() is not None
    if how == "renamed":
        part = target + ".part"
        with open(part, "wb") as f:
            f.write(new)
        os.rename(part, target)
    else:
        with open(target, "r+b") as f:
            f.truncate(0)
            f.write(new)
    run.wait()
    if ended_before:
        return "after"
    final = open(target, "rb").read()
    if final == new:
        return "kept"
    try:
        size = Image.open(io.BytesIO(final)).size
    except Exception:
        return "LOST"
    # The upload's result (its dimensions) with the upload in the archive is sound; anything
    # else (the old photo's result over the upload) has lost it.
    if size == (1920, 1440) and new in archived(plugin):
        return "worked"
    return "LOST"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", action="append", required=True)
    ap.add_argument("--jobs", default="1,2")
    args = ap.parse_args()
    old = photo(6000, 4000, 0)
    new = photo(4000, 3000, 7)
    work = tempfile.mkdtemp(prefix="upload_race_")
    try:
        for cli in args.cli:
            for jobs in [int(j) for j in args.jobs.split(",")]:
                for how in ("renamed", "rewritten"):
                    outcomes = [trial(cli, jobs, d, how, old, new, os.path.join(work, "t"))
                                for d in DELAYS]
                    lost = outcomes.count("LOST")
                    print(f"{cli}  --jobs {jobs}  {how:9}  "
                          + " ".join(f"{d:.2f}s:{o}" for d, o in zip(DELAYS, outcomes))
                          + f"   lost {lost} of {len(outcomes)}")
                    sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
