// What a run settles before it touches anything: its paths made absolute, configurations that
// would lose data or act elsewhere refused, the run log tried, and folders it cannot list said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "img_util/value.hpp"

namespace img_util::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RunPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path()).string();
    site = root + "/site";
    fs::create_directories(site + "/sub");
    photo = write_photo(site + "/a.jpg", 160, 120);
    write_photo(site + "/sub/b.jpg", 120, 90);
  }
  TempDir tmp;
  std::string root, site, photo;
};

TEST_F(RunPaths, ARelativeFolderIsRunLoggedAndRestoredAsAbsolute) {
  // As a user types it: a folder, output and plugin directory relative to where they are.
  const CliResult r = run_command({IMG_UTIL_CLI_PATH, "compress", "./site/../site/", "--recursive",
                                   "--backup", "--max-width", "80", "--plugin-dir", "plugin",
                                   "--debug", "--report", "report.json", "--json", "events.json"},
                                  root);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "('" + site + "/a.jpg', 'start', '.')")) << r.out;
  EXPECT_TRUE(contains(r.out, "('" + site + "/sub/b.jpg', 'start', '.')")) << r.out;
  EXPECT_TRUE(contains(read_file(root + "/events.json"), "\"path\": \"" + site + "/a.jpg\""));
  const Value report = parse_json(read_file(root + "/report.json"));
  EXPECT_EQ(report.at("folder").as_text(), site);
  EXPECT_EQ(report.at("result").at("files").as_list().at(0).as_text(), site + "/a.jpg");
  EXPECT_TRUE(contains(r.err, root + "/plugin/backups/")) << r.err;  // the summary's archive
  const CliResult log = run_command({IMG_UTIL_CLI_PATH, "log", "--plugin-dir", root + "/plugin"});
  EXPECT_TRUE(contains(log.out, "  " + site + "\n")) << log.out;

  // Restored from anywhere, without --to: the entries name the files from "/".
  std::vector<std::string> zips;
  for (const auto& e : fs::directory_iterator(root + "/plugin/backups")) zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u);
  const std::string original = read_file(photo);
  const CliResult restored = run_command({IMG_UTIL_CLI_PATH, "restore", zips[0]}, "/");
  EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.out, "  restored '" + photo + "' (")) << restored.out;
  EXPECT_NE(read_file(photo), original);  // the original, not the compressed copy
  // --only relative to where one stands names the same file.
  const CliResult only = run_command(
      {IMG_UTIL_CLI_PATH, "restore", zips[0], "--only", "sub/b.jpg", "--dry-run"}, site);
  EXPECT_EQ(only.exit_code, 0) << only.err;
  EXPECT_EQ(lines_of(only.out).size(), 3u) << only.out;
  EXPECT_TRUE(contains(only.out, "  would restore '" + site + "/sub/b.jpg' (")) << only.out;
}

TEST_F(RunPaths, ConfigurationsThatWouldLoseDataOrActElsewhereAreRefused) {
  const std::string plugin = root + "/plugin";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the command's folder
    std::string folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a size no image has",
       {"--max-width", "1e23"},
       site,
       "config key 'yswidth' must be at most 65535 pixels (larger than any image), got 1e+23"},
      {"a width no image has",
       {"--max-height", "65536"},
       site,
       "config key 'ysheight' must be at "},
      {"the root", {}, "/", "config key 'folder' '/' is the root of the file system: the run "},
      {"a system folder, spelt another way", {}, "/usr/share/..", "'/usr' is a system folder"},
  };
  const std::string before = read_file(photo);
  for (const Case& c : cases) {
    std::vector<std::string> args{"compress", c.folder, "--plugin-dir", plugin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run_cli(args);
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.name << "\n" << r.err;
  }

  // Through a configuration file: the scratch folder against the site (given relative, as
  // compared: made absolute), and NUL bytes, which no argument can hold.
  struct Scratch {
    std::string tmp_path, outpath, message;
  };
  const std::string out = root + "/out";
  const std::vector<Scratch> scratch = {
      {site, "",
       "tmpPath '" + site + "' is folder '" + site +
           "': the trial files it holds "
           "(infile.jpg, outfile.jpg, ...) would overwrite the site's files of those names; "
           "give tmpPath a folder of its own"},
      {"site/sub/../sub", "", "tmpPath '" + site + "/sub' lies inside folder '" + site + "'"},
      {root, "",
       "tmpPath '" + root + "' holds folder '" + site +
           "': its trial files (infile.jpg, outfile.jpg, ...) would overwrite files of those names "
           "beside the site's own folders; give tmpPath a folder of its own"},
      {out + "/t", out, "tmpPath '" + out + "/t' lies inside outpath '" + out + "'"},
  };
  for (const Scratch& c : scratch) {
    Value cfg = base_config("site");
    cfg.set("tmpPath", c.tmp_path);
    if (!c.outpath.empty()) cfg.set("outpath", c.outpath);
    write_file(root + "/cfg.json", to_json(cfg));
    const CliResult r =
        run_command({IMG_UTIL_CLI_PATH, "run", "cfg.json", "--plugin-dir", plugin}, root);
    EXPECT_EQ(r.exit_code, 2) << c.tmp_path << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "img_util: " + c.message)) << r.err;
  }
  Value cfg = base_config(site);
  cfg.set("fontttf", std::string("/usr/share/fonts\0/x.ttf", 23));
  write_file(root + "/cfg.json", to_json(cfg));
  const CliResult nul = run_cli({"run", root + "/cfg.json", "--plugin-dir", plugin});
  EXPECT_EQ(nul.exit_code, 2);
  EXPECT_TRUE(contains(nul.err, "config key 'fontttf' holds a NUL byte, which no path can hold"))
      << nul.err;

  // Nothing was touched by any of them: no output folder, no scratch folder, no lock or log.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(plugin));
  EXPECT_EQ(read_file(photo), before);
  for (const auto& e : fs::recursive_directory_iterator(site))
    EXPECT_TRUE(e.path() == site + "/a.jpg" || e.path() == site + "/sub" ||
                e.path() == site + "/sub/b.jpg")
        << e.path();

  // Asked for, a system folder is taken (a dry run over the top of /usr, which takes nothing).
  const CliResult allowed = run_cli({"compress", "/usr", "--allow-root-folder", "--dry-run",
                                     "--ext", ".none", "--plugin-dir", plugin});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
}

TEST_F(RunPaths, ARunLogThatCannotBeWrittenIsFoundBeforeAnyFile) {
  const std::string plugin = root + "/plugin";
  fs::create_directories(plugin);
  const std::string db = plugin + "/quorvane.sqlite3";
  write_file(db, std::string(4096, 'x'));
  const std::string before = read_file(photo);
  const CliResult r =
      run_cli({"compress", site, "--max-width", "80", "--backup", "--plugin-dir", plugin});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "img_util: cannot write the run log " + db +
                                  ": file is not a database (pass --no-log to run without it)"))
      << r.err;
  EXPECT_EQ(read_file(photo), before);
  EXPECT_FALSE(fs::exists(plugin + "/backups"));
  EXPECT_FALSE(fs::exists(plugin + "/temp"));
  // Without the log, the run goes ahead.
  const CliResult no_log =
      run_cli({"compress", site, "--max-width", "80", "--plugin-dir", plugin, "--no-log"});
  EXPECT_EQ(no_log.exit_code, 0) << no_log.err;
  EXPECT_NE(read_file(photo), before);
}

TEST_F(RunPaths, AFolderThatCannotBeListedIsAFailureWithItsCause) {
  // Root reads every folder: the tool then runs as nobody, over a tree nobody may enter but
  // for one folder.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run as nobody";
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const std::string plugin = root + "/plugin";
  fs::create_directories(site + "/private");
  write_photo(site + "/private/c.jpg", 100, 80);
  fs::create_directories(plugin);
  for (const auto& e : fs::recursive_directory_iterator(root))
    fs::permissions(e.path(), fs::perms::all);
  fs::permissions(root, fs::perms::all);
  fs::permissions(site + "/private", fs::perms::none);
  std::vector<std::string> argv = as_user;
  for (const char* a : {IMG_UTIL_CLI_PATH, "compress", "--recursive", "--max-width", "80",
                        "--keep-going", "--json", "-", "--plugin-dir"})
    argv.push_back(a);
  argv.push_back(plugin);
  argv.push_back(site);
  const CliResult r = run_command(argv);
  fs::permissions(site + "/private", fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "img_util: '" + site +
                                  "/private': Permission denied (cannot list this folder: "
                                  "nothing below it is processed)\n"))
      << r.err;
  EXPECT_TRUE(contains(
      r.err, "{\"event\": \"file\", \"path\": \"" + site + "/private\", \"outcome\": \"failed\""))
      << r.err;
  EXPECT_TRUE(contains(r.err, "2 written, 0 unchanged, 0 skipped, 1 failed")) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;  // the module's lines name files only
}

}  // namespace
}  // namespace img_util::test
