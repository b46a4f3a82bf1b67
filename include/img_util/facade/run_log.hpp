// The run log: the database in the plugin directory where save_db adds one row per run. (The
// command-line tool keeps its own record of its runs there too; that is the tool's.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "img_util/value.hpp"

namespace img_util {

// The database file of the run log, in the plugin directory.
std::string run_log_path();
// The start of the run the log records for `cfg`: int(cfg["result"]["ctime"]) as Python takes
// it. Throws ValueError or TypeError as int() would.
int64_t run_start_time(const Value& cfg);

// Opens the run log and writes to it in a transaction that is rolled back, so that a log that
// cannot be written (damaged, read-only, locked by another process past the wait) is found
// before a run touches any file rather than after every file was rewritten. Makes the plugin
// directory when missing. Throws what save_db would: DatabaseError (or OSError) naming the
// cause.
void check_run_log_writable();

}  // namespace img_util
