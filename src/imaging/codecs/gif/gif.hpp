// The GIF family as the rest of the library sees it: the format's entry points for the format
// table and the frame reader of animations. The family's own files share gif_detail.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "imaging/codecs/codecs.hpp"

namespace img_util::imaging::codec {

Header gif_header(std::string_view data, const std::string& name);
Image gif_decode(std::string_view data, const std::string& name, DecodeOptions hint);
std::string gif_encode(const Image& im, const EncodeOptions& opts);

// Sequential decoding of a GIF's frames, each composited onto the canvas as a viewer shows it.
class GifFrames {
 public:
  GifFrames(std::shared_ptr<const std::string> data, std::string name);
  ~GifFrames();
  GifFrames(const GifFrames&) = delete;
  GifFrames& operator=(const GifFrames&) = delete;
  // The next full frame, or null after the last: the first as P with its palette, every later
  // one as RGBA.
  ImagePtr next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace img_util::imaging::codec
