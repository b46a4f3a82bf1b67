// The JPEG family as the rest of the library sees it: the format's entry points for the format
// table (the ways of reading a progressive file come with each call, in DecodeOptions), and the
// size model the compression trials use. The family's own files share jpeg_reader.hpp (libjpeg's
// side), jpeg_scans.hpp and jpeg_entropy.hpp (our reading of a progressive file's later scans)
// besides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imaging/codecs/codecs.hpp"
#include "imaging/codecs/jpeg/jpeg_size.hpp"

namespace img_util::imaging::codec {

Header jpeg_header(std::string_view data, const std::string& name);
Image jpeg_decode(std::string_view data, const std::string& name, DecodeOptions hint);
// Decodes whole pictures as well as into a resize, from memory or from a file read as it goes.
bool jpeg_stream(const ByteSource& data, const std::string& name, DecodeOptions hint,
                 RowSink& sink);
std::string jpeg_encode(const Image& im, const EncodeOptions& opts);

}  // namespace img_util::imaging::codec
