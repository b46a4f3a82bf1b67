/*
 * Reads whole files and the status of files for the shared helpers. OpenFile opens once, records
 * the stat and a FileIdentity, then reads by position, so later checks can compare the file's
 * current status with the one taken at open. FileIdentity compares device, inode, size and both
 * timestamps. write_whole_file and fsync_directory are one-shot system-call wrappers that turn
 * each failure into an OSError naming the path.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "img_util/errors.hpp"
#include "support/fd.hpp"

namespace img_util {

int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return static_cast<int64_t>(st.st_size);
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The change time makes this the stricter test: a rename or chmod moves it while size and mtime
// stay, so unchanged() fails where unchanged_but_renamed() still holds.
bool FileIdentity::unchanged(const struct stat& st) const {
  return unchanged_but_renamed(st) && same_time(st.st_ctim, ctime);
}

bool FileIdentity::unchanged_but_renamed(const struct stat& st) const {
  return same_file(st) && st.st_size == size && same_time(st.st_mtim, mtime);
}

OpenFile::OpenFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
  if (fd_.get() < 0) throw_errno(path);
  take_status();
}

OpenFile::OpenFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
  if (fd_.get() < 0) throw OSError(EBADF, path_);
  take_status();
}

void OpenFile::take_status() {
  if (::fstat(fd_.get(), &st_) != 0) throw_errno(path_);
  if (S_ISDIR(st_.st_mode)) throw OSError(EISDIR, path_);
  // Size stays 0 for pipes and devices, and read_all then simply reads until end of input.
  if (S_ISREG(st_.st_mode)) size_ = static_cast<uint64_t>(st_.st_size);
  identity_ = FileIdentity::of(st_);
}

bool OpenFile::written_since_open() const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) throw_errno(path_);
  return !identity_.unchanged(now);
}

std::string OpenFile::read_all() const {
  std::string data;
  data.reserve(static_cast<size_t>(size_));
  char buf[65536];
  // For a regular file, reads go to explicit offsets, so the descriptor's own position is never
  // moved: a 100000-byte file is read at 0, then at 65536, and the read at 100000 returns 0 and
  // ends the loop.
  for (off_t at = 0;;) {
    // A pipe has no positions: read as it comes.
    ssize_t n = S_ISREG(st_.st_mode) ? ::pread(fd_.get(), buf, sizeof buf, at)
                                     : ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path_);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return data;
}

std::string read_whole_file(const std::string& path) { return OpenFile(path).read_all(); }

void write_whole_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno(path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    done += static_cast<size_t>(n);
  }
  // The close result is checked because a failed write can first be reported there.
  if (fd.close() != 0) throw_errno(path);
}

void fsync_directory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw_errno(dir);
}

}  // namespace img_util
