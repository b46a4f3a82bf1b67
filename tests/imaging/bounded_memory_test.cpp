// Memory bounded by what a file holds: pictures decoded straight into a smaller size a band of
// rows at a time (the same bytes as decoding whole and resizing), the memory budget that refuses
// whole pictures before they exist, and the scan limit of progressive JPEGs. The hostile files
// are made here byte by byte, as bench/hostile.py makes them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "imaging/codec_util.hpp"
#include "imaging/imaging.hpp"

namespace img_util::test {
namespace {

// The memory budget for one test, put back after it.
class Budget {
 public:
  explicit Budget(int64_t bytes) : saved_(memory_budget()) { set_memory_budget(bytes); }
  ~Budget() { set_memory_budget(saved_); }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  int64_t saved_;
};

constexpr int64_t kMiB = int64_t{1} << 20;

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string riff_webp(const char* fourcc, const std::string& payload) {
  std::string chunk(fourcc, 4);
  put_le(chunk, payload.size(), 4);
  chunk += payload;
  if (payload.size() & 1) chunk += '\0';
  std::string out = "RIFF";
  put_le(out, 4 + chunk.size(), 4);
  return out + "WEBP" + chunk;
}

// A valid lossless WebP of one colour: every prefix code has one symbol, so a pixel costs no
// bits and the file is 28 bytes whatever it claims.
std::string webp_lossless(int width, int height) {
  uint64_t bits = 0;
  int n = 0;
  auto put = [&](uint64_t v, int count) { bits |= v << n, n += count; };
  put(0x2F, 8);
  put(static_cast<uint64_t>(width - 1), 14);
  put(static_cast<uint64_t>(height - 1), 14);
  put(0, 1 + 3 + 1 + 1 + 1);  // no alpha, version 0, no transform, colour cache, meta codes
  std::string out;
  put_le(out, bits, 8);
  bits = 0, n = 0;
  for (int i = 0; i < 5; ++i) put(1, 4);  // a simple code of one 1-bit symbol, 0
  put_le(out, bits, 3);
  return riff_webp("VP8L", out);
}

// A lossy key frame whose partitions are zeros: a valid header of a flat picture, and data for
// less than its first row of macroblocks.
std::string webp_lossy(int width, int height) {
  std::string frame;
  put_le(frame, 16 << 5 | 0x10, 3);  // key frame, shown, a first partition of 16 bytes
  frame += "\x9d\x01\x2a";
  put_le(frame, static_cast<uint64_t>(width), 2);
  put_le(frame, static_cast<uint64_t>(height), 2);
  frame.resize(44, '\0');
  return riff_webp("VP8 ", frame);
}

std::string jpeg_segment(int marker, const std::string& body) {
  std::string out = {'\xFF', static_cast<char>(marker), static_cast<char>((body.size() + 2) >> 8),
                     static_cast<char>((body.size() + 2) & 0xFF)};
  return out + body;
}

// A greyscale progressive JPEG whose Huffman tables hold one 1-bit code each (a DC difference
// of 0; an AC end-of-band run of `run` blocks, a power of two): a DC scan costs a bit a block,
// an AC scan a few bytes. One DC scan, then `ac_scans` scans of coefficients 1..63.
std::string progressive_grey(int width, int height, int ac_scans) {
  const uint64_t blocks = uint64_t((width + 7) / 8) * uint64_t((height + 7) / 8);
  uint64_t run = 1;
  while (run < 16384 && blocks % (run * 2) == 0) run *= 2;
  int size = 0;
  while ((uint64_t{1} << (size + 1)) <= run) ++size;
  std::string out = "\xFF\xD8";
  out += jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
  std::string sof = {8,
                     static_cast<char>(height >> 8),
                     static_cast<char>(height & 0xFF),
                     static_cast<char>(width >> 8),
                     static_cast<char>(width & 0xFF),
                     1,
                     1,
                     0x11,
                     0};
  out += jpeg_segment(0xC2, sof);
  std::string one_code(16, '\0');
  one_code[0] = 1;
  out += jpeg_segment(0xC4, std::string(1, '\0') + one_code + std::string(1, '\0') + "\x10" +
                                one_code + std::string(1, static_cast<char>(size << 4)));
  out += jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6));
  out += std::string((blocks + 7) / 8, '\0');
  // Each run: the code 0 and `size` extra bits of 0; then ones to the byte.
  const uint64_t ac_bits = (blocks / run) * (1 + static_cast<uint64_t>(size));
  std::string ac((ac_bits + 7) / 8, '\0');
  if (ac_bits % 8) ac.back() = static_cast<char>(0xFF >> (ac_bits % 8));
  for (int s = 0; s < ac_scans; ++s)
    out += jpeg_segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6)) + ac;
  return out + "\xFF\xD9";
}

// An RGB TIFF of `pixels` (width * height * 3 bytes; none: zeros, each piece compressed once),
// Deflate-compressed, in strips of `rows_per_strip` rows or, with `tile` set, in square tiles of
// that size.
std::string tiff_deflate(int width, int height, const std::vector<uint8_t>& pixels,
                         int rows_per_strip, int tile = 0) {
  std::vector<std::string> pieces;
  std::string zeros;  // a piece of zeros, compressed
  auto compress_piece = [&](int x0, int y0, int w, int h) {
    if (pixels.empty() && !zeros.empty()) {
      pieces.push_back(zeros);
      return;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
    for (int y = 0; y < h && y0 + y < height && !pixels.empty(); ++y)
      for (int x = 0; x < w && x0 + x < width; ++x)
        std::memcpy(&raw[(static_cast<size_t>(y) * w + x) * 3],
                    &pixels[(static_cast<size_t>(y0 + y) * width + x0 + x) * 3], 3);
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, raw.data(), static_cast<uLong>(raw.size()),
              9);
    out.resize(n);
    pieces.push_back(out);
    if (pixels.empty()) zeros = out;
  };
  if (tile) {
    for (int y = 0; y < height; y += tile)
      for (int x = 0; x < width; x += tile) compress_piece(x, y, tile, tile);
  } else {
    for (int y = 0; y < height; y += rows_per_strip)
      compress_piece(0, y, width, std::min(rows_per_strip, height - y));
  }
  std::string data;
  std::vector<uint32_t> offsets, counts;
  for (const std::string& p : pieces) {
    offsets.push_back(static_cast<uint32_t>(8 + data.size()));
    counts.push_back(static_cast<uint32_t>(p.size()));
    data += p;
  }
  const uint32_t offsets_at = static_cast<uint32_t>(8 + data.size());
  const uint32_t counts_at = offsets_at + 4 * static_cast<uint32_t>(pieces.size());
  const uint32_t bps_at = counts_at + 4 * static_cast<uint32_t>(pieces.size());
  const uint32_t ifd_at = bps_at + 6;
  struct Entry {
    uint16_t tag, kind;
    uint32_t count, value;
  };
  const auto n = static_cast<uint32_t>(pieces.size());
  std::vector<Entry> entries = {{256, 4, 1, static_cast<uint32_t>(width)},
                                {257, 4, 1, static_cast<uint32_t>(height)},
                                {258, 3, 3, bps_at},
                                {259, 3, 1, 8},
                                {262, 3, 1, 2},
                                {277, 3, 1, 3},
                                {284, 3, 1, 1}};
  if (tile) {
    entries.push_back({322, 4, 1, static_cast<uint32_t>(tile)});
    entries.push_back({323, 4, 1, static_cast<uint32_t>(tile)});
    entries.push_back({324, 4, n, n == 1 ? offsets[0] : offsets_at});
    entries.push_back({325, 4, n, n == 1 ? counts[0] : counts_at});
  } else {
    entries.insert(entries.begin() + 5, {273, 4, n, n == 1 ? offsets[0] : offsets_at});
    entries.push_back({278, 4, 1, static_cast<uint32_t>(rows_per_strip)});
    entries.push_back({279, 4, n, n == 1 ? counts[0] : counts_at});
  }
  std::string out = std::string("II*\0", 4);
  put_le(out, ifd_at, 4);
  out += data;
  for (uint32_t o : offsets) put_le(out, o, 4);
  for (uint32_t c : counts) put_le(out, c, 4);
  for (int i = 0; i < 3; ++i) put_le(out, 8, 2);
  put_le(out, entries.size(), 2);
  for (const Entry& e : entries) {
    put_le(out, e.tag, 2);
    put_le(out, e.kind, 2);
    put_le(out, e.count, 4);
    put_le(out, e.value, 4);  // a SHORT of one value sits in the low half
  }
  put_le(out, 0, 4);
  return out;
}

std::vector<uint8_t> rgb_pixels(int width, int height) {
  return pattern(Mode::RGB, width, height).pixels();
}

// What decode_resized gives `file` under a budget of half its whole picture, beside a whole
// decode and resize done with no budget: the same bytes, so no whole picture was made.
void expect_streamed_as_whole(const std::string& file, int width, int height) {
  auto whole = Image::open_bytes(file, "x");
  whole->load();
  const Image want = imaging::resize(*whole, width, height);
  Budget tight(int64_t{whole->width()} * whole->height() * whole->bands() / 2);
  auto im = Image::open_bytes(file, "x");
  const Image got = imaging::decode_resized(*im, width, height);
  EXPECT_EQ(got.mode(), want.mode());
  EXPECT_EQ(got.width(), width);
  EXPECT_EQ(got.height(), height);
  EXPECT_TRUE(got.pixels() == want.pixels());
  // The whole picture is over the budget.
  EXPECT_THROW(Image::open_bytes(file, "x")->load(), ImageError);
}

struct StreamCase {
  const char* what;
  std::string file;
  int width, height;
};

TEST(BoundedMemory, DownscalingDecodesABandAtATimeToTheBytesOfAWholeDecode) {
  const Image grey = pattern(Mode::L, 700, 600), rgba = pattern(Mode::RGBA, 700, 500);
  const Image la = pattern(Mode::LA, 900, 700);
  const std::string png_rgb = imaging::encode(make_photo(800, 600), "PNG");
  // A byte in the middle of the image data: the rows before it decode, the rest stay zero.
  std::string png_damaged = png_rgb;
  png_damaged[png_damaged.size() / 2] ^= 0x5A;
  const StreamCase cases[] = {
      {"PNG, grey", imaging::encode(grey, "PNG"), 300, 257},
      {"PNG, RGB", png_rgb, 333, 250},
      {"PNG, RGBA (premultiplied as rows come)", imaging::encode(rgba, "PNG"), 350, 120},
      {"PNG, grey and alpha", imaging::encode(la, "PNG"), 200, 700},
      {"PNG, cut short", png_rgb.substr(0, png_rgb.size() * 2 / 3), 400, 300},
      {"PNG, damaged data", png_damaged, 400, 300},
      {"TIFF, strips as stored", imaging::encode(make_photo(800, 600), "TIFF"), 320, 240},
      {"TIFF, Deflate strips", tiff_deflate(700, 500, rgb_pixels(700, 500), 16), 300, 200},
      {"TIFF, tiles through the RGBA reader", tiff_deflate(700, 500, rgb_pixels(700, 500), 0, 64),
       300, 201},
      {"WebP, lossy", imaging::encode(make_photo(800, 600), "WEBP"), 300, 225},
      {"WebP, lossy with alpha", imaging::encode(pattern(Mode::RGBA, 800, 600), "WEBP"), 300, 225},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_streamed_as_whole(c.file, c.width, c.height);
  }
}

TEST(BoundedMemory, WholePicturesOverTheBudgetAreRefusedNamingFileCanvasAndBudget) {
  Budget cli_default(256 * kMiB);
  struct Refusal {
    const char* what;
    std::string file;
    bool resize;  // through decode_resized, as a downscale asks; else a whole load
    std::string message;
  };
  const Refusal cases[] = {
      {"lossless WebP, which libwebp decodes whole", webp_lossless(13000, 13000), true,
       "holding a 13000x13000 RGB picture takes 1129 MiB at once, over the memory budget of 256 "
       "MiB: 'x'"},
      {"a progressive JPEG's coefficients", progressive_grey(12288, 12000, 0), true,
       "holding the coefficients of a 12288x12000 progressive JPEG takes 282 MiB at once, over "
       "the memory budget of 256 MiB: 'x'"},
      {"a whole PNG", imaging::encode(pattern(Mode::RGB, 40, 30), "PNG"), false, ""},
      {"a whole TIFF bomb", tiff_deflate(9000, 9000, {}, 64), false,
       "holding a 9000x9000 RGB picture takes 232 MiB at once, over the memory budget of 64 MiB: "
       "'x'"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // The TIFF case under a smaller budget, so its refusal needs no large picture here.
    Budget budget(std::string(c.what) == "a whole TIFF bomb" ? 64 * kMiB : 256 * kMiB);
    auto im = Image::open_bytes(c.file, "x");
    try {
      if (c.resize)
        imaging::decode_resized(*im, 1920, 1080);
      else
        im->load();
      EXPECT_EQ(c.message, "") << "decoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.filename(), "x");
    }
  }
}

TEST(BoundedMemory, HostileFilesFailOrShrinkWithoutTheirClaimedCanvas) {
  // A budget far below every claimed picture: whatever is decoded is decoded in bands.
  Budget tight(4 * kMiB);
  // 64 bytes claiming 16383x10922 (537 MB of RGB): libwebp finds the data short at its first
  // row of macroblocks, before any picture is made.
  try {
    imaging::decode_resized(*Image::open_bytes(webp_lossy(16383, 10922), "x"), 1920, 1280);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "broken WebP data (bitstream error) in 'x'");
  }
  // 4000x4032 of zeros in Deflate strips (48 MB of RGB from 50 KB) shrinks a band at a time.
  const std::string bomb = tiff_deflate(4000, 4032, {}, 64);
  EXPECT_LT(bomb.size(), size_t{100000});
  const Image small = imaging::decode_resized(*Image::open_bytes(bomb, "x"), 400, 400);
  EXPECT_EQ(small.pixels(), std::vector<uint8_t>(400 * 400 * 3, 0));
}

TEST(BoundedMemory, AProgressiveJpegOfMoreScansThanAnyEncoderWritesIsRefusedUnread) {
  // One DC scan and the AC scans after it, on a picture of 64x64.
  for (int scans : {1000, 1001, 20000}) {
    SCOPED_TRACE(scans);
    auto im = Image::open_bytes(progressive_grey(64, 64, scans - 1), "x.jpg");
    try {
      im->load();
      EXPECT_LE(scans, 1000);
    } catch (const ImageError& e) {
      EXPECT_GT(scans, 1000);
      EXPECT_EQ(std::string(e.what()),
                "JPEG of more than 1000 scans (more than any encoder writes): 'x.jpg'");
    }
  }
}

}  // namespace
}  // namespace img_util::test
