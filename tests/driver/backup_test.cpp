// backup: the result list, archive naming and contents, the byte cap, and archives that stay
// valid whatever happens to the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "fixtures/fixtures.hpp"
#include "helpers.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/images.hpp"
#include "support/zip_writer.hpp"

namespace img_util::test {
namespace {

// The error_code makes a missing backup directory give an empty list instead of throwing; sorting
// gives a stable order.
std::vector<std::string> archives() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(IMAGES::backdir(), ec))
    out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Entry names (raw bytes, hex-free), method, permission bits and contents read back with
// Python's zipfile, an independent reader.
std::string describe_zip(const std::string& zip) {
  std::string out;
  // testzip checks every entry's CRC, then one line per entry prints name, method (8 is deflate),
  // the Unix bits from the top 16 bits of external_attr, and the contents as latin-1; names
  // without the UTF-8 flag 0x800 are turned back into their raw bytes, and stderr is merged into
  // the output.
  const std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    name = i.filename if i.flag_bits & 0x800 else "
      "i.orig_filename.encode(\"cp437\").decode(\"utf-8\", \"backslashreplace\")\n"
      "    print(name, i.compress_type, oct((i.external_attr >> 16) & 0o777), "
      "z.read(i).decode(\"latin-1\"))\n"
      "' " +
      shell_quote(zip) + " 2>&1";
  // A failed assert or unreadable archive exits non-zero and shows Python's output.
  EXPECT_EQ(run_command(cmd, &out), 0) << out;
  return out;
}

class Backup : public ::testing::Test {
 protected:
  // Backups start on with a running total of 0, to which backup adds each file's size.
  void SetUp() override {
    cfg = base_config(tmp / "site");
    cfg.set("isbackup", true);
    cfg.set("allmaxsize", 0);
    fs::create_directories(tmp / "site");
  }
  // Permission bits are set explicitly so the bits stored in the archive can be checked whatever
  // the umask.
  std::string source(const std::string& name, const std::string& bytes, int mode = 0644) {
    const std::string p = tmp / ("site/" + name);
    write_file(p, bytes);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }
  // Closes and drops the open archive so it is finished before any reader opens it.
  void finish() {
    if (cfg.get("zfile").truthy()) {
      cfg.at("zfile").as_handle()->close();
      cfg.erase("zfile");
    }
  }
  TempDir tmp;
  Value cfg;
};

// With backups off, backup only appends the path, duplicates included, and creates no total,
// archive or backup directory.
TEST_F(Backup, DisabledOnlyRecordsThePath) {
  cfg.set("isbackup", false);
  cfg.erase("allmaxsize");
  IMAGES().backup("/nowhere/a.jpg", cfg);
  IMAGES().backup("/nowhere/a.jpg", cfg);
  EXPECT_EQ(cfg.at("result").at("files"), Value(List{"/nowhere/a.jpg", "/nowhere/a.jpg"}));
  EXPECT_FALSE(cfg.contains("allmaxsize"));
  EXPECT_FALSE(cfg.contains("zfile"));
  EXPECT_FALSE(fs::exists(IMAGES::backdir()));
}

// One IMAGES and one cfg give one archive; the total 10 is 4 + 0 + 2 + 4 bytes.
TEST_F(Backup, OneArchivePerRunWithMirroredEntryNames) {
  const std::string a = source("a.jpg", "AAAA", 0640);
  const std::string b = source("empty.png", "", 0600);
  const std::string c = source("x\\y.jpg", "CC");
  IMAGES images;
  images.backup(a, cfg);
  images.backup(b, cfg);
  images.backup(c, cfg);
  images.backup(a, cfg);  // twice: two entries of the same name
  EXPECT_TRUE(num_eq(cfg.at("allmaxsize"), 10));
  EXPECT_EQ(cfg.at("result").at("files").as_list().size(), 4u);
  finish();

  const auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  const std::string name = fs::path(zips[0]).filename().string();
  // 14 digits followed by ".zip", 18 characters in all.
  EXPECT_TRUE(
      name.size() == 18 && name.ends_with(".zip") &&
      std::all_of(name.begin(), name.begin() + 14, [](char c) { return c >= '0' && c <= '9'; }))
      << zips[0];
  // Entries are the absolute source paths without the leading "/"; the backslash in "x\y.jpg"
  // becomes "/", and each entry keeps its file's bits, 0644 being the default of source.
  const std::string base = (tmp / "site").substr(1);
  EXPECT_EQ(describe_zip(zips[0]), base + "/a.jpg 8 0o640 AAAA\n" + base + "/empty.png 8 0o600 \n" +
                                       base + "/x/y.jpg 8 0o644 CC\n" + base +
                                       "/a.jpg 8 0o640 AAAA\n");
  // unzip's own test as a second reader.
  EXPECT_EQ(run_command("unzip -tqq " + shell_quote(zips[0])), 0);
}

TEST_F(Backup, NonUtf8NamesAreArchivedUnderTheirRawBytes) {
  // A lone 0xE9 byte is not valid UTF-8; unzip -Z1 must list it back unchanged.
  const std::string p = source("caf\xe9.jpg", "Z");
  IMAGES().backup(p, cfg);
  finish();
  std::string names;
  ASSERT_EQ(run_command("unzip -Z1 " + shell_quote(archives().at(0)), &names), 0);
  EXPECT_EQ(names, (tmp / "site").substr(1) + "/caf\xe9.jpg\n");
}

TEST_F(Backup, EntryNamesNeverClimb) {
  // Names with backslashes are the site's own files: each backslash becomes "/" and the ".."
  // parts are resolved on the text, never above the top, so unpacking stays in its folder.
  const std::string base = (tmp / "site").substr(1);
  std::string climb;
  // Thirty "..\" steps go above the top of any temporary path, so resolution stops at the top and
  // leaves "etc/x.jpg".
  for (int i = 0; i < 30; ++i) climb += "..\\";
  fs::create_directories(tmp / "site/d");
  // One ".." from site reaches its parent's "target"; a "." part drops out; a real "d/.." is
  // resolved as well.
  const struct {
    std::string path;
    std::string entry;
  } cases[] = {
      {source("..\\target\\evil.jpg", "x"), base.substr(0, base.rfind('/')) + "/target/evil.jpg"},
      {source(climb + "etc\\x.jpg", "x"), "etc/x.jpg"},
      {source("a\\.\\b.jpg", "x"), base + "/a/b.jpg"},
      {source("d/../c.jpg", "x"), base + "/c.jpg"},
  };
  std::string expected;
  for (const auto& c : cases) {
    IMAGES().backup(c.path, cfg);
    expected += c.entry + "\n";
  }
  finish();
  std::string names;
  ASSERT_EQ(run_command("unzip -Z1 " + shell_quote(archives().at(0)), &names), 0);
  EXPECT_EQ(names, expected);
}

// A new archive starts only when the total is already strictly above the cap before a file is
// added: from cap-1, a's 4 bytes give cap+3 in the first archive; b then sees cap+3 > cap, opens a
// second archive and the total restarts at its 2 bytes.
TEST_F(Backup, CapIsStrictlyGreaterAndTheFileThatPassesItStaysInTheArchive) {
  const std::string a = source("a.jpg", "AAAA");
  const std::string b = source("b.jpg", "BB");
  IMAGES images;
  cfg.set("allmaxsize", IMAGES::allmaxsize - 1);
  images.backup(a, cfg);  // carries the total past the cap, still into the first archive
  EXPECT_TRUE(num_eq(cfg.at("allmaxsize"), IMAGES::allmaxsize + 3));
  auto first = cfg.at("zfile").as_handle();
  images.backup(b, cfg);  // finds the total above the cap: new archive
  EXPECT_TRUE(num_eq(cfg.at("allmaxsize"), 2));
  EXPECT_NE(cfg.at("zfile").as_handle(), first);
  EXPECT_TRUE(std::static_pointer_cast<ZipWriter>(first)->closed());
  finish();
  const auto zips = archives();
  ASSERT_EQ(zips.size(), 2u);  // same second: the second one takes a suffix
  const std::string base = (tmp / "site").substr(1);
  std::vector<std::string> contents = {describe_zip(zips[0]), describe_zip(zips[1])};
  // '-' sorts before '.', so a suffixed name precedes the plain one; sorting the contents makes
  // the check independent of which archive got the suffix.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{base + "/a.jpg 8 0o644 AAAA\n",
                                                base + "/b.jpg 8 0o644 BB\n"}));

  // Exactly at the cap: no new archive.
  images.backup(a, cfg);
  auto open = cfg.at("zfile").as_handle();
  // Exactly the cap is not above it, so b goes into the archive already open.
  cfg.set("allmaxsize", IMAGES::allmaxsize);
  images.backup(b, cfg);
  EXPECT_EQ(cfg.at("zfile").as_handle(), open);
  finish();
}

// The missing file's path is recorded before the OSError, and the archive still accepts later
// files and tests clean.
TEST_F(Backup, ErrorsLeaveThePathRecordedAndTheArchiveUsable) {
  IMAGES images;
  const std::string a = source("a.jpg", "AAAA");
  images.backup(a, cfg);
  EXPECT_THROW(images.backup(tmp / "site/missing.jpg", cfg), OSError);
  EXPECT_EQ(cfg.at("result").at("files").as_list().back(), Value(tmp / "site/missing.jpg"));
  images.backup(a, cfg);
  finish();
  EXPECT_EQ(run_command("unzip -tqq " + shell_quote(archives().at(0))), 0);

  // Without result.files backup throws KeyError; turning backups on without the total SetUp adds
  // throws KeyError too.
  Value no_files = base_config(tmp.str());
  no_files.at("result").erase("files");
  EXPECT_THROW(images.backup(a, no_files), KeyError);
  Value no_total = base_config(tmp.str());
  no_total.set("isbackup", 1);
  EXPECT_THROW(images.backup(a, no_total), KeyError);
}

// A FIFO is refused with EINVAL naming the path, without blocking on an open; a directory is
// refused with OSError as well.
TEST_F(Backup, OnlyRegularFilesAreArchived) {
  const std::string fifo = tmp / "site/pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  try {
    IMAGES().backup(fifo, cfg);  // must not wait for a writer
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EINVAL);
    EXPECT_EQ(e.filename(), fifo);
  }
  EXPECT_THROW(IMAGES().backup(tmp / "site", cfg), OSError);
  finish();
}

// A regular file where the backup directory belongs makes backup throw OSError.
TEST_F(Backup, BackdirThatIsAFileIsAnError) {
  write_file(IMAGES::backdir(), "x");
  EXPECT_THROW(IMAGES().backup(source("a.jpg", "A"), cfg), OSError);
}

// With the name and its "-1" variant taken, the writer picks "-2" and leaves both existing files
// untouched.
TEST(ZipWriter, ExistingArchiveIsNeverTruncated) {
  TempDir tmp;
  const std::string taken = tmp / "20261210120000.zip";
  write_file(taken, "precious");
  write_file(tmp / "20261210120000-1.zip", "also precious");
  write_file(tmp / "src.txt", "data");
  {
    ZipWriter zip(taken);
    EXPECT_EQ(zip.path(), tmp / "20261210120000-2.zip");
    zip.add_file(tmp / "src.txt", "src.txt");
  }  // completed by its destructor
  EXPECT_EQ(read_file(taken), "precious");
  EXPECT_EQ(read_file(tmp / "20261210120000-1.zip"), "also precious");
  EXPECT_EQ(run_command("unzip -tqq " + shell_quote(tmp / "20261210120000-2.zip")), 0);
}

// A second close is a no-op, add_file after close throws ValueError, and a path in a missing
// directory throws OSError on construction.
TEST(ZipWriter, ClosedArchiveRefusesMoreEntries) {
  TempDir tmp;
  write_file(tmp / "src.txt", "data");
  ZipWriter zip(tmp / "a.zip");
  zip.close();
  zip.close();  // a second close does nothing
  EXPECT_THROW(zip.add_file(tmp / "src.txt", "src.txt"), ValueError);
  EXPECT_THROW(ZipWriter(tmp / "missing/dir/a.zip"), OSError);
}

// A run that raises leaves the archive in cfg; once the host lets go of cfg the archive is
// complete and readable.
TEST(BackupInARun, ArchiveIsValidAfterAFailedRun) {
  // The seam makes each file back up and then throw, so execute fails with the archive still open
  // in cfg; leaving the block destroys cfg, after which the archive must test clean.
  TempDir tmp;
  fs::create_directories(tmp / "site");
  write_file(tmp / "site/a.jpg", "AAAA");
  std::string zip_path;
  {
    Value cfg = base_config(tmp / "site");
    cfg.set("isbackup", true);
    SeamGuard seam([](IMAGES& self, const std::string& fpath, const Value& c, bool) {
      self.backup(fpath, c);
      throw std::runtime_error("pipeline failed after the backup");
    });
    CapturedLines out;
    EXPECT_THROW(IMAGES().execute(cfg), std::runtime_error);
    ASSERT_TRUE(cfg.contains("zfile"));
    // The path is copied out first, since the handle goes with cfg at the end of the block.
    zip_path = std::static_pointer_cast<ZipWriter>(cfg.at("zfile").as_handle())->path();
  }
  EXPECT_EQ(run_command("unzip -tqq " + shell_quote(zip_path)), 0);
}

}  // namespace
}  // namespace img_util::test
