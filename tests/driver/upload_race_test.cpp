// A site user re-uploads a photo while the run works on it: at every step of the file's work,
// replaced by a new file under its name or rewritten in place, with one job and with two. The
// new upload is never lost: it ends either untouched (the file reported as changed during the
// run, the run going on) or as the file the run read, backed up and worked from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "helpers.hpp"
#include "imaging/imaging.hpp"
#include "img_util/facade/images.hpp"
#include "img_util/module.hpp"
#include "operations/source.hpp"
#include "support/atomic_file.hpp"
#include "support/zip_reader.hpp"

namespace img_util::test {
namespace {

enum class Step { Opened, BackedUp, Decoded, Encoded, Rename };
enum class How { Renamed, Rewritten };

struct Race {
  Step step;
  How how;
  int jobs;
};

std::string name_of(const Race& r) {
  static const char* const kSteps[] = {"AfterOpen", "AfterBackup", "AfterDecode", "AfterEncode",
                                       "BeforeRename"};
  return std::string(kSteps[static_cast<int>(r.step)]) +
         (r.how == How::Renamed ? "_Renamed_" : "_Rewritten_") + std::to_string(r.jobs) + "Jobs";
}

// The upload's state, shared with the hooks (the file-operation seam takes plain functions).
struct Upload {
  std::string path;
  std::string bytes;
  How how = How::Renamed;
  std::atomic<bool> done{false};
};
Upload g_upload;

void upload_now() {
  if (g_upload.done.exchange(true)) return;
  if (g_upload.how == How::Renamed) {
    const std::string part = g_upload.path + ".part";
    write_file(part, g_upload.bytes);
    ASSERT_EQ(std::rename(part.c_str(), g_upload.path.c_str()), 0);
  } else {
    // As an upload over FTP does it: the same file, truncated and written anew.
    const int fd = ::open(g_upload.path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, g_upload.bytes.data(), g_upload.bytes.size()),
              static_cast<ssize_t>(g_upload.bytes.size()));
    ::close(fd);
  }
}

bool names_upload(const char* name) {
  return g_upload.path.size() >= std::strlen(name) &&
         g_upload.path.compare(g_upload.path.size() - std::strlen(name), std::string::npos, name) ==
             0 &&
         g_upload.path[g_upload.path.size() - std::strlen(name) - 1] == '/';
}

// Every entry of the archives in `dir` whose name ends in `suffix`.
std::vector<std::string> archived(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::directory_iterator(dir)) {
    ZipReader zip(e.path().string());
    for (ZipEntryInfo info; zip.next(info);) {
      if (!info.name.ends_with(suffix)) continue;
      std::string data;
      for (std::string_view piece; !(piece = zip.read()).empty();) data += piece;
      found.push_back(data);
    }
  }
  return found;
}

void PrintTo(const Race& r, std::ostream* os) { *os << name_of(r); }

class UploadRace : public ::testing::TestWithParam<Race> {};

TEST_P(UploadRace, TheNewUploadIsNeverLost) {
  const Race race = GetParam();
  TempDir tmp;
  const std::string site = tmp / "site";
  fs::create_directories(site);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_photo(site + "/" + name, 120, 80);
  // Long before the run, as real files are: a rewrite always moves the times.
  const struct timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (site + "/b.jpg").c_str(), past, 0);
  const std::string old_bytes = read_file(site + "/b.jpg");

  g_upload.path = site + "/b.jpg";
  g_upload.bytes = read_file(write_photo(tmp / "new.jpg", 90, 70, Mode::RGB, 95));
  g_upload.how = race.how;
  g_upload.done = false;

  static const SourceStep kHookSteps[] = {SourceStep::Opened, SourceStep::BackedUp,
                                          SourceStep::Decoded, SourceStep::Encoded};
  if (race.step != Step::Rename) {
    const SourceStep at = kHookSteps[static_cast<int>(race.step)];
    set_source_step_hook([at](SourceStep step, const std::string& fpath) {
      if (step == at && fpath == g_upload.path) upload_now();
    });
  }
  FileOpsOverride ops;
  if (race.step == Step::Rename) {
    file_ops().exchangeat = [](int dir, const char* a, const char* b) {
      if (names_upload(b)) upload_now();
      return real_file_ops().exchangeat(dir, a, b);
    };
  }

  Value cfg = base_config(site);
  cfg.set("yswidth", 60);  // every photo is shrunk, so every file is written
  cfg.set("isbackup", true);
  cfg.set("tmpPath", tmp / "scratch");
  set_jobs(race.jobs);
  std::vector<std::pair<std::string, std::string>> failed;
  // Without jumperr: a changed file must not stop the run.
  EXPECT_NO_THROW(failed = run_collecting(cfg).failed);
  set_source_step_hook(nullptr);
  set_jobs(0);

  ASSERT_TRUE(g_upload.done) << "the race never ran";
  const std::string final_bytes = read_file(site + "/b.jpg");
  const std::vector<std::string> in_archive = archived(IMAGES::backdir(), "/b.jpg");
  if (final_bytes == g_upload.bytes) {
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, site + "/b.jpg");
    EXPECT_NE(failed[0].second.find("Changed during the run"), std::string::npos)
        << failed[0].second;
  } else {
    // Worked from the upload itself (a second job's work found stale and done again), never
    // from the photo it replaced.
    EXPECT_TRUE(failed.empty()) << failed.front().second;
    EXPECT_EQ(tail(site + "/b.jpg"), "Amask");
    ASSERT_EQ(in_archive.size(), 1u);
    EXPECT_EQ(in_archive[0], g_upload.bytes);
  }
  // Whatever the archive holds of the file is one version whole, never a mix.
  for (const std::string& entry : in_archive)
    EXPECT_TRUE(entry == old_bytes || entry == g_upload.bytes);
  EXPECT_EQ(tail(site + "/a.jpg"), "Amask");
  EXPECT_EQ(tail(site + "/c.jpg"), "Amask");
  // Nothing of the old photo or its result is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(site)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

// A two-frame animation padded after its end, so that any re-encoding of it is smaller.
std::string animation_bytes(int width) {
  std::vector<std::shared_ptr<const Image>> frames;
  for (int i = 0; i < 2; ++i)
    frames.push_back(std::make_shared<Image>(imaging::convert(make_photo(width + i, 16), Mode::P)));
  imaging::EncodeOptions opts;
  opts.save_all = true;
  opts.append_images.assign(frames.begin() + 1, frames.end());
  opts.duration = 100;
  opts.loop = 0;
  return imaging::encode(*frames.front(), "GIF", opts) + std::string(20000, 'x');
}

// The animations' two ways: frame by frame (replaced just before its result takes its place),
// and the lossy tool (replaced while the tool reads it).
TEST(UploadRaceGif, TheNewUploadIsNeverLost) {
  for (const bool lossy_tool : {false, true}) {
    SCOPED_TRACE(lossy_tool ? "the lossy tool" : "frame by frame");
    TempDir tmp;
    const std::string site = tmp / "site";
    fs::create_directories(site);
    g_upload.path = site + "/anim.gif";
    g_upload.bytes = animation_bytes(30);
    g_upload.how = How::Renamed;
    g_upload.done = false;
    write_file(g_upload.path, animation_bytes(24));

    Value cfg = base_config(site);
    cfg.set("isbackup", true);
    cfg.set("jumperr", true);
    cfg.set("tmpPath", tmp / "scratch");
    FileOpsOverride ops;
    if (lossy_tool) {
      // A stand-in for the tool: the upload lands while it runs; its result is small and clean.
      write_file(tmp / "upload.gif", g_upload.bytes);
      const std::string tool = tmp.plugin() + "/gifsicle";
      write_file(tool, "#!/bin/sh\ncp '" + (tmp / "upload.gif") + "' '" + g_upload.path +
                           ".part' && mv '" + g_upload.path + ".part' '" + g_upload.path +
                           "'\nprintf GIF89a\n");
      fs::permissions(tool, fs::perms::owner_all);
      cfg.set("isgifsicle", true);
      cfg.set("gif_qty", "O3");
      cfg.set("gif_color", 8);
      cfg.set("gif_loss", 20);
    } else {
      file_ops().exchangeat = [](int dir, const char* a, const char* b) {
        if (names_upload(b)) upload_now();
        return real_file_ops().exchangeat(dir, a, b);
      };
    }
    const RunSaid said = run_collecting(cfg);

    EXPECT_EQ(read_file(g_upload.path), g_upload.bytes);
    ASSERT_EQ(said.failed.size(), 1u);
    const std::string& cause = said.failed[0].second;
    EXPECT_NE(cause.find("Changed during the run"), std::string::npos) << cause;
  }
}

std::vector<Race> all_races() {
  std::vector<Race> races;
  for (Step step : {Step::Opened, Step::BackedUp, Step::Decoded, Step::Encoded, Step::Rename})
    for (How how : {How::Renamed, How::Rewritten})
      for (int jobs : {1, 2}) races.push_back({step, how, jobs});
  return races;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UploadRace, ::testing::ValuesIn(all_races()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace img_util::test
