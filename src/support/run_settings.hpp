// What a front end set for the process (module.hpp) as a run reads it: taken once as the run
// starts and passed down to each file's work with its FileWork, so a run reads the same
// settings throughout, on every thread, and no code below the driver reads the process's.
#pragma once

#include <string>

#include "support/files.hpp"

namespace img_util {

struct RunSettings {
  std::string plugin_dir;           // where the lock, the run log, gifsicle and tmp.gif live
  std::string default_scratch_dir;  // compression's scratch folder where `tmpPath` names none
  bool keep_mtime = false;          // written files keep their source's modification time
  bool debug = false;               // the progress lines of --debug

  std::string backup_dir() const { return path_join(plugin_dir, "backups"); }
  // The plugin's own scratch folder: the frames of animations.
  std::string scratch_dir() const { return path_join(plugin_dir, "temp"); }

  // The process's settings as they stand.
  static RunSettings of_process();
};

}  // namespace img_util
