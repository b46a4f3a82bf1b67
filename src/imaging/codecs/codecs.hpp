// The codec adapters behind Image::open, load and imaging::encode. A format's adapter files
// (<format>.cpp, or the family folder <format>/ of a format with several) are the only ones that
// include its C library's header. This header is what the adapters share and what the rest of
// src/imaging sees; a family's own header (jpeg/jpeg.hpp, gif/gif.hpp) adds its entry points.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/imaging.hpp"
#include "support/files.hpp"

namespace img_util::imaging::codec {

// What a header read tells: everything an opened Image shows before its pixels are decoded.
struct Header {
  Mode mode = Mode::RGB;
  int width = 0;
  int height = 0;
  int frames = 1;
  ImageInfo info;
  std::vector<Rgba> palette;
};

// Reads only the header; throws ImageError naming `name` when the data is no such image.
using HeaderFn = Header (*)(std::string_view data, const std::string& name);
// Decodes the (first) frame, honouring the hint where the format can scale while decoding.
using DecodeFn = Image (*)(std::string_view data, const std::string& name, DecodeOptions hint);
// Encodes one image (and, for animation, opts.append_images).
using EncodeFn = std::string (*)(const Image& im, const EncodeOptions& opts);

// What a row-by-row decoder reads: an encoding in memory, or an open file. A view: whatever it
// reads must outlive it.
class ByteSource {
 public:
  explicit ByteSource(std::string_view memory) : memory_(memory), size_(memory.size()) {}
  explicit ByteSource(const OpenFile& file) : file_(&file), size_(file.size()) {}

  uint64_t size() const { return size_; }
  bool in_memory() const { return file_ == nullptr; }
  // Up to `n` bytes from `offset`, fewer only where the data ends (or the file has become
  // shorter): a view of the memory, or the file's bytes read into `scratch`. Nothing when the
  // file cannot be read.
  std::optional<std::string_view> read(uint64_t offset, size_t n, std::string& scratch) const;

 private:
  std::string_view memory_;
  const OpenFile* file_ = nullptr;
  uint64_t size_ = 0;
};

// Where a row-by-row decoder puts its rows: bands of consecutive rows, top to bottom, in
// buffers the sink hands out, so a full-size image never has to exist unless the sink wants it.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The decoded size and mode, and the EXIF orientation the rows are stored in (1 = upright).
  // Returning false declines the stream: nothing further is called or decoded.
  virtual bool start(Mode mode, int width, int height, int orientation) = 0;
  // Room for rows starting at row `y`, `stride` bytes apart. `rows` comes in as the number of
  // rows left and goes out as the number the band has room for.
  virtual uint8_t* band(int y, int& rows, size_t& stride) = 0;
  // The band handed out last now holds `rows` rows (at least one).
  virtual void commit(int rows) = 0;
};
// Hands rows [from, to) to `sink` in the bands it has room for; `fill(row, y)` writes row y.
template <class Fill>
void send_bands(RowSink& sink, int from, int to, Fill&& fill) {
  while (from < to) {
    int rows = to - from;
    size_t stride = 0;
    uint8_t* band = sink.band(from, rows, stride);
    rows = std::clamp(rows, 1, to - from);
    for (int i = 0; i < rows; ++i) fill(band + stride * static_cast<size_t>(i), from + i);
    sink.commit(rows);
    from += rows;
  }
}
// Decodes the (first) frame into `sink`, as stored (not yet turned upright), honouring the
// hint like DecodeFn. False when the sink declined. Throws ImageError like DecodeFn.
using StreamFn = bool (*)(const ByteSource& data, const std::string& name, DecodeOptions hint,
                          RowSink& sink);

// A byte pattern at an offset; a format matches when all its non-empty patterns match.
struct Magic {
  size_t offset = 0;
  std::string_view bytes;
};

struct Format {
  std::string_view name;
  std::array<std::string_view, 4> extensions;  // lower case, with the dot; unused slots empty
  std::array<Magic, 2> magic;
  bool alpha;      // can store an alpha band
  bool quality;    // honours EncodeOptions::quality
  bool animation;  // can store several frames
  HeaderFn header;
  DecodeFn decode;
  EncodeFn encode;
  StreamFn stream = nullptr;  // where the format decodes row by row (into a resize, at least)
  bool reduces = false;       // decodes smaller to a minimum size (JPEG's DCT scaling)
  // Its stream also decodes whole pictures, from a file read as it goes (Image::open keeps a
  // large file open instead of reading it whole).
  bool reads_files = false;
};

// The format whose magic bytes begin `data`, or null.
const Format* detect(std::string_view data);
// The format called `name` ("JPEG", ...), or null.
const Format* find(std::string_view name);

// Throws ImageError unless width and height are positive and their product is within the
// pixel limit. Every decoder calls it after reading a header and before allocating.
void check_size(int64_t width, int64_t height, const std::string& name);

// Throws ImageError naming `name` when decoding it needs `bytes` at once, for `what` ("a
// 13000x13000 RGBA picture"), beyond the memory budget (see set_memory_budget). Called before
// any buffer that holds a whole picture, or what it is decoded from, is allocated.
void check_memory(uint64_t bytes, const std::string& what, const std::string& name);
// "a 640x480 RGB picture": the words check_memory takes for a whole canvas.
std::string picture_words(Mode mode, int64_t width, int64_t height);
// The bytes of a whole canvas.
uint64_t canvas_bytes(Mode mode, int64_t width, int64_t height);

// A file cut short decodes as far as it goes. But a canvas above kSmallCanvasBytes is made only
// when the data there can fill at least an eighth of it: a few hundred bytes claiming a huge
// picture must not make us fill, and then work on, hundreds of megabytes of nothing. Whether
// the data, able to fill `filled` of the `whole` (rows, blocks), is too little for the canvas.
inline constexpr uint64_t kSmallCanvasBytes = uint64_t{16} << 20;
bool too_little_to_decode(uint64_t canvas_bytes, uint64_t filled, uint64_t whole);

// "'name'" for messages.
std::string quoted(const std::string& name);

// ---- adapters (JPEG's in jpeg/jpeg.hpp, GIF's in gif/gif.hpp) -----------------------------------

// Unlike JPEG's, the row-by-row decoders of these formats decode into a resize only, and
// decline (false, the sink untouched) layouts they cannot give a band at a time: interlaced PNG,
// palette images, lossless WebP, TIFF pages stored in one huge strip or not top to bottom.
bool png_stream(const ByteSource& data, const std::string& name, DecodeOptions hint, RowSink& sink);
bool webp_stream(const ByteSource& data, const std::string& name, DecodeOptions hint,
                 RowSink& sink);
bool tiff_stream(const ByteSource& data, const std::string& name, DecodeOptions hint,
                 RowSink& sink);

Header png_header(std::string_view data, const std::string& name);
Image png_decode(std::string_view data, const std::string& name, DecodeOptions hint);
std::string png_encode(const Image& im, const EncodeOptions& opts);

Header webp_header(std::string_view data, const std::string& name);
Image webp_decode(std::string_view data, const std::string& name, DecodeOptions hint);
std::string webp_encode(const Image& im, const EncodeOptions& opts);

Header tiff_header(std::string_view data, const std::string& name);
Image tiff_decode(std::string_view data, const std::string& name, DecodeOptions hint);
std::string tiff_encode(const Image& im, const EncodeOptions& opts);

Header bmp_header(std::string_view data, const std::string& name);
Image bmp_decode(std::string_view data, const std::string& name, DecodeOptions hint);
std::string bmp_encode(const Image& im, const EncodeOptions& opts);

// Turns pixels upright for an EXIF orientation 2..8 (mirror/rotate as the tag asks).
Image apply_orientation(const Image& im, int orientation);

// The whole image from a format's row-by-row decoder, turned upright, as DecodeFn gives it.
Image decode_streamed(const Format& format, const ByteSource& data, const std::string& name,
                      DecodeOptions hint);

}  // namespace img_util::imaging::codec

namespace img_util {

// The undecoded file behind a lazily opened image: its bytes in memory, or, for a large file
// in a format decoded row by row, the file kept open and read as it is decoded.
class EncodedSource {
 public:
  std::shared_ptr<const std::string> bytes;  // null when `file` is set
  std::shared_ptr<const OpenFile> file;
  std::string name;
  const imaging::codec::Format* format = nullptr;

  imaging::codec::ByteSource input() const {
    return file ? imaging::codec::ByteSource(*file) : imaging::codec::ByteSource(*bytes);
  }
};

}  // namespace img_util
