// Whole runs over planted names and links: no write leaves the output tree, or in place the
// folder, and the file that would have escaped fails with a message that says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "fixtures/fixtures.hpp"
#include "helpers.hpp"
#include "imaging/imaging.hpp"
#include "img_util/facade/images.hpp"
#include "img_util/module.hpp"
#include "operations/source.hpp"

namespace img_util::test {
namespace {

// The places one case works with. `outside` holds the file every case tries to reach.
struct Tree {
  std::string tmp, site, out, outside, victim;
};

struct Planted {
  const char* name;
  // Plants the hostile names and links and sets the case's keys.
  std::function<void(const Tree&, Value& cfg)> plant;
  // Part of the failing file's cause, "{tmp}" standing for the test's directory; empty:
  // nothing fails.
  std::string cause;
  // A file (below tmp) that the run must write with its marker; empty: none.
  std::string written;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class Containment : public ::testing::TestWithParam<Planted> {};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(Containment, NoWriteLeavesItsTree) {
  TempDir dir;
  // Canonical, so that a link's resolved target reads as the message gives it.
  const std::string tmp = fs::canonical(dir.path()).string();
  const Tree tree{tmp, tmp + "/site", tmp + "/out", tmp + "/outside", tmp + "/outside/victim.jpg"};
  fs::create_directories(tree.site);
  fs::create_directories(tree.outside);
  write_photo(tree.victim, 40, 30);
  const std::string victim_bytes = read_file(tree.victim);

  Value cfg = base_config(tree.site);
  cfg.set("yswidth", 20);  // every photo is shrunk, so every selected file is written
  cfg.set("jumperr", true);
  GetParam().plant(tree, cfg);

  const RunSaid said = run_collecting(cfg);
  const auto& failed = said.failed;

  EXPECT_EQ(read_file(tree.victim), victim_bytes);
  EXPECT_EQ(names_in(tree.outside), std::vector<std::string>{"victim.jpg"});
  EXPECT_FALSE(fs::exists(tmp + "/target"));
  std::string cause = GetParam().cause;
  for (size_t at; (at = cause.find("{tmp}")) != std::string::npos;) cause.replace(at, 5, tmp);
  if (cause.empty()) {
    EXPECT_TRUE(failed.empty()) << failed.front().first << ": " << failed.front().second;
  } else {
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].second.find(cause), std::string::npos) << failed[0].second;
    EXPECT_EQ(said.lines, std::vector<std::string>{tuple_line({failed[0].first, "error"})});
  }
  if (!GetParam().written.empty()) {
    EXPECT_EQ(tail(tmp + GetParam().written), "Amask");
  }
  if (cfg.get("isbackup").truthy()) {
    // Refused before its backup: nothing at all was done for the file.
    EXPECT_TRUE(cfg.at("result").at("files").as_list().empty());
    EXPECT_FALSE(fs::exists(IMAGES::backdir()));
  }
}

// "..\..\..\target\evil.jpg" below an output folder three levels down would land in
// <tmp>/target.
void deep_outpath(const Tree& t, Value& cfg) { cfg.set("outpath", t.tmp + "/o/p/q"); }

// A two-frame animation padded after its end, so that any re-encoding of it is smaller and
// gets written.
void write_animation(const std::string& path) {
  std::vector<std::shared_ptr<const Image>> frames;
  for (int i = 0; i < 2; ++i)
    frames.push_back(std::make_shared<Image>(imaging::convert(make_photo(24 + i, 16), Mode::P)));
  imaging::EncodeOptions opts;
  opts.save_all = true;
  opts.append_images.assign(frames.begin() + 1, frames.end());
  opts.duration = 100;
  opts.loop = 0;
  write_file(path, imaging::encode(*frames.front(), "GIF", opts) + std::string(20000, 'x'));
}

// That GIF planted as the source, and its target in the output tree a link to the victim.
void gif_to_a_linked_target(const Tree& t, Value& cfg) {
  write_animation(t.site + "/anim.gif");
  fs::create_directories(t.out);
  fs::create_symlink(t.victim, t.out + "/anim.gif");
  cfg.set("outpath", t.out);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, Containment,
    ::testing::Values(
        Planted{"file_name_with_climbing_backslashes",
                [](const Tree& t, Value& cfg) {
                  write_photo(t.site + "/..\\..\\..\\target\\evil.jpg", 40, 30);
                  deep_outpath(t, cfg);
                },
                "Name leads out of the output folder", ""},
        Planted{"source_folder_named_to_climb",
                [](const Tree& t, Value& cfg) {
                  fs::create_directories(t.site + "/..\\..\\..\\target");
                  write_photo(t.site + "/..\\..\\..\\target/evil.jpg", 40, 30);
                  cfg.set("subfold", true);
                  deep_outpath(t, cfg);
                },
                "Name leads out of the output folder", ""},
        Planted{"symlinked_folder_in_the_output_tree",
                [](const Tree& t, Value& cfg) {
                  fs::create_directories(t.site + "/sub");
                  write_photo(t.site + "/sub/victim.jpg", 40, 30);
                  fs::create_directories(t.out);
                  fs::create_directory_symlink(t.outside, t.out + "/sub");
                  cfg.set("subfold", true);
                  cfg.set("outpath", t.out);
                },
                "Symbolic link not followed: '{tmp}/out/sub'", ""},
        Planted{"symlinked_file_as_the_target",
                [](const Tree& t, Value& cfg) {
                  write_photo(t.site + "/victim.jpg", 40, 30);
                  fs::create_directories(t.out);
                  fs::create_symlink(t.victim, t.out + "/victim.jpg");
                  cfg.set("outpath", t.out);
                },
                "Symbolic link not replaced: '{tmp}/out/victim.jpg'", ""},
        Planted{
            "in_place_link_to_a_file_outside_the_folder",
            [](const Tree& t, Value& cfg) {
              fs::create_symlink(t.victim, t.site + "/victim.jpg");
              cfg.set("isbackup", true);
            },
            "Symbolic link to '{tmp}/outside/victim.jpg' outside the folder '{tmp}/site' is left "
            "alone: '{tmp}/site/victim.jpg'",
            ""},
        Planted{"animated_gif_to_a_symlinked_target", gif_to_a_linked_target,
                "Symbolic link not replaced: '{tmp}/out/anim.gif'", ""},
        Planted{"gifsicle_result_to_a_symlinked_target",
                [](const Tree& t, Value& cfg) {
                  gif_to_a_linked_target(t, cfg);
                  // A stand-in for the tool whose result is always adopted: small and clean.
                  const std::string tool = t.tmp + "/plugin/gifsicle";
                  write_file(tool, "#!/bin/sh\nprintf GIF89a\n");
                  fs::permissions(tool, fs::perms::owner_all);
                  cfg.set("isgifsicle", true);
                  cfg.set("gif_qty", "O3");
                  cfg.set("gif_color", 8);
                  cfg.set("gif_loss", 20);
                },
                "Symbolic link not replaced: '{tmp}/out/anim.gif'", ""},
        Planted{"gif_in_place_link_to_a_file_outside_the_folder",
                [](const Tree& t, Value& cfg) {
                  fs::create_symlink(t.victim, t.site + "/anim.gif");
                  cfg.set("isbackup", true);
                },
                "Symbolic link to '{tmp}/outside/victim.jpg' outside the folder '{tmp}/site' is "
                "left alone: '{tmp}/site/anim.gif'",
                ""},
        Planted{"output_tree_source_link_to_a_file_outside_the_folder",
                [](const Tree& t, Value& cfg) {
                  // Read, it would be published into the output tree and stored in the archive.
                  fs::create_symlink(t.victim, t.site + "/victim.jpg");
                  cfg.set("outpath", t.out);
                  cfg.set("isbackup", true);
                },
                "Symbolic link to '{tmp}/outside/victim.jpg' outside the folder '{tmp}/site' is "
                "left alone: '{tmp}/site/victim.jpg'",
                ""},
        Planted{"links_planted_at_the_trial_scratch_names",
                [](const Tree& t, Value& cfg) {
                  write_photo(t.site + "/photo.jpg", 40, 30);
                  fs::create_directories(t.tmp + "/scratch");
                  fs::create_symlink(t.victim, t.tmp + "/scratch/infile.jpg");
                  fs::create_symlink(t.victim, t.tmp + "/scratch/outfile.jpg");
                  cfg.set("tmpPath", t.tmp + "/scratch");
                  cfg.set("quality", 50);
                },
                "", "/site/photo.jpg"},
        Planted{"links_planted_at_the_animation_scratch_names",
                [](const Tree& t, Value&) {
                  write_animation(t.site + "/anim.gif");
                  fs::create_directories(t.tmp + "/plugin/temp");
                  for (const char* name : {"temp/src1.jpg", "temp/src2.jpg", "tmp.gif"})
                    fs::create_symlink(t.victim, t.tmp + "/plugin/" + name);
                },
                "", "/site/anim.gif"},
        Planted{"scratch_folder_that_is_a_link",
                [](const Tree& t, Value& cfg) {
                  write_photo(t.site + "/photo.jpg", 40, 30);
                  fs::create_directory_symlink(t.outside, t.tmp + "/scratch");
                  cfg.set("tmpPath", t.tmp + "/scratch");
                },
                "The scratch folder {tmp}/scratch is a symbolic link; not used", ""},
        Planted{"in_place_link_to_a_file_inside_the_folder",
                [](const Tree& t, Value&) {
                  fs::create_directories(t.site + "/real");
                  write_photo(t.site + "/real/photo.jpg", 40, 30);
                  fs::create_symlink("real/photo.jpg", t.site + "/link.jpg");
                },
                "", "/site/real/photo.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

// A site folder swapped for a link to another tree between a file's work and its turn (or its
// write): nothing outside the folder is written, with one job or two.
TEST(ContainmentMidRun, FolderSwappedForALinkWritesNothingOutside) {
  for (const int jobs : {1, 2}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    TempDir dir;
    const std::string tmp = fs::canonical(dir.path()).string();
    const std::string site = tmp + "/site", outside = tmp + "/outside";
    fs::create_directories(site + "/sub");
    fs::create_directories(outside);
    write_photo(site + "/sub/photo.jpg", 40, 30);
    write_photo(outside + "/photo.jpg", 40, 30);
    const std::string outside_bytes = read_file(outside + "/photo.jpg");
    set_source_step_hook([&](SourceStep step, const std::string& fpath) {
      if (step != SourceStep::Decoded || fpath != site + "/sub/photo.jpg" ||
          fs::exists(site + "/sub.moved"))
        return;
      fs::rename(site + "/sub", site + "/sub.moved");
      fs::create_directory_symlink(outside, site + "/sub");
    });
    Value cfg = base_config(site);
    cfg.set("yswidth", 20);
    cfg.set("subfold", true);
    cfg.set("jumperr", true);
    set_jobs(jobs);
    {
      CapturedLines lines;
      IMAGES().execute(cfg);
    }
    set_jobs(0);
    set_source_step_hook(nullptr);
    EXPECT_EQ(read_file(outside + "/photo.jpg"), outside_bytes);
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"photo.jpg"});
  }
}

// Outputs are as private as their sources; scratch copies and archives are private to the run.
TEST(ContainmentModes, OutputsKeepTheSourceBitsAndScratchIsPrivate) {
  TempDir dir;
  const std::string site = dir / "site", out = dir / "out", scratch = dir / "scratch";
  fs::create_directories(site);
  fs::create_directories(out);
  write_photo(site + "/private.jpg", 40, 30);
  write_photo(site + "/shared.jpg", 40, 30);
  ::chmod((site + "/private.jpg").c_str(), 0600);
  ::chmod((site + "/shared.jpg").c_str(), 0644);
  Value cfg = base_config(site);
  cfg.set("yswidth", 20);
  cfg.set("quality", 50);
  cfg.set("outpath", out);
  cfg.set("tmpPath", scratch);
  cfg.set("isbackup", true);
  const mode_t umask_before = ::umask(022);
  {
    CapturedLines lines;
    IMAGES().execute(cfg);
  }
  ::umask(umask_before);
  auto bits = [](const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
  };
  using fs::perms;
  EXPECT_EQ(bits(out + "/private.jpg"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(bits(out + "/shared.jpg"),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  for (const char* name : {"infile.jpg", "outfile.jpg"})
    EXPECT_EQ(bits(scratch + "/" + name), perms::owner_read | perms::owner_write) << name;
  ASSERT_TRUE(fs::exists(IMAGES::backdir()));
  for (const auto& e : fs::directory_iterator(IMAGES::backdir()))
    EXPECT_EQ(bits(e.path().string()), perms::owner_read | perms::owner_write) << e.path();
}

}  // namespace
}  // namespace img_util::test
