// Restorer: the originals put back from the backup archives. The archives name each file by its
// absolute path without the leading "/"; an entry is written there (or below `to`) through a
// temporary file and a rename, the folders on the way opened one by one without following a
// link, so that no entry can land anywhere else.
#include "img_util/facade/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "img_util/errors.hpp"
#include "img_util/facade/run_paths.hpp"
#include "support/atomic_file.hpp"
#include "support/files.hpp"
#include "support/zip_reader.hpp"

namespace img_util {

namespace {

using Outcome = RestoredEntry::Outcome;

// Why an entry name is refused, or nothing; its parts in `parts`. A backup names each file by
// its absolute path without the leading "/", in plain parts; anything else was not written by
// a backup and could point anywhere.
std::optional<std::string> refusal(const std::string& name, std::vector<std::string>& parts) {
  if (name.empty()) return "an empty name";
  if (name.front() == '/') return "an absolute name (backups name files without the leading /)";
  parts.clear();
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& part : parts) {
    if (part == "..") return "a '..' part, which would climb out of its folder";
    if (part.empty() || part == ".") return "not a plain path (an empty or '.' part)";
  }
  return std::nullopt;
}

// The process's umask, which umask(2) tells only by setting it: set back at once (restore runs
// on one thread).
mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// What a special file is, named for a person; none for files, folders and links.
const char* special_kind(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFIFO: return "a named pipe (FIFO)";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return nullptr;
  }
}

// Whether an entry whose first part is `first` names its file relative to the folder its run
// was started in rather than from "/": a run given a relative folder wrote such names, and
// its first folder is then no folder of "/" (uploads/a.jpg, where /uploads does not exist).
bool names_relative(const std::string& first) {
  struct stat st {};
  return ::lstat(("/" + first).c_str(), &st) != 0 && errno == ENOENT;
}

// OSError's text without its "[Errno N] " lead: the cause and the file it names.
std::string cause(const OSError& e) {
  const std::string_view text = e.what();
  const size_t close = text.find("] ");
  if (text.rfind("[Errno ", 0) == 0 && close != std::string_view::npos)
    return std::string(text.substr(close + 2));
  return std::string(text);
}

// Everything a write would check, without writing: no link on the way to the target or at its
// name, a folder (or nothing yet) at each folder of the way, nothing but a regular file in its
// place, and the right to replace it, or to make what is missing in the last folder there is.
// `written` tells whether a path was restored as a file earlier in this dry run; `made` whether
// a folder would have been made there.
void check_place(const std::string& root, const std::vector<std::string>& dirs,
                 const std::string& name, const std::string& target,
                 const std::function<bool(const std::string&)>& written,
                 const std::function<bool(const std::string&)>& made) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = root;
  bool missing = dir.get() < 0;
  if (missing && errno != ENOENT) throw_errno(root);
  for (const std::string& part : dirs) {
    path = path_join(path, part);
    if (written(path)) throw OSError(ENOTDIR, path);
    if (missing) continue;
    Fd sub(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) {
      dir = std::move(sub);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      throw OSError(ELOOP, path, "Symbolic link not followed");
    if (err != ENOENT) throw OSError(err, path);
    // The rest of the way would be made here.
    if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) throw_errno(path);
    missing = true;
  }
  if (made(target)) throw OSError(EISDIR, target);
  if (missing) return;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw OSError(ELOOP, target, "Symbolic link not replaced");
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, target);
    if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, target, "Not a regular file");
    if (::faccessat(dir.get(), name.c_str(), W_OK, AT_EACCESS) != 0) throw_errno(target);
  } else if (errno != ENOENT) {
    throw_errno(target);
  }
  if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    throw OSError(err, target, std::string(std::strerror(err)) + " (writing in its folder)");
  }
}

}  // namespace

Restorer::Restorer(RestoreOptions opts, Report report)
    : opts_(std::move(opts)),
      report_(std::move(report)),
      root_(opts_.to.empty() ? "/" : opts_.to),
      only_used_(opts_.only.size()),
      umask_(current_umask()) {
  for (const std::string& p : opts_.only) {
    OnlyPath o;
    o.absolute = absolute_path(p);
    if (!p.empty() && p.front() != '/') {
      o.as_named = std::filesystem::path(p).lexically_normal().string();
      while (o.as_named.size() > 1 && o.as_named.back() == '/') o.as_named.pop_back();
      if (o.as_named == "." || o.as_named.starts_with("../") || o.as_named == "..")
        o.as_named.clear();
    }
    only_.push_back(std::move(o));
  }
}

std::vector<std::string> Restorer::unmatched_only() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < opts_.only.size(); ++i)
    if (!only_used_[i]) out.push_back(opts_.only[i]);
  return out;
}

bool Restorer::selected(const std::string& name, const std::string& target, bool relative) {
  if (opts_.only.empty()) return true;
  const auto at_or_below = [](const std::string& path, const std::string& p) {
    if (p.empty()) return false;
    return path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 &&
                         (p.back() == '/' || path[p.size()] == '/'));
  };
  bool any = false;
  for (size_t i = 0; i < only_.size(); ++i) {
    const OnlyPath& p = only_[i];
    // Absolute, as backed up or as it would be written; or, for an entry that names its file
    // relative to where its run started, relative as the archive names it.
    if (at_or_below("/" + name, p.absolute) || at_or_below(target, p.absolute) ||
        (relative && at_or_below(name, p.as_named)))
      only_used_[i] = any = true;
  }
  return any;
}

Restorer::ArchiveRead Restorer::archive(const std::string& path) {
  ArchiveRead read;
  try {
    ZipReader zip(path);
    read.complete = zip.complete();
    ZipEntryInfo e;
    while (zip.next(e)) entry(zip, e);
  } catch (const OSError& e) {
    read.error = cause(e);
  }
  return read;
}

void Restorer::entry(ZipReader& zip, const ZipEntryInfo& e) {
  RestoredEntry out;
  out.name = e.name;
  std::string name = e.name;
  if (S_ISDIR(e.type))
    while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::vector<std::string> parts;
  const auto done = [&](Outcome outcome, std::string reason) {
    out.outcome = outcome;
    out.reason = std::move(reason);
    report_(out);
  };
  if (const auto why = refusal(name, parts)) return done(Outcome::Refused, *why);
  const bool relative = names_relative(parts.front());
  const std::string target = opts_.to.empty() ? "/" + name : path_join(opts_.to, name);
  if (!selected(name, target, relative)) {
    out.path = "/" + name;
    return done(Outcome::Skipped, "not under --only");
  }
  if (S_ISDIR(e.type)) {
    out.path = "/" + name;
    return done(Outcome::Skipped, "a folder (folders are made as their files need them)");
  }
  if (relative && opts_.to.empty())
    return done(Outcome::Refused,
                "a path relative to the folder its run was started in (that run was given a "
                "relative folder, and there is no /" +
                    parts.front() + "), so not /" + name +
                    ": restore it with --to that folder (or --to / if /" + name + " is meant)");
  out.path = "/" + name;
  if (const char* kind = special_kind(e.type))
    return done(Outcome::Refused, std::string(kind) + ", not a file (backups hold files only)");
  if (!S_ISREG(e.type))
    return done(Outcome::Refused, "not a regular file (backups hold files only)");
  if (const auto it = done_.find(target); it != done_.end())
    return done(Outcome::Skipped, "restored already from " + it->second);
  out.path = target;
  try {
    write(zip, e, parts, out);
  } catch (const OSError& err) {
    // A link is where the entry would leave its target; anything else is a failure to write,
    // or damaged data (then the next entry tells whether the archive can be read on).
    if (err.error_number() == ELOOP)
      return done(Outcome::Refused, "a symbolic link at " + err.filename() + " (not followed)");
    return done(Outcome::Failed, cause(err));
  }
  done_.emplace(target, zip.path());
  done(Outcome::Restored, "");
}

void Restorer::write(ZipReader& zip, const ZipEntryInfo& e, const std::vector<std::string>& parts,
                     RestoredEntry& out) {
  const std::vector<std::string> dirs(parts.begin(), parts.end() - 1);
  if (opts_.dry_run) {
    // What this dry run would have restored before counts as written: a file there where a
    // later entry needs a folder fails that entry, as in the real restore.
    const auto written = [this](const std::string& path) { return done_.count(path) > 0; };
    const auto made = [this](const std::string& path) {
      const auto it = done_.lower_bound(path + "/");
      return it != done_.end() && it->first.starts_with(path + "/");
    };
    check_place(root_, dirs, parts.back(), out.path, written, made);
    // Read through, so that a damaged entry shows now rather than at the real restore.
    for (std::string_view chunk; !(chunk = zip.read()).empty();)
      out.bytes += static_cast<int64_t>(chunk.size());
    return;
  }
  FilePlace place;
  place.dir = open_directory_below(root_, dirs, true);
  place.name = parts.back();
  place.path = out.path;
  place.dir_path = out.path.substr(0, out.path.size() - parts.back().size() - 1);
  place.mtime = e.mtime;
  // As a plain copy by the restoring user would have them: set-id and sticky bits never (a
  // doctored archive could hand out a set-user-id program), the umask applied, and the owner
  // left alone (a new file is the restoring user's, a file replaced keeps its owner): the
  // owner an archive records is only a number, which a crafted one makes anything.
  if (e.perm) place.mode = *e.perm & 0777 & ~umask_;
  AtomicFile file(std::move(place));
  for (std::string_view chunk; !(chunk = zip.read()).empty();) {
    file.write(chunk);
    out.bytes += static_cast<int64_t>(chunk.size());
  }
  file.commit();
}

}  // namespace img_util
