// img_util restore: the originals put back from the backup archives, a line per entry on
// standard output and the summary on standard error.
#include "img_util/facade/restore.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/run_paths.hpp"
#include "img_util/value.hpp"

namespace img_util::cli {

namespace {

// Printed first on --help, then the option list from options_help(kCmdRestore), then
// kRestoreFooter, all three on standard output.
const char* const kRestoreHelp =
    "usage: img_util restore ARCHIVE... [--only PATH...] [--to DIR] [--dry-run]\n"
    "\n"
    "Puts the originals back from backup archives (the zip files in the plugin directory's\n"
    "backups/): each file at the path it was backed up from, byte for byte, with its\n"
    "modification time and permission bits. A file in its place is replaced whole or not at\n"
    "all; missing folders are made.\n";

const char* const kRestoreFooter =
    "\n"
    "A path held by more than one of the archives is restored from the first one named\n"
    "(backups/*.zip names the oldest first: the file as it was before the first run). Entries\n"
    "that would land outside their target are refused: names with '..' parts or a leading\n"
    "'/', and paths through a symbolic link (links are not followed). Set-id bits are not\n"
    "restored, nor the owner the archive records (files made new are yours; files replaced\n"
    "keep their owner); permission bits are masked by the umask. Named pipes, sockets and\n"
    "devices are refused. An entry that names its file relative to the folder its run was\n"
    "started in (a run given a relative folder, before paths were made absolute) is refused\n"
    "unless --to says where that folder is. Standard output has a line per entry, standard\n"
    "error the summary.\n"
    "\n"
    "exit status: 0 everything asked for was restored; 2 usage error; 3 some entries failed or\n"
    "were refused, an archive could not be read, or an --only PATH matched nothing\n";

// The parsed command. Archives keep the order given, which the footer makes the rule for which
// archive a path held by several is restored from.
struct Args {
  std::vector<std::string> archives;
  RestoreOptions opts;
};

// `restore`'s arguments; none once the help has been printed.
std::optional<Args> parse_restore_args(const std::vector<std::string>& args) {
  Args out;
  const ParsedArgs parsed = parse_args(kCmdRestore, args);
  // Options are handled in the order they were given. Reaching --help prints the help and returns
  // nullopt at once, so later options are ignored and cmd_restore returns kOk without restoring
  // anything.
  for (const auto& [option, value] : parsed.given) {
    const std::string_view name = option->name;
    if (name == "--help") {
      std::fputs(kRestoreHelp, stdout);
      std::fputs(options_help(kCmdRestore).c_str(), stdout);
      std::fputs(kRestoreFooter, stdout);
      return std::nullopt;
    }
    // --only may be given many times, and each PATH is added. --to goes through absolute_path
    // here, at parse time, before any archive is read.
    if (name == "--only")
      out.opts.only.push_back(value);
    else if (name == "--to")
      out.opts.to = absolute_path(value);
    else if (name == "--dry-run")
      out.opts.dry_run = true;
  }
  // Operands are archive names. An empty name, or no name at all, throws Usage rather than
  // reaching the restorer.
  for (const std::string& a : parsed.operands) {
    if (a.empty()) throw Usage{"an archive name is empty"};
    out.archives.push_back(a);
  }
  if (out.archives.empty()) throw Usage{"restore needs at least one archive"};
  return out;
}

// Every path and archive name printed by this file goes through py_repr, so all the lines quote
// names the same way.
std::string quoted(const std::string& path) { return py_repr(std::string_view(path)); }

// Counts the entries by outcome and prints a line for each.
struct Tally {
  bool dry_run = false;
  // One counter per outcome. entries() is their sum, which cmd_restore compares before and after
  // each archive to learn whether that archive reported any entry.
  int64_t restored = 0, skipped = 0, refused = 0, failed = 0;
  int64_t entries() const { return restored + skipped + refused + failed; }

  void operator()(const RestoredEntry& e) {
    using Outcome = RestoredEntry::Outcome;
    std::string line;
    switch (e.outcome) {
      case Outcome::Restored:
        ++restored;
        // Singular only for exactly one byte: 1 gives "(1 byte)", 0 or 2 give "(0 bytes)" or "(2
        // bytes)". With --dry-run the verb becomes "would restore".
        line = (dry_run ? "would restore " : "restored ") + quoted(e.path) + " (" +
               std::to_string(e.bytes) + (e.bytes == 1 ? " byte)" : " bytes)");
        break;
      case Outcome::Skipped:
        ++skipped;
        line = "skipped " + quoted(e.path) + ": " + e.reason;
        break;
      case Outcome::Refused:
        ++refused;
        // A refused entry may have no resolved path, and then its name is printed instead.
        line = "refused " + quoted(e.path.empty() ? e.name : e.path) + ": " + e.reason;
        break;
      case Outcome::Failed:
        ++failed;
        line = "failed " + quoted(e.path) + ": " + e.reason;
        break;
    }
    // Each entry line is indented two spaces under the header line that cmd_restore prints for its
    // archive.
    std::printf("  %s\n", line.c_str());
  }
};

}  // namespace

int cmd_restore(const std::vector<std::string>& args) {
  const std::optional<Args> parsed = parse_restore_args(args);
  if (!parsed) return kOk;
  Tally tally;
  tally.dry_run = parsed->opts.dry_run;
  // The callback holds tally by reference, so tally must outlive restorer. Every entry the
  // restorer reports is counted and printed through Tally::operator().
  Restorer restorer(parsed->opts, [&tally](const RestoredEntry& e) { tally(e); });
  int64_t archives_read = 0;
  bool archive_failed = false;
  for (const std::string& archive : parsed->archives) {
    std::printf("%s:\n", quoted(archive).c_str());
    // Standard output is flushed around each archive so that its header and entry lines are
    // written out before any message from say that follows them.
    std::fflush(stdout);
    const int64_t before = tally.entries();
    const Restorer::ArchiveRead read = restorer.archive(archive);
    std::fflush(stdout);
    if (!read.complete)
      say("the archive " + quoted(archive) +
          " was cut short before its central directory: its whole entries are read, without "
          "their permission bits (files keep theirs, new files get the usual ones)");
    // The message tells a failure before any entry ("cannot read") from one partway through
    // ("cannot read on") by comparing entries() with the count taken before the archive.
    if (read.error) {
      say((tally.entries() == before ? "cannot read the archive "
                                     : "cannot read on in the archive ") +
          quoted(archive) + ": " + *read.error);
      archive_failed = true;
    }
    // An archive counts as read if it had no error, or if it reported at least one entry before
    // failing. For example, one that fails after 3 entries still counts, while one that fails
    // before any entry does not.
    if (!read.error || tally.entries() > before) ++archives_read;
    std::fflush(stdout);
  }
  bool unmatched = false;
  // Checked only after every archive has been read, since an --only PATH may be matched by any of
  // them.
  for (const std::string& path : restorer.unmatched_only()) {
    say("nothing in the archives is at or below --only " + quoted(path));
    unmatched = true;
  }
  const std::string files =
      std::to_string(tally.restored) + (tally.restored == 1 ? " file" : " files");
  const std::string rest =
      " from " + std::to_string(archives_read) + (archives_read == 1 ? " archive" : " archives") +
      "; " + std::to_string(tally.skipped) + " skipped, " + std::to_string(tally.refused) +
      " refused, " + std::to_string(tally.failed) + " failed";
  if (tally.dry_run)
    say("dry run: " + files + " would be restored" + rest + "; nothing was touched");
  else
    say("restored " + files + rest);
  // Skipped entries alone do not count as trouble. Refused or failed entries, an archive error, or
  // an unmatched --only PATH give kSomeFilesFailed.
  const bool trouble = tally.refused > 0 || tally.failed > 0 || archive_failed || unmatched;
  return trouble ? kSomeFilesFailed : kOk;
}

}  // namespace img_util::cli
