// execute and enpath: the walk, routing, error policy, archive completion and the run lock.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "fixtures/fixtures.hpp"
#include "helpers.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/images.hpp"
#include "support/file_notes.hpp"
#include "support/run_lock.hpp"

namespace img_util::test {
namespace {

struct Call {
  std::string path;
  bool gif;
};

// A handle that counts how often it was closed.
struct FakeArchive : Handle {
  int closes = 0;
  void close() override { ++closes; }
  std::string type_name() const override { return "ZipFile"; }
};

class Execute : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "site";
    fs::create_directories(root);
  }
  // Runs execute with every entry recorded instead of processed; entries whose name holds
  // "bad" raise.
  void run(const Value& cfg) {
    SeamGuard seam([this](IMAGES&, const std::string& fpath, const Value&, bool gif) {
      calls.push_back({fpath, gif});
      if (fpath.find("bad") != std::string::npos) throw std::runtime_error("broken " + fpath);
    });
    IMAGES().execute(cfg);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.path);
    return out;
  }
  TempDir tmp;
  std::string root;
  std::vector<Call> calls;
};

// The gif flag comes from a ".gif" suffix in any case, so "a.gif.jpg" and "agif" are not GIFs.
// Without subfold the top level's folders are handed over as entries like files ("x" and "x.gif"),
// and nothing below them is visited.
TEST_F(Execute, RoutesByGifSuffixAnyCaseTopLevelOnly) {
  for (const char* name : {"PHOTO.GIF", "a.Gif", "a.gif.jpg", "agif", ".hidden.jpg"})
    write_file(root + "/" + name, "x");
  fs::create_directories(root + "/x.gif");
  fs::create_directories(root + "/x");
  write_file(root + "/x/inner.jpg", "x");
  run(base_config(root));

  std::vector<std::pair<std::string, bool>> got;
  // Each path is cut to its part after the root and its slash, then sorted, because the listing
  // comes in OS order.
  for (const auto& c : calls) got.emplace_back(c.path.substr(root.size() + 1), c.gif);
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, bool>> want = {
      {".hidden.jpg", false}, {"PHOTO.GIF", true}, {"a.Gif", true}, {"a.gif.jpg", false},
      {"agif", false},        {"x", false},        {"x.gif", true}};
  EXPECT_EQ(got, want);
}

// With subfold, a link to a file is handed over under its own name ("alias.jpg"). A link to a
// folder and a broken link are passed over, and neither prints a line.
TEST_F(Execute, RecursiveWalkIsTopDownAndSkipsLinksToDirsAndBrokenLinks) {
  fs::create_directories(root + "/sub/deep");
  write_file(root + "/a.jpg", "x");
  write_file(root + "/sub/b.jpg", "x");
  write_file(root + "/sub/deep/c.jpg", "x");
  fs::create_directory_symlink(root + "/sub", root + "/link");
  fs::create_symlink(root + "/nowhere.jpg", root + "/broken.jpg");
  fs::create_symlink(root + "/a.jpg", root + "/alias.jpg");
  CapturedLines out;
  Value cfg = base_config(root);
  cfg.set("subfold", true);
  run(cfg);

  auto got = paths();
  // After the root's files, the remaining order is fixed: each folder below holds one file, and a
  // folder's files come before those of its subfolder.
  std::sort(got.begin(), got.begin() + 2);  // root's two files come first, in OS order
  const std::vector<std::string> want = {root + "/a.jpg", root + "/alias.jpg", root + "/sub/b.jpg",
                                         root + "/sub/deep/c.jpg"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(out.lines.empty());
}

// The run's own folders below `folder` (named in other spellings than the walk's) are not
// entered; a folder that merely shares a name with one of them still is.
TEST_F(Execute, RecursiveWalkDoesNotEnterTheRunsOwnFolders) {
  // out, plugin/temp and scratch are the run's own folders and are not entered. photos/out only
  // shares the name "out" and is still walked.
  for (const char* d : {"out/out", "plugin/backups", "plugin/temp", "scratch", "photos/out"})
    fs::create_directories(root + "/" + d);
  for (const char* f : {"a.jpg", "out/a.jpg", "out/out/a.jpg", "plugin/temp/frame.jpg",
                        "scratch/infile.jpg", "photos/out/b.jpg"})
    write_file(root + "/" + f, "x");
  // The plugin dir is spelled through "photos/.." and outpath and tmpPath carry "/" and "/./".
  // This means the walk must match folders by their resolved place, not by text.
  set_plugin_dir(root + "/photos/../plugin");
  Value cfg = base_config(root);
  cfg.set("subfold", true);
  cfg.set("outpath", root + "/out/");
  cfg.set("tmpPath", root + "/./scratch");
  run(cfg);
  // Putting back the test's own plugin dir keeps later tests off this site.
  set_plugin_dir(tmp.plugin());

  auto got = paths();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{root + "/a.jpg", root + "/photos/out/b.jpg"}));
}

TEST_F(Execute, RootWithTrailingSlashJoinsWithoutDoubling) {
  write_file(root + "/a.jpg", "x");
  Value cfg = base_config(root + "/");
  run(cfg);
  EXPECT_EQ(paths(), std::vector<std::string>{root + "/a.jpg"});
}

// A recursive walk of a missing folder does nothing and still completes the archive. It closes the
// archive once and drops "zfile" from cfg. A top-level listing instead raises ENOENT naming the
// folder.
TEST_F(Execute, MissingFolder) {
  // The test keeps its own pointer so it can still read the close count after execute removes
  // "zfile" from cfg.
  auto archive = std::make_shared<FakeArchive>();
  Value cfg = base_config(root + "/missing");
  cfg.set("subfold", 1);
  cfg.set("zfile", std::shared_ptr<Handle>(archive));
  run(cfg);  // recursive: nothing to do, no error
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(archive->closes, 1);
  EXPECT_FALSE(cfg.contains("zfile"));

  // The same cfg is reused; "zfile" is already gone, so this part tests only the listing error.
  cfg.set("subfold", false);
  try {
    run(cfg);
    FAIL() << "listing a missing folder must fail at top level";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.filename(), root + "/missing");
  }
}

// With jumperr every entry is still tried. Each failure prints one Python-style tuple line, and
// the archive is closed once, after the walk.
TEST_F(Execute, JumperrGoesOnAfterEachFailure) {
  for (const char* name : {"bad1.jpg", "bad2.jpg", "good1.jpg", "good2.jpg"})
    write_file(root + "/" + name, "x");
  CapturedLines out;
  Value cfg = base_config(root);
  cfg.set("jumperr", true);
  auto archive = std::make_shared<FakeArchive>();
  cfg.set("zfile", std::shared_ptr<Handle>(archive));
  run(cfg);
  EXPECT_EQ(calls.size(), 4u);
  // The lines are sorted because the failures come in OS listing order.
  std::sort(out.lines.begin(), out.lines.end());
  EXPECT_EQ(out.lines, (std::vector<std::string>{"('" + root + "/bad1.jpg', 'error')",
                                                 "('" + root + "/bad2.jpg', 'error')"}));
  EXPECT_EQ(archive->closes, 1);
  EXPECT_FALSE(cfg.contains("zfile"));
}

// Without jumperr the failing entry's line is printed before its exception goes on. The name holds
// an apostrophe, so the tuple uses double quotes as Python's repr does. The archive stays open and
// "zfile" stays in cfg.
TEST_F(Execute, FirstFailureEndsTheRunWithoutJumperr) {
  write_file(root + "/it's bad.jpg", "x");
  CapturedLines out;
  Value cfg = base_config(root);
  auto archive = std::make_shared<FakeArchive>();
  cfg.set("zfile", std::shared_ptr<Handle>(archive));
  EXPECT_THROW(run(cfg), std::runtime_error);
  EXPECT_EQ(out.lines, std::vector<std::string>{"(\"" + root + "/it's bad.jpg\", 'error')"});
  EXPECT_EQ(archive->closes, 0);
  EXPECT_TRUE(cfg.contains("zfile"));
}

// "allmaxsize" is set to 0 only when cfg lacks it; a given value such as 5 is kept.
TEST_F(Execute, AllmaxsizeAddedOnlyWhenAbsentAndTempDirCreated) {
  Value cfg = base_config(root);
  run(cfg);
  EXPECT_TRUE(num_eq(cfg.at("allmaxsize"), 0));
  EXPECT_TRUE(fs::is_directory(IMAGES::tmpPath()));
  cfg.set("allmaxsize", 5);
  run(cfg);
  EXPECT_TRUE(num_eq(cfg.at("allmaxsize"), 5));
}

// A cfg without "folder" fails with KeyError.
TEST_F(Execute, ConfigurationErrors) {
  Value cfg = base_config(root);
  cfg.erase("folder");
  EXPECT_THROW(run(cfg), KeyError);

  // A plain file where the scratch directory belongs fails before the folder is read.
  fs::remove(IMAGES::tmpPath());
  // The scratch path now exists as a file, so creating the scratch directory raises OSError.
  write_file(IMAGES::tmpPath(), "not a directory");
  EXPECT_THROW(run(cfg), OSError);
}

// on_file reports Failed when the seam throws, Processed when it called note_file_selected, and
// Skipped otherwise. poll runs once per entry, 3 here.
TEST_F(Execute, ReportsOutcomesThroughHooks) {
  for (const char* name : {"bad.jpg", "picked.jpg", "refused.jpg"})
    write_file(root + "/" + name, "x");
  std::vector<std::pair<std::string, FileOutcome>> seen;
  int polls = 0;
  RunHooks hooks;
  hooks.on_file = [&](const std::string& p, FileOutcome o, const std::string&) {
    seen.emplace_back(fs::path(p).filename().string(), o);
  };
  hooks.poll = [&] { ++polls; };
  set_run_hooks(hooks);
  Value cfg = base_config(root);
  cfg.set("jumperr", true);
  {
    // "bad" is noted as selected and then throws; it is still reported Failed, so the exception
    // outweighs the selection.
    SeamGuard seam([](IMAGES&, const std::string& fpath, const Value&, bool) {
      if (fpath.find("picked") != std::string::npos) note_file_selected();
      if (fpath.find("bad") != std::string::npos) {
        note_file_selected();
        throw ValueError("no");
      }
    });
    CapturedLines out;
    IMAGES().execute(cfg);
  }
  set_run_hooks({});
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, FileOutcome>>{
                      {"bad.jpg", FileOutcome::Failed},
                      {"picked.jpg", FileOutcome::Processed},
                      {"refused.jpg", FileOutcome::Skipped}}));
  EXPECT_EQ(polls, 3);
}

// While another RunLock holds the plugin dir, execute raises EBUSY naming the lock file. It does
// so before any entry, before "allmaxsize" is added and before the scratch directory is made.
TEST_F(Execute, SecondRunOnTheSamePluginDirFailsAtOnceAndTouchesNothing) {
  write_file(root + "/a.jpg", "x");
  RunLock held(basedir());
  Value cfg = base_config(root);
  try {
    run(cfg);
    FAIL() << "a second run must not start";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EBUSY);
    EXPECT_NE(std::string(e.what()).find("another run is using"), std::string::npos);
    EXPECT_EQ(e.filename(), basedir() + "/.img_util.lock");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(cfg.contains("allmaxsize"));
  EXPECT_FALSE(fs::exists(IMAGES::tmpPath()));
}

// The run's lock is let go on the exception path too, so taking it again right after succeeds.
TEST_F(Execute, LockIsReleasedWhenTheRunRaises) {
  write_file(root + "/bad.jpg", "x");
  Value cfg = base_config(root);
  CapturedLines out;
  EXPECT_THROW(run(cfg), std::runtime_error);
  EXPECT_NO_THROW(RunLock again(basedir()));
}

// Removes `name` below `dir` and everything in it through descriptors, as paths deeper than
// PATH_MAX cannot be removed by name.
void remove_at(int dir, const std::string& name) {
  // O_NOFOLLOW keeps a link to a folder from being followed. Any open failure, such as a plain
  // file or a link, falls back to unlinking the name.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  // fdopendir hands fd to the DIR, so closedir also closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  // All names are read before any removal, so readdir never walks a folder that is changing under
  // it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get()))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  for (const std::string& n : names) remove_at(fd, n);
  // The listing is closed before the now-empty folder is removed.
  d.reset();
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

TEST_F(Execute, PathsTooLongForTheSystemAreReportedNotSkipped) {
  // A chain of directories whose deepest one has a path 20 bytes short of PATH_MAX: a short
  // name there still fits, a long one or a further directory does not.
  std::vector<std::string> chain;
  // Each name is at most 250 bytes, well within a single name's limit. When at most 252 bytes
  // remain, the last name takes exactly the rest. Counting its slash, that ends the path at
  // PATH_MAX - 20, for example 4076 when PATH_MAX is 4096.
  for (size_t len = root.size(); len < PATH_MAX - 20;) {
    const size_t room = PATH_MAX - 20 - len - 1;
    chain.push_back(std::string(room > 252 ? 250 : room, 'd'));
    len += chain.back().size() + 1;
  }
  // fd steps down the chain. Each folder is made and opened relative to its parent's descriptor.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string deepest = root;
  for (const std::string& name : chain) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    deepest += "/" + name;
  }
  ASSERT_EQ(deepest.size(), PATH_MAX - 20u);
  // short.jpg gives 4076 + 10 = 4086 bytes, which fits. The 250-byte name gives 4327 and the
  // 46-byte folder gives 4123, both past 4096, so unseen.jpg below it is never reached.
  const std::string long_name(246, 'f');
  for (const std::string& file : {std::string("short.jpg"), long_name + ".jpg"})
    ::close(::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const std::string deeper_name = "deeper" + std::string(40, 'x');
  ASSERT_EQ(::mkdirat(fd, deeper_name.c_str(), 0755), 0);
  const int deeper = ::openat(fd, deeper_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(::openat(deeper, "unseen.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(deeper);
  ::close(fd);

  // jumperr lets the walk go on after each too-long path, so both are reported.
  Value cfg = base_config(root);
  cfg.set("subfold", true);
  cfg.set("jumperr", true);
  std::vector<std::string> causes;
  RunHooks hooks;
  hooks.on_file = [&](const std::string&, FileOutcome outcome, const std::string& error) {
    if (outcome == FileOutcome::Failed) causes.push_back(error);
  };
  set_run_hooks(hooks);
  CapturedLines out;
  run(cfg);
  set_run_hooks({});
  // The files are cleaned up through descriptors because their full paths are longer than
  // PATH_MAX.
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  remove_at(top, chain.front());
  ::close(top);

  // Compared by their last part: the whole paths would flood a failure's message.
  auto last_parts = [&deepest](const std::vector<std::string>& texts, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& t : texts)
      out.push_back(t.rfind(prefix + deepest + "/", 0) == 0
                        ? t.substr(prefix.size() + deepest.size() + 1)
                        : "elsewhere: " + t.substr(0, 80));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Only the short name reaches the seam. The too-long file and folder are reported as failures
  // with an errno-36 cause, not skipped silently.
  EXPECT_EQ(last_parts(paths(), ""), std::vector<std::string>{"short.jpg"});
  EXPECT_EQ(last_parts(out.lines, "('"),
            (std::vector<std::string>{deeper_name + "', 'error')", long_name + ".jpg', 'error')"}));
  ASSERT_EQ(causes.size(), 2u);
  for (const std::string& cause : causes)
    EXPECT_TRUE(
        cause.starts_with("OSError: [Errno 36] Path too long for the system (4096 bytes "
                          "at most); not processed: '"))
        << cause.substr(0, 120);
}

// enpath returns an existing file or folder path unchanged. It returns "" for a missing path, a
// broken link or an empty string.
TEST(Enpath, UsablePathsComeBackUnchanged) {
  TempDir tmp;
  const std::string file = tmp / "a.jpg";
  write_file(file, "x");
  fs::create_symlink(tmp / "gone", tmp / "broken");
  IMAGES images;
  EXPECT_EQ(images.enpath(file), file);
  EXPECT_EQ(images.enpath(tmp.str()), tmp.str());
  EXPECT_EQ(images.enpath(tmp / "missing"), "");
  EXPECT_EQ(images.enpath(tmp / "broken"), "");
  EXPECT_EQ(images.enpath(""), "");
}

// backdir and tmpPath are recomputed from whatever plugin dir is set. The dir is put back
// afterwards, and so is the debug flag.
TEST(ModuleValues, DerivedPathsFollowThePluginDir) {
  TempDir tmp;
  set_plugin_dir("/opt/x");
  EXPECT_EQ(basedir(), "/opt/x");
  EXPECT_EQ(plugin_path(), "/opt/x");
  EXPECT_EQ(IMAGES::backdir(), "/opt/x/backups");
  EXPECT_EQ(IMAGES::tmpPath(), "/opt/x/temp");
  EXPECT_EQ(IMAGES::allmaxsize, 1932525568);
  set_plugin_dir(tmp.plugin());
  // The test runner is not started with --debug.
  EXPECT_FALSE(debug());
  set_debug(true);
  EXPECT_TRUE(debug());
  set_debug(false);
}

}  // namespace
}  // namespace img_util::test
