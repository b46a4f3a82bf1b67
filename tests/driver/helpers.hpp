// Helpers shared by the driver tests: capturing the module's lines, running a command.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.hpp"
#include "img_util/facade/images.hpp"
#include "img_util/module.hpp"

namespace img_util::test {

// Collects the module's lines for the lifetime of the object.
class CapturedLines {
 public:
  CapturedLines() {
    set_line_sink([this](const std::string& line) { lines.push_back(line); });
  }
  ~CapturedLines() { set_line_sink(nullptr); }
  std::vector<std::string> lines;
};

// Routes execute's entries to `seam` for the lifetime of the object.
class SeamGuard {
 public:
  explicit SeamGuard(PipelineSeam seam) { set_pipeline_seam(std::move(seam)); }
  ~SeamGuard() { set_pipeline_seam(nullptr); }
};

// What a whole run said: each failed file with its cause, and the module's lines.
struct RunSaid {
  std::vector<std::pair<std::string, std::string>> failed;  // path, cause
  std::vector<std::string> lines;
};

// Runs `cfg` through IMAGES::execute and collects what it said. The run's own exception goes
// on to the caller; the hooks and the line sink are put back either way.
inline RunSaid run_collecting(Value& cfg) {
  RunSaid said;
  RunHooks hooks;
  hooks.on_file = [&said](const std::string& fpath, FileOutcome outcome, const std::string& error) {
    if (outcome == FileOutcome::Failed) said.failed.emplace_back(fpath, error);
  };
  set_run_hooks(hooks);
  struct Restore {
    ~Restore() { set_run_hooks({}); }
  } restore;
  CapturedLines lines;
  try {
    IMAGES().execute(cfg);
  } catch (...) {
    said.lines = std::move(lines.lines);
    throw;
  }
  said.lines = std::move(lines.lines);
  return said;
}

// Runs a shell command; returns its exit status and standard output.
inline int run_command(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (out) *out = text;
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace img_util::test
