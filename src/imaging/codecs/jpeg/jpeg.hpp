// The JPEG family as the rest of the library sees it: the format's entry points for the format
// table, the switches of its progressive reading, and the size model the compression trials
// use. The family's own files share jpeg_reader.hpp (libjpeg's side), jpeg_scans.hpp and
// jpeg_entropy.hpp (our reading of a progressive file's later scans) besides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imaging/codecs/codecs.hpp"
#include "imaging/codecs/jpeg/jpeg_size.hpp"

namespace img_util::imaging::codec {

Header jpeg_header(std::string_view data, const std::string& name);
Image jpeg_decode(std::string_view data, const std::string& name, ReduceHint hint);
// Decodes whole pictures as well as into a resize, from memory or from a file read as it goes.
bool jpeg_stream(const ByteSource& data, const std::string& name, ReduceHint hint, RowSink& sink);
std::string jpeg_encode(const Image& im, const EncodeOptions& opts);

// Whether progressive JPEGs are read on two threads: never (false), always (true: files of any
// size, on any number of CPUs, as tests and fuzz targets want), or, by default (nullopt),
// files of 512 KiB and more where a second CPU is spare. The two threads are our own reader's
// (see set_jpeg_scan_reader) or, where it cannot read the file, two libjpeg decoders sharing
// the scans. The pixels are the same either way.
void set_jpeg_shared_read(std::optional<bool> enabled);
// Whether our own reader takes a progressive file's scans after the first (on by default), or
// libjpeg reads them all. The pixels are the same.
void set_jpeg_scan_reader(bool enabled);

}  // namespace img_util::imaging::codec
