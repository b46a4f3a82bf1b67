// The format table and what reads it: detection by magic bytes, the output format by
// extension, encode/save dispatch, the frame reader and the EXIF orientation helpers.
#include "imaging/codecs/codecs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "imaging/codecs/gif/gif.hpp"
#include "imaging/codecs/jpeg/jpeg.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"

namespace img_util::imaging {

namespace codec {
namespace {

// One row per format: detection reads `magic`, format_for_path reads `extensions`, encode and
// the lazy Image read the entry points.
// A table reads best one format to a row.
// clang-format off
constexpr Format kFormats[] = {
    {"JPEG", {".jpg", ".jpeg", ".jpe", ".jfif"}, {{{0, "\xFF\xD8\xFF"}, {}}},
     false, true, false, jpeg_header, jpeg_decode, jpeg_encode, jpeg_stream, true, true},
    {"PNG", {".png"}, {{{0, "\x89PNG\r\n\x1A\n"}, {}}},
     true, false, false, png_header, png_decode, png_encode, png_stream},
    {"GIF", {".gif"}, {{{0, "GIF8"}, {}}},
     true, false, true, gif_header, gif_decode, gif_encode},
    {"WEBP", {".webp"}, {{{0, "RIFF"}, {8, "WEBP"}}},
     true, true, false, webp_header, webp_decode, webp_encode, webp_stream},
    {"BMP", {".bmp"}, {{{0, "BM"}, {}}},
     true, false, false, bmp_header, bmp_decode, bmp_encode},
    {"TIFF", {".tif", ".tiff"}, {{{0, std::string_view("II*\0", 4)}, {}}},
     true, false, false, tiff_header, tiff_decode, tiff_encode, tiff_stream},
    {"TIFF", {}, {{{0, std::string_view("MM\0*", 4)}, {}}},  // big-endian
     true, false, false, tiff_header, tiff_decode, tiff_encode, tiff_stream},
};
// clang-format on

bool matches(const Format& f, std::string_view data) {
  // Each non-empty magic must sit at its offset, so the WEBP row needs "RIFF" at 0 and "WEBP" at
  // 8, which takes at least 12 bytes of data. Empty slots are skipped, and data too short to hold
  // a magic fails rather than matching.
  for (const Magic& m : f.magic) {
    if (m.bytes.empty()) continue;
    if (data.size() < m.offset + m.bytes.size()) return false;
    if (data.substr(m.offset, m.bytes.size()) != m.bytes) return false;
  }
  return true;
}

// Only ASCII letters change. `find` uses this to compare a name in any case against the table's
// upper-case names.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// Rows are tried in table order and the first match wins; no match returns nullptr. The two TIFF
// rows differ only in their byte-order magic, so at most one of them matches.
const Format* detect(std::string_view data) {
  for (const Format& f : kFormats)
    if (matches(f, data)) return &f;
  return nullptr;
}

// Both TIFF rows share the name "TIFF", so a lookup by name returns the first of them, the
// little-endian row.
const Format* find(std::string_view name) {
  std::string up = upper(name);
  for (const Format& f : kFormats)
    if (f.name == up) return &f;
  return nullptr;
}

namespace {
// `width` × `height` in decimal, exact for any two positive sides (a header may claim two sides
// of nearly 2^32, whose product no int64 holds).
std::string pixel_count(int64_t width, int64_t height) {
  // The product is taken in 128 bits, which holds any two sides below 2^64. Digits are prepended
  // from the lowest up, and the do-while makes a product of 0 print as "0".
  unsigned __int128 n = static_cast<unsigned __int128>(width) * static_cast<uint64_t>(height);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}
}  // namespace

// Non-positive sides are rejected first. Each side below 2^31 keeps the product below 2^62, so the
// int64 multiplication is exact. For example, 40000x40000 gives 1,600,000,000, which is then
// compared with pixel_limit().
void check_size(int64_t width, int64_t height, const std::string& name) {
  if (width <= 0 || height <= 0)
    throw ImageError("invalid image size " + std::to_string(width) + "x" + std::to_string(height) +
                         " in " + quoted(name),
                     name);
  // The product is taken only once both sides are below 2^31, where it cannot overflow.
  if (width >= (int64_t{1} << 31) || height >= (int64_t{1} << 31) || width * height > pixel_limit())
    throw ImageError("image size (" + pixel_count(width, height) +
                         " pixels) exceeds the limit of " + std::to_string(pixel_limit()) +
                         " pixels: " + quoted(name),
                     name);
}

namespace {
// Rounds up to whole MiB, so 1 byte reads "1 MiB" and 1,048,577 bytes read "2 MiB".
std::string mib(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB";
}
}  // namespace

void check_memory(uint64_t bytes, const std::string& what, const std::string& name) {
  // A budget of zero or less means no limit is applied.
  const int64_t budget = memory_budget();
  if (budget <= 0 || bytes <= static_cast<uint64_t>(budget)) return;
  throw ImageError("holding " + what + " takes " + mib(bytes) +
                       " at once, over the memory budget of " + mib(static_cast<uint64_t>(budget)) +
                       ": " + quoted(name),
                   name);
}

std::string picture_words(Mode mode, int64_t width, int64_t height) {
  return "a " + std::to_string(width) + "x" + std::to_string(height) + " " + mode_name(mode) +
         " picture";
}

// Taken in unsigned 64 bits; for a 3-band mode, 1000x800 gives 2,400,000 bytes.
uint64_t canvas_bytes(Mode mode, int64_t width, int64_t height) {
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
         static_cast<uint64_t>(mode_bands(mode));
}

// Canvases of at most kSmallCanvasBytes always decode whatever is present. Larger ones are refused
// when under an eighth is filled: with 100 rows, 12 present gives 96 < 100 (refused), while 13
// gives 104 (decoded).
bool too_little_to_decode(uint64_t canvas_bytes, uint64_t filled, uint64_t whole) {
  return canvas_bytes > kSmallCanvasBytes && filled * 8 < whole;
}

// The name is wrapped as it stands, without escaping quotes inside it.
std::string quoted(const std::string& name) { return "'" + name + "'"; }

Image apply_orientation(const Image& im, int orientation) {
  // Values 1 and anything outside 2..8 return an unchanged copy.
  if (orientation < 2 || orientation > 8) return im;
  const int w = im.width(), h = im.height(), b = im.bands();
  // Orientations 5 to 8 turn the picture a quarter, so the output's width and height are the
  // source's height and width.
  const bool swap = orientation >= 5;
  Image out(im.mode(), swap ? h : w, swap ? w : h);
  out.palette = im.palette;
  out.info = im.info;
  const int ow = out.width();
  // Destination coordinates as affine functions of the source's: ox = x0 + xs*sx + xr*sy,
  // oy = y0 + ys*sx + yr*sy.
  int x0 = 0, xs = 1, xr = 0, y0 = 0, ys = 0, yr = 1;
  switch (orientation) {
    case 2: x0 = w - 1, xs = -1; break;
    case 3: x0 = w - 1, xs = -1, y0 = h - 1, yr = -1; break;
    case 4: y0 = h - 1, yr = -1; break;
    case 5: xs = 0, xr = 1, ys = 1, yr = 0; break;
    case 6: x0 = h - 1, xs = 0, xr = -1, ys = 1, yr = 0; break;
    case 7: x0 = h - 1, xs = 0, xr = -1, y0 = w - 1, ys = -1, yr = 0; break;
    case 8: xs = 0, xr = 1, y0 = w - 1, ys = -1, yr = 0; break;
  }
  // Moving one source pixel right moves the destination by xs columns and ys rows, so the inner
  // loop only adds `step`. For orientation 6 with w=4 and h=3 (output width 3), step is 3 pixels,
  // one output row down: source (1,0) lands at (2,1).
  const ptrdiff_t step = (ptrdiff_t{ys} * ow + xs) * b;
  uint8_t* dst = out.pixels().data();
  for (int sy = 0; sy < h; ++sy) {
    const uint8_t* s = im.row(sy);
    // This is the destination offset of the row's first pixel (sx = 0).
    ptrdiff_t o = (ptrdiff_t{y0 + yr * sy} * ow + (x0 + xr * sy)) * b;
    for (int sx = 0; sx < w; ++sx, s += b, o += step) std::memcpy(dst + o, s, b);
  }
  return out;
}

// An offset at or past the end gives an empty view rather than nullopt, which only a read error
// returns. A memory source returns a view into its memory. A file source reads into `scratch`, so
// the view is valid until `scratch` changes. EINTR is retried.
std::optional<std::string_view> ByteSource::read(uint64_t offset, size_t n,
                                                 std::string& scratch) const {
  if (offset >= size_) return std::string_view();
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (!file_) return memory_.substr(static_cast<size_t>(offset), n);
  scratch.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(file_->fd(), scratch.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;  // the file has become shorter since it was opened
    got += static_cast<size_t>(r);
  }
  return std::string_view(scratch.data(), got);
}

namespace {

// The whole image as one band: the decoder writes straight into it.
class ImageSink : public RowSink {
 public:
  // Only a reference to `name` is kept, so the string must outlive the sink; decode_streamed
  // passes its caller's.
  explicit ImageSink(const std::string& name) : name_(name) {}
  // The memory check comes before the allocation, so an oversized picture throws instead of being
  // allocated.
  bool start(Mode mode, int width, int height, int orientation) override {
    check_memory(canvas_bytes(mode, width, height), picture_words(mode, width, height), name_);
    image_.emplace(mode, width, height);
    orientation_ = orientation;
    return true;
  }
  // The whole image is one band, so `rows` is left as it is. The decoder gets the row pointer and
  // the image's stride and writes in place, which is why commit has nothing to do.
  uint8_t* band(int y, int& rows, size_t& stride) override {
    (void)rows;
    stride = image_->stride();
    return image_->row(y);
  }
  void commit(int) override {}

  // Expects start to have run. Orientation 1 moves the image out; any other value yields a turned
  // copy.
  Image upright() && {
    if (orientation_ != 1) return apply_orientation(*image_, orientation_);
    return std::move(*image_);
  }

 private:
  const std::string& name_;
  std::optional<Image> image_;
  int orientation_ = 1;
};

}  // namespace

// The decoder pushes rows into the sink, and the EXIF orientation it reported is applied only once
// all rows are in.
Image decode_streamed(const Format& format, const ByteSource& data, const std::string& name,
                      DecodeOptions hint) {
  ImageSink sink(name);
  format.stream(data, name, hint, sink);
  return std::move(sink).upright();
}

}  // namespace codec

// Only the part after the last '/' counts, and the extension is matched in lower case. "a.tar.JPG"
// gives ".jpg", hence JPEG. ".png" has lead 1 and its only dot at 0, so the extension is empty and
// the call throws.
std::string format_for_path(const std::string& path) {
  std::string_view base(path);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // Leading dots belong to the name (".png" has no extension), as os.path.splitext sees it.
  size_t lead = 0;
  while (lead < base.size() && base[lead] == '.') ++lead;
  std::string ext;
  if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot >= lead)
    ext = ascii_lower(base.substr(dot));
  for (const codec::Format& f : codec::kFormats)
    for (std::string_view e : f.extensions)
      if (!e.empty() && e == ext) return std::string(f.name);
  throw ValueError("unknown file extension: " + ext);
}

FormatCaps format_caps(const std::string& format) {
  const codec::Format* f = codec::find(format);
  // An unknown format gives default-constructed caps rather than an error.
  if (!f) return {};
  return {f->alpha, f->quality, f->animation, f->reduces};
}

std::string encode(const Image& im, const std::string& format, const EncodeOptions& opts) {
  const codec::Format* f = codec::find(format);
  if (!f) throw ValueError("unknown file format: " + format);
  // Zero-sized images are refused before any codec sees them.
  if (im.width() <= 0 || im.height() <= 0)
    throw ImageError("cannot write an empty image (" + std::to_string(im.width()) + "x" +
                     std::to_string(im.height()) + ") as " + std::string(f->name));
  return f->encode(im, opts);
}

std::string encode_for_path(const Image& im, const std::string& path, const EncodeOptions& opts) {
  const std::string format = format_for_path(path);
  // Only ImageError is rewrapped with the path; the ValueError for an unknown extension is raised
  // before the try.
  try {
    return encode(im, format, opts);
  } catch (const ImageError& e) {
    throw ImageError(std::string(e.what()) + " for " + codec::quoted(path), path);
  }
}

void save(const Image& im, const std::string& path, const EncodeOptions& opts) {
  // The whole file is encoded in memory first, so an encoding error leaves the path untouched.
  write_whole_file(path, encode_for_path(im, path, opts));
}

// ---- frames ---------------------------------------------------------------------------------

struct FrameReader::State {
  // The constructor sets `gif` for animated formats and `still` otherwise.
  std::unique_ptr<codec::GifFrames> gif;
  ImagePtr still;  // the one frame of a still image, handed out once
};

void check_animation(int frames, int64_t width, int64_t height, const std::string& name) {
  // The frame count is checked first. The pixel total counts every frame at full size and is
  // checked only for more than one frame: 100 frames of 500x500 make 25,000,000.
  if (frames > kFrameLimit)
    throw ImageError("animation of " + std::to_string(frames) + " frames exceeds the limit of " +
                         std::to_string(kFrameLimit) + " frames: " + codec::quoted(name),
                     name);
  // Every frame is decoded, worked on and encoded at the full size of the screen.
  const int64_t pixels = int64_t{frames} * width * height;
  if (frames > 1 && pixels > pixel_limit())
    throw ImageError("animation of " + std::to_string(frames) + " frames of " +
                         std::to_string(width) + "x" + std::to_string(height) + " pixels (" +
                         std::to_string(pixels) + " in all) exceeds the limit of " +
                         std::to_string(pixel_limit()) + " pixels: " + codec::quoted(name),
                     name);
}

FrameReader::FrameReader(const Image& opened) : state_(std::make_unique<State>()) {
  const auto& file = opened.encoded_file();
  // Animated files are read frame by frame from their encoded bytes. Any other image is loaded
  // once, as a copy, and handed out as its single frame.
  if (file && file->format->animation) {
    check_animation(opened.frame_count(), opened.width(), opened.height(), file->name);
    state_->gif = std::make_unique<codec::GifFrames>(file->bytes, file->name);
  } else {
    state_->still = std::make_shared<Image>(opened);
    state_->still->load();
  }
}

FrameReader::~FrameReader() = default;

ImagePtr FrameReader::next() {
  if (state_->gif) return state_->gif->next();
  // The still frame is returned once; after that `still` is null, so every later call returns
  // nullptr.
  return std::exchange(state_->still, nullptr);
}

// ---- EXIF -----------------------------------------------------------------------------------

namespace {

// Where the orientation entry's value lies in `exif`, or npos. Accepts data that still starts
// with the APP1 "Exif\0\0" prefix.
size_t orientation_offset(const std::string& exif) {
  size_t base = 0;
  // compare on a string shorter than 6 bytes returns nonzero, so a short string is read without a
  // prefix.
  if (exif.compare(0, 6, std::string("Exif\0\0", 6)) == 0) base = 6;
  if (exif.size() < base + 8) return std::string::npos;
  const auto* d = reinterpret_cast<const uint8_t*>(exif.data()) + base;
  const size_t n = exif.size() - base;
  bool le;
  if (d[0] == 'I' && d[1] == 'I')
    le = true;
  else if (d[0] == 'M' && d[1] == 'M')
    le = false;
  else
    return std::string::npos;
  auto u16 = [&](size_t at) -> uint32_t {
    return le ? d[at] | d[at + 1] << 8 : d[at] << 8 | d[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  // 42 is the TIFF header's marker. Offsets inside are relative to the TIFF header, so `base` is
  // added to the result.
  if (u16(2) != 42) return std::string::npos;
  size_t ifd = u32(4);
  // `ifd > n` is tested before `n - ifd`, so the unsigned subtraction cannot wrap; the IFD needs 2
  // bytes for its entry count.
  if (ifd > n || n - ifd < 2) return std::string::npos;
  size_t count = u16(ifd);
  // Only the first IFD is searched. An entry counts only with tag 0x0112 and type 3 (SHORT), and
  // its value sits 8 bytes into the 12-byte entry.
  for (size_t i = 0; i < count; ++i) {
    size_t e = ifd + 2 + i * 12;
    // An entry reaching past the end ends the search with npos instead of reading beyond the data.
    if (e > n || n - e < 12) return std::string::npos;
    if (u16(e) == 0x0112 && u16(e + 2) == 3) return base + e + 8;
  }
  return std::string::npos;
}

bool exif_little_endian(const std::string& exif) {
  size_t base = exif.compare(0, 6, std::string("Exif\0\0", 6)) == 0 ? 6 : 0;
  // Only the first byte is looked at; callers use this after orientation_offset has found an
  // entry, which requires "II" or "MM".
  return exif.size() > base && exif[base] == 'I';
}

}  // namespace

int exif_orientation(const std::string& exif) {
  size_t at = orientation_offset(exif);
  if (at == std::string::npos) return 1;
  auto b0 = static_cast<uint8_t>(exif[at]), b1 = static_cast<uint8_t>(exif[at + 1]);
  // The 16-bit value is read in the file's byte order; values outside 1..8, or no entry, give 1.
  int v = exif_little_endian(exif) ? b0 | b1 << 8 : b0 << 8 | b1;
  return v >= 1 && v <= 8 ? v : 1;
}

std::string exif_with_orientation_1(std::string exif) {
  size_t at = orientation_offset(exif);
  if (at == std::string::npos) return exif;
  bool le = exif_little_endian(exif);
  // The value is overwritten in place in the file's byte order; everything else, including entry
  // and type, is kept.
  exif[at] = le ? 1 : 0;
  exif[at + 1] = le ? 0 : 1;
  return exif;
}

}  // namespace img_util::imaging
