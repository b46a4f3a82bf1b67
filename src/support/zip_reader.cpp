#include "support/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "img_util/errors.hpp"
#include "support/zip_repair.hpp"

namespace img_util {

namespace {

uint32_t le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le(p, 4)) | static_cast<uint64_t>(le(p + 4, 4)) << 32;
}

bool read_exactly(int fd, void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The file type each entry's central header records (Unix "made by" only), by name in the
// directory's order. libarchive reads a named pipe's entry as a regular file, so the type is
// taken from the header itself. Nothing where the directory cannot be found or read.
std::map<std::string, std::deque<mode_t>> recorded_types(int fd) {
  std::map<std::string, std::deque<mode_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t span = std::min<uint64_t>(size, 22 + 0xffff);
  std::vector<unsigned char> tail(span);
  if (!read_exactly(fd, tail.data(), span, size - span)) return out;
  uint64_t cd_offset = 0, cd_size = 0;
  bool found = false;
  for (size_t i = span - 22 + 1; i-- > 0 && !found;) {
    if (le(&tail[i], 4) != 0x06054b50) continue;
    cd_size = le(&tail[i + 12], 4);
    cd_offset = le(&tail[i + 16], 4);
    found = true;
    if ((cd_size == 0xffffffff || cd_offset == 0xffffffff) && i >= 20 &&
        le(&tail[i - 20], 4) == 0x07064b50) {
      unsigned char end64[56];
      if (!read_exactly(fd, end64, sizeof end64, le64(&tail[i - 20 + 8])) ||
          le(end64, 4) != 0x06064b50)
        return out;
      cd_size = le64(end64 + 40);
      cd_offset = le64(end64 + 48);
    }
  }
  // A directory larger than the archive, or than any backup needs, is not read.
  if (!found || cd_offset + cd_size > size || cd_size > (256u << 20)) return out;
  std::vector<unsigned char> cd(cd_size);
  if (!read_exactly(fd, cd.data(), cd.size(), cd_offset)) return out;
  for (size_t at = 0; at + 46 <= cd.size() && le(&cd[at], 4) == 0x02014b50;) {
    const size_t name = le(&cd[at + 28], 2), extra = le(&cd[at + 30], 2),
                 comment = le(&cd[at + 32], 2);
    if (at + 46 + name > cd.size()) break;
    const bool unix_made = cd[at + 5] == 3;
    const mode_t type = unix_made ? static_cast<mode_t>(le(&cd[at + 38], 4) >> 16) & S_IFMT : 0;
    out[std::string(reinterpret_cast<const char*>(&cd[at + 46]), name)].push_back(type);
    at += 46 + name + extra + comment;
  }
  return out;
}

}  // namespace

void ZipReader::ArchiveFree::operator()(struct archive* a) const noexcept { archive_read_free(a); }

ZipReader::ZipReader(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buf_(256 * 1024) {
  if (fd_.get() < 0) throw_errno(path_);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw_errno(path_);
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path_);
  complete_ = zip_is_complete(fd_.get(), path_);
  if (complete_) recorded_types_ = recorded_types(fd_.get());
  archive_.reset(archive_read_new());
  if (!archive_) throw OSError(ENOMEM, path_);
  // Both zip readers: the one that reads the central directory wins when there is one.
  if (archive_read_support_format_zip(archive_.get()) != ARCHIVE_OK ||
      archive_read_open_fd(archive_.get(), fd_.get(), 64 * 1024) != ARCHIVE_OK)
    fail("");
}

void ZipReader::fail(const std::string& what) {
  const int err = archive_errno(archive_.get());
  const char* msg = archive_error_string(archive_.get());
  std::string text = msg ? msg : "cannot read the archive";
  if (!what.empty()) text += " (" + what + ")";
  throw OSError(err > 0 ? err : EIO, path_, text);
}

bool ZipReader::next(ZipEntryInfo& entry) {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(archive_.get(), &e);
  if (rc == ARCHIVE_EOF) return false;
  // A warning is a name that does not convert to the locale: the raw bytes still come.
  if (rc < ARCHIVE_WARN) fail("reading the entry after " + (entry_.empty() ? "none" : entry_));

  const char* name = archive_entry_pathname(e);
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  entry.name = name ? name : "";
  entry_ = entry.name;
  entry.type = archive_entry_filetype(e);
  if (entry.type == 0) entry.type = S_IFREG;
  if (const auto it = recorded_types_.find(entry.name);
      it != recorded_types_.end() && !it->second.empty()) {
    const mode_t recorded = it->second.front();
    it->second.pop_front();
    if (S_ISFIFO(recorded) || S_ISSOCK(recorded) || S_ISCHR(recorded) || S_ISBLK(recorded))
      entry.type = recorded;
  }
  // Only the central directory holds them; without it the reader makes some up.
  entry.perm = complete_ ? std::optional<mode_t>(archive_entry_perm(e)) : std::nullopt;
  entry.mtime = std::nullopt;
  if (archive_entry_mtime_is_set(e))
    entry.mtime = timespec{static_cast<time_t>(archive_entry_mtime(e)),
                           static_cast<long>(archive_entry_mtime_nsec(e))};
  entry.uid = static_cast<uid_t>(archive_entry_uid(e));
  entry.gid = static_cast<gid_t>(archive_entry_gid(e));
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
  return true;
}

std::string_view ZipReader::read() {
  const la_ssize_t n = archive_read_data(archive_.get(), buf_.data(), buf_.size());
  if (n < 0) fail("entry " + entry_);
  return {buf_.data(), static_cast<size_t>(n)};
}

}  // namespace img_util
