// The file a pipeline works on, opened once. Its backup and its pixels are read through the one
// descriptor, and its result takes its place only while its name still leads to that file,
// unwritten since: a file replaced or rewritten while the run works on it (a site user's new
// upload) is left as it is, and nothing made from the old bytes is written.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "img_util/image.hpp"
#include "img_util/value.hpp"
#include "operations/output_place.hpp"
#include "support/atomic_file.hpp"
#include "support/files.hpp"

namespace img_util {

struct SourceFile {
  std::string path;  // as the walk named it
  std::shared_ptr<const OpenFile> file;
  SourceDir place;  // its directory, entered without following links, and its name there
};
using SourcePtr = std::shared_ptr<const SourceFile>;

// Opens `fpath` for reading from its directory (source_directory), never through a link at its
// name. Throws OSError naming the file: a link leading out of `folder`, a directory swapped for
// a link, anything but a regular file.
SourcePtr open_source(const std::string& fpath, const Value& cfg);

// Throws FileChangedError when the name no longer leads to the file opened, or it was written
// to since.
void check_source_unchanged(const SourceFile& source);

// Where the result of `source` goes. In place: the source's own directory and name, with the
// source to be replaced only as it was read. In the output tree: output_place, once the source
// is checked unchanged, the output taking the source's permission bits.
FilePlace place_for(const SourceFile& source, const Value& cfg, bool keep_mtime);

// For tests: called as a file's work passes each step, so that a test can replace the file
// there (a site user's upload racing the run). Process-wide; null by default.
enum class SourceStep { Opened, BackedUp, Decoded, Encoded };
using SourceStepHook = std::function<void(SourceStep, const std::string& fpath)>;
void set_source_step_hook(SourceStepHook hook);
void source_step(SourceStep step, const std::string& fpath);

}  // namespace img_util
