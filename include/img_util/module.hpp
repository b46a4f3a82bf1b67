// Module-level values: the plugin directory and the paths derived from it, the debug switch,
// where the module's own lines go, and the hooks a front end uses to watch a run.
//
// What the process holds. A run reads what it does from its configuration dictionary; this is
// the one list of what the process holds instead, and why. Everything else a file's work needs
// is passed down to it (support/file_work.hpp).
//
// Set by a front end before a run (declared below). The plugin directory, the default scratch
// folder, keep mtime and debug are read once as a run starts and handed down with each file's
// work (support/run_settings.hpp; the host's single operations read them as they are called);
// the line sink takes each line at its turn; the decoders read the limits as they open a file:
//   plugin directory      the host's module has it as module values, one per process
//   default scratch dir   the module's default is "./temp" of the host's working directory
//   keep mtime, jobs,     front-end choices outside the dictionary's keys; no output depends on
//   dry run               jobs
//   debug                 read from the process's arguments, as the host's callers expect
//   line sink, run hooks  where the module's lines go and who watches is the front end's
//   pixel limit, memory   the decompression-bomb limits every decoder obeys (image.hpp)
//   budget
// Set by tests and benchmarks around a run, never by a front end; none changes a byte written:
//   cpu::force_portable                          imaging/cpu_features.hpp: the loops a CPU
//                                                without the instructions takes
//   set_spare_uses_off (IMG_UTIL_NO_SPARE)       support/cpus.hpp: the CPU budget is the
//                                                process's own
//   set_source_step_hook                         operations/source.hpp: acts between the steps of
//                                                one file's work (upload races)
//   file operations seam                         support/atomic_file.hpp: a rename or swap that
//                                                fails or races on demand
//   set_pipeline_seam                            driver/driver.hpp: the driver tested alone
// Each is one a `--jobs N` run must see the same on every worker thread. A setting that changes
// what a run writes belongs in the configuration's key table (config.hpp) instead, where the
// run log records it; a switch of how one piece of work is done belongs in a struct given with
// the call, as the trial engine's TrialTuning (operations/compress_trials.hpp) and a progressive
// JPEG's ways of reading (DecodeOptions, image.hpp) are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace img_util {

class Value;

inline constexpr const char* kDefaultPluginDir = "/srv/panel/plugin/quorvane";

// `basedir` and `plugin_path`: the plugin directory (both the same).
const std::string& basedir();
const std::string& plugin_path();
// Places the plugin directory elsewhere; `backdir` and `tmpPath` follow it.
void set_plugin_dir(const std::string& dir);
// <plugin dir>/backups, where runs put their archives (IMAGES::backdir).
std::string backup_dir();
// <plugin dir>/temp, the scratch folder of animations' frames (IMAGES::tmpPath).
std::string plugin_scratch_dir();
// The bytes put into one backup archive before the next is started: 1843 MiB
// (IMAGES::allmaxsize).
inline constexpr int64_t kArchiveCapBytes = 1932525568;

// The scratch folder of compression's trials when the configuration has no `tmpPath`: "./temp"
// of the working directory, as hosts have always had it, unless a front end places it
// elsewhere (the CLI uses the plugin directory's, so a run from "/" works too).
const std::string& default_scratch_dir();
void set_default_scratch_dir(const std::string& dir);

// Whether written files keep their source's modification time (off by default: a written
// file is new, and web caches see it so).
bool keep_mtime();
void set_keep_mtime(bool on);

// How many files a run works on at once (0, the default: as many as the process has CPUs;
// 1: one at a time). Whatever the number, a run's files, archives, counters and lines come out
// exactly as with one at a time: files are worked on ahead and take effect in the run's order.
int jobs();
void set_jobs(int n);

// A dry run walks and selects as a run does and works every file out in memory, telling each
// file's outcome through the run hooks and file_note(), but touches nothing: no lock, no
// backup, no scratch or output file, no counter.
bool dry_run();
void set_dry_run(bool on);

// True when the process was started with an argument exactly "--debug" (read from
// /proc/self/cmdline once, so it also holds when a Python host loads the library).
bool debug();
void set_debug(bool on);

// Every line the module prints (progress tuples, the driver's error line) goes through here.
// The default writes the line and a newline to standard output and flushes.
using LineSink = std::function<void(const std::string& line)>;
void set_line_sink(LineSink sink);
void print_line(const std::string& line);

// What became of one entry of a run, for progress displays.
enum class FileOutcome {
  Skipped,    // refused by file selection, or nothing to do
  Processed,  // selected and went through its pipeline without an error
  Failed,     // its pipeline raised
};

// Optional observer of a run. `poll` runs between files and may throw to stop the run there
// (the Python module raises KeyboardInterrupt from it).
struct RunHooks {
  std::function<void(const std::string& fpath, FileOutcome outcome, const std::string& error)>
      on_file;
  std::function<void()> poll;
  // A file's turn has come: its pipeline runs next (every entry told to on_file comes here
  // first). Initialised so hooks written as {on_file, poll} stay complete.
  std::function<void(const std::string& fpath)> on_start = nullptr;
};
void set_run_hooks(RunHooks hooks);
const RunHooks& run_hooks();

// How many entries a run of `cfg` would hand to its pipelines (so how many times on_file would
// be called), by a walk that only looks: the same folders, entered or not as the run would.
// Folders that cannot be listed count nothing (the run says why). Files that come or go while
// the run works make the run's own count differ.
int64_t count_walk_entries(const Value& cfg);

// What became of the entry being processed, for front ends that say so per file: why file
// selection passed it over, or what was written. Reset before each entry; read it from the
// on_file hook.
struct FileNote {
  std::string skip_reason;       // empty unless selection refused the file
  int64_t bytes_before = -1;     // the source's size, once selected
  int64_t bytes_written = -1;    // the written file's size (marker included), when written
  std::optional<int> quality;    // the encoder quality of what was written, where one was used
  std::string unchanged_reason;  // why a selected file was not written, where known
};
const FileNote& file_note();

}  // namespace img_util
