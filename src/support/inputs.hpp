// The files a piece of work read, each as it was when read. The code that reads an input says
// so where it reads it (FileWork::note_input), so a new input is noticed without a list kept
// elsewhere; whoever holds the work's result asks later whether every input is still as it was.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace img_util {

// A file as stat() (links followed) sees it; a file that is not there is one state too.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static FileStamp of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

class InputsRead {
 public:
  // Stamped now, before it is read; a path already held keeps the stamp it had when first read.
  void add(const std::string& path) {
    for (const auto& [held, stamp] : inputs_)
      if (held == path) return;
    inputs_.emplace_back(path, FileStamp::of(path));
  }
  // Every input still as it was when read.
  bool unchanged() const {
    for (const auto& [path, stamp] : inputs_)
      if (!(FileStamp::of(path) == stamp)) return false;
    return true;
  }

 private:
  std::vector<std::pair<std::string, FileStamp>> inputs_;
};

}  // namespace img_util
