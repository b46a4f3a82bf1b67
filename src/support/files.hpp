// Whole-file and path helpers shared by the codecs, the GIF operations and the driver.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/fd.hpp"

namespace img_util {

// Size of the file at `path` in bytes, following links. Throws OSError naming the file.
int64_t file_size(const std::string& path);

// Which file a name led to and what it held then: the same device and inode, size,
// modification and change time mean the same content (the change time moves with every write
// and cannot be set back by anyone but the clock's owner).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity of(const struct stat& st);
  bool same_file(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
  // The same file, not written since.
  bool unchanged(const struct stat& st) const;
  // The same file with the same size and modification time: what a rename leaves of it, as a
  // rename moves the change time.
  bool unchanged_but_renamed(const struct stat& st) const;
};

// A file kept open: read whole, or piece by piece at any offset (pread) by a decoder that reads
// as it goes, so that a large photo need not be held whole. Every read is positioned, so any
// number of readers may share one.
class OpenFile {
 public:
  // Throws OSError naming `path` when it cannot be opened or is a directory.
  explicit OpenFile(const std::string& path);
  // A descriptor opened by the caller; `path` names it in messages. Throws as above.
  OpenFile(Fd fd, std::string path);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The size of a regular file; 0 for anything else (which read_all still reads to its end).
  uint64_t size() const { return size_; }
  // The file as it was when opened.
  const FileIdentity& identity() const { return identity_; }
  const struct stat& stat_at_open() const { return st_; }
  // Whether the file was written to (or its status changed) since it was opened: what was read
  // from it may then mix old and new bytes. Throws OSError naming the file.
  bool written_since_open() const;
  // The whole content, read from the start. Throws OSError naming the file.
  std::string read_all() const;

 private:
  void take_status();

  Fd fd_;
  std::string path_;
  uint64_t size_ = 0;
  struct stat st_ {};
  FileIdentity identity_;
};

// The whole content of the file at `path`. Throws OSError (EISDIR for a directory).
std::string read_whole_file(const std::string& path);

// Creates or truncates the file at `path` and writes `bytes` to it whole; a plain write, for
// files whose loss half-way costs nothing (use AtomicFile for anything else). Throws OSError
// naming the file, also when the close reports a failed write.
void write_whole_file(const std::string& path, std::string_view bytes);

// Flushes the directory `dir` itself to disk, so that names created, renamed or removed in it
// survive a power cut. Throws OSError naming `dir`.
void fsync_directory(const std::string& dir);

// POSIX join: a "/" between the parts unless `left` is empty or ends in "/"; a `right` that
// begins with "/" replaces `left`.
inline std::string path_join(std::string_view left, std::string_view right) {
  if (!right.empty() && right.front() == '/') return std::string(right);
  std::string out(left);
  if (!out.empty() && out.back() != '/') out += '/';
  out += right;
  return out;
}

}  // namespace img_util
