/*
 * Opens the file a pipeline works on once, through a descriptor of its directory, and decides
 * where its result goes. open_source fills a SourceFile with the walk's path, the directory and
 * name from source_directory, and a shared OpenFile that keeps its stat at open.
 * check_source_unchanged compares what the name leads to now with that file's identity. place_for
 * builds the result's FilePlace, checking the source first when the result goes to an output tree.
 * A process-wide hook, stored by set_source_step_hook, is called through source_step at each step.
 */
#include "operations/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "img_util/errors.hpp"
#include "img_util/module.hpp"

namespace img_util {

namespace {

SourceStepHook& step_hook() {
  static SourceStepHook hook;
  return hook;
}

Fd duplicate(const Fd& fd, const std::string& path) {
  // F_DUPFD_CLOEXEC makes a new close-on-exec descriptor for the same directory, so the returned
  // place owns one of its own.
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) throw_errno(path);
  return copy;
}

}  // namespace

SourcePtr open_source(const std::string& fpath, const Value& cfg) {
  auto source = std::make_shared<SourceFile>();
  source->path = fpath;
  source->place = source_directory(fpath, cfg);
  // Non-blocking so that a FIFO cannot stall the run; regular files ignore the flag.
  Fd fd(::openat(source->place.dir.get(), source->place.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, a link at the final name fails with ELOOP, which is reported here as a link
    // not followed.
    if (errno == ELOOP) throw OSError(ELOOP, fpath, "Symbolic link not followed");
    throw_errno(fpath);
  }
  source->file = std::make_shared<const OpenFile>(std::move(fd), fpath);
  if (!S_ISREG(source->file->stat_at_open().st_mode))
    throw OSError(EINVAL, fpath, "Not a regular file");
  source_step(SourceStep::Opened, fpath);
  return source;
}

void check_source_unchanged(const SourceFile& source) {
  struct stat now {};
  const bool there =
      ::fstatat(source.place.dir.get(), source.place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  // A name that no longer exists (ENOENT) counts as a change, not an error; any other failure of
  // fstatat is thrown.
  if (!there && errno != ENOENT) throw_errno(source.path);
  if (!there || !source.file->identity().unchanged(now))
    throw FileChangedError(source.path,
                           there ? "Changed during the run (replaced or written to since it was "
                                   "read); left as it is"
                                 : "Changed during the run (removed since it was read)");
}

FilePlace place_for(const SourceFile& source, const Value& cfg, bool keep_mtime) {
  const struct stat& st = source.file->stat_at_open();
  if (cfg.get("outpath").truthy()) {
    check_source_unchanged(source);
    FilePlace place = output_place(source.path, cfg, keep_mtime);
    // The copy is as private as the original: a photo only its owner may read is not
    // published to everyone by its mirror.
    place.mode = st.st_mode & 0777;
    if (keep_mtime) place.mtime = st.st_mtim;
    return place;
  }
  FilePlace place;
  place.dir = duplicate(source.place.dir, source.path);
  place.name = source.place.name;
  place.path = source.path;
  place.dir_path = source.place.dir_path;
  if (keep_mtime) place.mtime = st.st_mtim;
  place.replaces = source.file->identity();
  return place;
}

void set_source_step_hook(SourceStepHook hook) { step_hook() = std::move(hook); }

void source_step(SourceStep step, const std::string& fpath) {
  if (const SourceStepHook& hook = step_hook()) hook(step, fpath);
}

}  // namespace img_util
