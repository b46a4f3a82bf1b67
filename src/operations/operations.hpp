// The operations of a file's work, as the pipelines and the host's facade call them. Each does
// what it does to the world through `work` (see support/file_work.hpp), so the same call serves
// work at the file's turn and work ahead of it.
//
// Every operation comes in two forms: by path, as the host names a file, and on a source the
// pipeline holds open (source.hpp), whose backup and pixels are read through one descriptor
// and whose result takes its place only while it is still that file.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "img_util/image.hpp"
#include "img_util/value.hpp"
#include "operations/compress_trials.hpp"
#include "operations/source.hpp"
#include "support/file_work.hpp"

namespace img_util::operations {

// Appends the file to result.files and, with `isbackup`, adds it to the run's archive.
void backup(FileWork& work, const std::string& fpath, const Value& cfg);
void backup(FileWork& work, const SourcePtr& source, const Value& cfg);

// What compression gives: the image to go on with (null: nothing to write), and the encoding it
// adopted for it, if any, handed to save with the image.
struct Compressed {
  ImagePtr image;
  std::optional<Adoption> adoption;
};

// Downscale and re-encode towards the size target. `tuning` switches how the trials are made
// (never what they are).
Compressed compress(FileWork& work, const std::string& fpath, const Value& cfg, ImagePtr im,
                    bool iscount, const compress_detail::TrialTuning& tuning = {});
Compressed compress(FileWork& work, const SourceFile& source, const Value& cfg);

// The tiled diagonal text watermark; null when the file is no image.
ImagePtr watermark_word(FileWork& work, const std::string& fpath, const Value& cfg, ImagePtr im,
                        bool iscount);
ImagePtr watermark_word(FileWork& work, const SourceFile& source, const Value& cfg, ImagePtr im);

// The picture watermark; null when the file is no image.
ImagePtr watermark_pic(FileWork& work, const std::string& fpath, const Value& cfg, ImagePtr im,
                       bool iscount);
ImagePtr watermark_pic(FileWork& work, const SourceFile& source, const Value& cfg, ImagePtr im);

// The lossy pass of a whole animated GIF through the external gifsicle tool.
void gifsicle(FileWork& work, const std::string& fpath, const Value& cfg);
void gifsicle(FileWork& work, const SourcePtr& source, const Value& cfg);

// Writes `im` to the target path with the processed marker; nothing for a null image. While the
// image shows exactly the pixels of `adoption`'s bytes (and nothing here changes them), those
// bytes are written as they are, so the size compression measured holds; otherwise the image
// is encoded at the adoption's quality, where it has one.
void save(FileWork& work, const std::string& fpath, const Value& cfg, const ImagePtr& im,
          const std::optional<Adoption>& adoption);
void save(FileWork& work, const SourcePtr& source, const Value& cfg, const ImagePtr& im,
          const std::optional<Adoption>& adoption);

// (file name, target path), the target's folders made.
std::pair<std::string, std::string> get_save_path(const std::string& fpath, const Value& cfg);

}  // namespace img_util::operations
