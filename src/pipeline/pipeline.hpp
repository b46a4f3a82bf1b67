// The pipelines: which files are taken, and the steps a taken file goes through. Each takes the
// file's work (support/file_work.hpp), through which its steps do what they do to the world.
#pragma once

#include <string>

#include "img_util/value.hpp"
#include "operations/source.hpp"
#include "support/file_work.hpp"

namespace img_util::pipeline {

// Size of `file` in KiB (bytes / 1024, fractional). Follows links; throws OSError.
double get_size(const std::string& file);

// Whether the file qualifies for processing; the reason when not goes to the file's note.
bool check(FileWork& work, const std::string& fpath, const Value& cfg, bool checkTemp = true,
           bool checkTime = true);

// The still-image pipeline: select, back up, compress, watermark, write.
void doing(FileWork& work, const std::string& fpath, const Value& cfg, bool use_check = true,
           bool use_back = true);
// The same after selection, on a source opened already.
void doing(FileWork& work, const SourcePtr& source, const Value& cfg, bool use_back);

// One file whose name ends in ".gif": a still one through the still-image pipeline, an
// animation through the lossy tool or frame by frame.
void doing_gif(FileWork& work, const std::string& fpath, const Value& cfg,
               const std::string& mode = "jpg");

}  // namespace img_util::pipeline
