/*
 * Chooses the end marker a run writes from its mask mode and reads back the last kMarkerSize bytes
 * of a file, so a caller can compare a file's tail with a marker.
 */
#include "operations/marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "img_util/config.hpp"
#include "img_util/errors.hpp"
#include "support/fd.hpp"

namespace img_util {

std::string_view marker_for(const Value& cfg) {
  return mask_mode(cfg) == MaskMode::Compress ? kMarkerCompressed : kMarkerWatermarked;
}

std::string read_marker(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(path);
  off_t size = st.st_size;
  // A file shorter than the marker is read from its start, so the whole file becomes the tail.
  off_t from = size > static_cast<off_t>(kMarkerSize) ? size - static_cast<off_t>(kMarkerSize) : 0;
  std::string tail(kMarkerSize, '\0');
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n =
        ::pread(fd.get(), tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    // End of file stops the loop; the resize below then returns fewer bytes, for a short file or
    // one that shrank since fstat.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  return tail;
}

}  // namespace img_util
