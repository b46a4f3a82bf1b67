// Pieces of the img_util command-line tool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "img_util/config.hpp"
#include "img_util/module.hpp"
#include "img_util/value.hpp"

namespace img_util::cli {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kRunFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kSomeFilesFailed = 3;  // the run finished, but not every file
inline constexpr int kInterrupted = 130;

// A usage error: the message, then a pointer to --help; exit status 2.
struct Usage {
  std::string message;
};

// "img_util: <text>" on standard error.
void say(const std::string& text);

// The commands, as bits of an option's `commands`.
enum Command : unsigned {
  kCmdCompress = 1,
  kCmdWatermark = 2,
  kCmdRun = 4,
  kCmdLog = 8,
  kCmdRestore = 16,
};

// What an option takes after its name.
enum class Takes {
  Nothing,
  Value,   // one value: "--jobs 2", "--jobs=2", "-j2", "-j 2"
  Values,  // every argument up to the next option ("--only a.jpg b.jpg")
};

// One option of one or more commands. An option that means something else to another command
// has a row of its own.
struct Option {
  std::string_view name;  // "--jobs"
  char short_name;        // 'j', or 0
  Takes takes;
  std::string_view value_name;  // "N", as --help shows it
  unsigned commands;            // Command bits
  std::string_view section;     // the heading it is listed under in --help; empty: not listed
  std::string_view help;        // lines cut at "\n"
};
std::span<const Option> options();

// A command's arguments as its options (in the order given; an option that takes several
// values is there once per value) and its operands. Throws Usage for an unknown option, a
// missing or empty value, or a value given to a switch. "--" ends the options.
struct ParsedArgs {
  std::vector<std::pair<const Option*, std::string>> given;
  std::vector<std::string> operands;
};
ParsedArgs parse_args(unsigned command, const std::vector<std::string>& args);

// The option sections of `command`'s --help.
std::string options_help(unsigned command);

// The options of a run, from `run` or the flag commands.
struct RunOptions {
  std::string config_path, plugin_dir, report_path;
  bool no_log = false, debug = false, keep_mtime = false, verbose = false;
  bool quiet = false;     // --quiet: no live line and no summary
  std::string json_path;  // --json: events as JSON lines to this file ("-": standard error)
  int jobs = 0;           // --jobs: files at once (0: one per CPU)
  bool dry_run = false;   // --dry-run: say what would happen, touch nothing
  bool allow_root_folder = false;  // --allow-root-folder: "/" or /usr, /var, ... as the folder
  // --max-memory: the most a file's decoding may hold at once, in bytes
  int64_t max_memory = int64_t{256} << 20;
};

// The value of --jobs: 1 to 256; a Usage error otherwise.
int parse_jobs(const std::string& text);
// The value of --max-memory ("512M", "2G", "65536K", or bytes) in bytes: at least 1 MiB; a
// Usage error otherwise.
int64_t parse_max_memory(const std::string& text);

// Sets the option of a run (those `run` and the flag commands share) that `o` is.
void apply_run_option(const Option& o, const std::string& value, RunOptions& opts);

// Sets the module up as `opts` asks (plugin directory, scratch folder, debug, modification
// times).
void apply_run_options(const RunOptions& opts);

// Runs a configuration (none when reading it failed, which was said): checked, run with
// progress, logged and reported as `opts` asks. The exit status.
int run_config(std::optional<Value> cfg, const RunOptions& opts);

// A run's record in the log database, beside the run log proper: added when the run starts
// (unless disabled, as with --no-log) and completed when it ends with its outcome and the
// archives it wrote. A record that cannot be written is said on standard error; the run goes on.
class RunRecord {
 public:
  RunRecord(const Value& cfg, bool enabled, const std::string& backdir);
  // `failure`: what stopped the run, as said; empty when it finished. `new_archives`: the names
  // of the archives the run added to the backup folder.
  void finish(int status, const std::string& failure, int64_t files_failed, const Value& result,
              std::vector<std::string> new_archives);

 private:
  int64_t id_ = 0;
  std::string backdir_;
};

// `img_util compress DIR ...` and `img_util watermark DIR ...`: a configuration from flags.
int cmd_flags(const std::string& command, const std::vector<std::string>& args);

// `img_util restore ARCHIVE...`: the originals put back from the backup archives.
int cmd_restore(const std::vector<std::string>& args);

// 1234567 -> "1.2 MiB" (B, KiB, MiB, GiB).
std::string byte_text(int64_t n);

// Counts the outcomes of a run and, when standard error is a terminal, keeps one line there up
// to date: files done of the total, the share done, the time left, the bytes saved so far and the
// file being worked on. The line is redrawn a few times a second, also while one file takes long.
class Progress {
 public:
  explicit Progress(bool live);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The files the run will tell of, counted before it starts.
  void set_total(int64_t total);
  // A file's turn has come.
  void start(const std::string& fpath);
  // What became of it (`note` tells written from unchanged, and the bytes).
  void file(FileOutcome outcome, const FileNote& note);
  // Clears the live line so a line of text can be printed cleanly, and redraws after.
  void before_line();
  void after_line();
  // Clears the live line for good, before the summary.
  void finish();

  int64_t seen() const { return seen_; }
  int64_t processed() const { return written_ + unchanged_; }
  int64_t written() const { return written_; }
  int64_t unchanged() const { return unchanged_; }
  int64_t skipped() const { return skipped_; }
  int64_t failed() const { return failed_; }
  int64_t bytes_before() const { return bytes_before_; }  // over the files written
  int64_t bytes_after() const { return bytes_after_; }
  double elapsed() const;

  std::string last_error;     // the cause of the last file that failed, as said
  bool verbose = false;       // a line per file
  bool dry = false;           // a dry run: lines say what would happen
  std::FILE* json = nullptr;  // where JSON events go, when asked for

 private:
  // Each called with mutex_ held.
  void draw(bool force);
  void clear();
  std::string line(double now) const;
  void tick(std::stop_token stop);

  const bool live_;
  const double start_;
  // The counters are written by the run's thread only, always with mutex_ held, so that thread
  // reads them freely; the redrawing thread reads them with mutex_ held.
  int64_t seen_ = 0, written_ = 0, unchanged_ = 0, skipped_ = 0, failed_ = 0;
  int64_t bytes_before_ = 0, bytes_after_ = 0;
  int64_t total_ = -1;      // unknown until counted
  double counted_at_ = 0;   // when the total was known: the time left runs from there
  std::string current_;     // the file being worked on, as shown
  bool shown_ = false;      // the line is (or is to be put back) on the terminal
  bool suspended_ = false;  // a line of text is being printed
  double last_draw_ = 0;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread ticker_;  // last: stopped and joined before the rest goes
};

double now_seconds();

}  // namespace img_util::cli
