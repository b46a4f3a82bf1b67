// save_db: appends the finished run's summary row to the run log.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "driver/driver.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/images.hpp"
#include "img_util/facade/run_log.hpp"
#include "img_util/facade/run_paths.hpp"
#include "img_util/module.hpp"
#include "support/atomic_file.hpp"
#include "support/sqlite_db.hpp"

namespace img_util {

namespace {

constexpr const char* kLogFile = "quorvane.sqlite3";

constexpr const char* kCreateTable =
    "\n"
    "            CREATE TABLE IF NOT EXISTS image_logs\n"
    "            (\n"
    "            ctime INT,\n"
    "            folder CHAR,\n"
    "            flags INT,\n"
    "            maskcount INT,\n"
    "            compresscount INT,\n"
    "            second INT,\n"
    "            records TEXT );\n"
    "            ";

constexpr const char* kInsert =
    "insert into image_logs(ctime,folder, flags,maskcount,compresscount,second, records) "
    "values (?, ?, ?, ?, ?, ?, ?)";

// int(x) as Python computes it for the start time: floats cut toward zero, digit text parsed.
int64_t to_int(const Value& v) {
  if (v.is_bool() || v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_number();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
      throw ValueError("ctime " + py_repr(v) + " is out of range");
    return static_cast<int64_t>(t);
  }
  if (v.is_text() || v.is_bytes()) {
    const std::string& raw = v.is_text() ? v.as_text() : v.as_bytes().data;
    const size_t b = raw.find_first_not_of(" \t\n\r\f\v");
    const size_t e = raw.find_last_not_of(" \t\n\r\f\v");
    const std::string s = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool ok = i < s.size();
    for (size_t k = i; k < s.size(); ++k) ok = ok && s[k] >= '0' && s[k] <= '9';
    if (ok) {
      errno = 0;
      const long long n = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return n;
    }
    throw ValueError("invalid literal for int() with base 10: " + py_repr(v));
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                  v.type_name() + "'");
}

}  // namespace

std::string run_log_path() { return path_join(basedir(), kLogFile); }

int64_t run_start_time(const Value& cfg) { return to_int(cfg.at("result").at("ctime")); }

void check_run_log_writable() {
  make_directories(basedir());
  Database db(run_log_path());
  db.busy_timeout(5000);
  // IMMEDIATE takes the write lock at once, so a log locked by another process shows here.
  db.exec("BEGIN IMMEDIATE");
  db.exec(kCreateTable);
  db.exec("insert into image_logs(ctime) values (0)");
  db.exec("ROLLBACK");
  db.close();
}

void IMAGES::save_db(const Value& d) {
  Database db(run_log_path());
  db.busy_timeout(5000);
  db.exec(kCreateTable);

  const Value& result = d.at("result");
  const int64_t ctime = to_int(result.at("ctime"));
  // The run worked on the folder made absolute from the working directory (run_paths.hpp);
  // the log names it so, and so do the records, wherever the host left its own text.
  const Value run = deep_copy(d);
  make_run_paths_absolute(run);
  const Value folder = run.at("folder");
  const Value flags = d.at("maskmode");
  const Value maskcount = result.at("maskcount");
  const Value compresscount = result.at("compresscount");
  if (!compresscount.truthy() && !maskcount.truthy()) return;

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto second = static_cast<int64_t>(std::trunc(now - static_cast<double>(ctime)));
  const std::string records = to_json(run);

  db.exec("BEGIN");
  {
    Statement insert = db.prepare(kInsert);
    insert.bind(1, Value(ctime));
    insert.bind(2, folder);
    insert.bind(3, flags);
    insert.bind(4, maskcount);
    insert.bind(5, compresscount);
    insert.bind(6, Value(second));
    insert.bind(7, Value(records));
    insert.step();
  }  // finalized before the commit and the close
  db.exec("COMMIT");
  db.close();
}

}  // namespace img_util
