#include "support/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "support/atomic_file.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace img_util {

namespace {

struct DirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Removes the temporary file `name` of `dir` unless a writer holds its lock (then
// EWOULDBLOCK), while holding that lock itself, so a writer that comes to it meanwhile finds
// its name gone and takes another (atomic_file.cpp). 0, or the errno of the failure.
int remove_if_unheld(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  struct stat held {
  }, named{};
  if (::fstat(fd.get(), &held) != 0) return errno;
  // The name may have been renamed away and taken again since it was opened.
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (held.st_ino != named.st_ino || held.st_dev != named.st_dev) return EWOULDBLOCK;
  return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

void sweep(const std::string& dir, bool recursive, std::vector<LeftoverRemoval>& out) {
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) subdirs.push_back(name);
    } else if (S_ISREG(st.st_mode) && is_atomic_temp_name(name)) {
      LeftoverRemoval r{path_join(dir, name), ""};
      const int err = remove_if_unheld(dirfd(d.get()), e->d_name);
      if (err == EWOULDBLOCK) continue;  // a live write of another run
      if (err != 0) r.error = std::strerror(err);
      out.push_back(std::move(r));
    }
  }
  d.reset();
  for (const std::string& sub : subdirs) sweep(path_join(dir, sub), recursive, out);
}

}  // namespace

bool is_atomic_temp_name(std::string_view name) {
  constexpr size_t kRandom = 10;
  // "." + any characters + the infix + the random part + the end (temp_name_for).
  const size_t tail = kTempInfix.size() + kRandom + kTempEnd.size();
  if (name.size() < 1 + tail || name.front() != '.' || !name.ends_with(kTempEnd)) return false;
  const std::string_view marked = name.substr(name.size() - tail);
  if (!marked.starts_with(kTempInfix)) return false;
  for (char c : marked.substr(kTempInfix.size(), kRandom))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::vector<LeftoverRemoval> remove_leftover_temp_files(const std::string& root, bool recursive) {
  std::vector<LeftoverRemoval> out;
  sweep(root, recursive, out);
  return out;
}

}  // namespace img_util
