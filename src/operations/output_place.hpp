// Where the writers put a processed file: the target that get_save_path names, with its
// directory opened so that no name on the way can lead out of its tree.
#pragma once

#include <string>

#include "support/atomic_file.hpp"

namespace img_util {

class Value;

// A source that is a symbolic link is read (and, in place, written through) only when its
// final target lies inside `folder`. Throws OSError naming the link and where it points
// otherwise, so the pipelines can leave such a file alone before its backup.
void refuse_link_leaving_folder(const std::string& fpath, const Value& cfg);

// The directory that holds the source `fpath`, entered from `folder` without following links
// below it (for a link inside `folder`, its final target's directory), and the name in it.
// A directory swapped for a link since the walk passed it fails with OSError(ELOOP).
struct SourceDir {
  Fd dir;
  std::string name;
  std::string dir_path;  // for messages
};
SourceDir source_directory(const std::string& fpath, const Value& cfg);

// The path of `fpath`'s target, worked out from the texts alone (nothing is made or opened).
// Throws as output_place does for a name that would lead out of the output tree.
std::string target_path(const std::string& fpath, const Value& cfg);

// Raises what output_place would raise for `fpath` in a run that makes nothing: a file at the
// top of the tree needs the output folder to be there (deeper ones make their folders).
void check_place(const std::string& fpath, const Value& cfg);

// The target of `fpath` (the path get_save_path returns), its directory opened without
// following links below `outpath`, or, in place, the source's directory (source_directory). Creates
// the mirrored directories as get_save_path does. Throws OSError naming the path that refused.
// With `keep_mtime` the written file takes `fpath`'s modification time.
FilePlace output_place(const std::string& fpath, const Value& cfg, bool keep_mtime);

}  // namespace img_util
