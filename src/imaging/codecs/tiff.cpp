// TIFF through libtiff: the first page read through its RGBA interface, which knows every
// layout, bit depth and compression the library was built with (strips, tiles, palettes,
// LZW, Deflate, PackBits, JPEG), and written uncompressed as Pillow writes by default.
//
// libtiff works on a client "file" here: the encoding in memory, read or grown in place. Its
// messages go to a handler of this file's, never to standard error: an error ends the read
// with an ImageError naming the file and saying what libtiff found.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/codecs/codecs.hpp"

namespace img_util::imaging::codec {
namespace {

// The bytes libtiff reads or writes, and the first error it reported.
struct Client {
  const ByteSource* in = nullptr;
  std::string scratch;  // what was read of a file
  std::string out;
  uint64_t pos = 0;
  bool writing = false;
  std::string error;
};

tmsize_t client_read(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<Client*>(h);
  if (n <= 0) return 0;
  std::string_view got;
  if (c->writing) {
    if (c->pos < c->out.size())
      got = std::string_view(c->out).substr(static_cast<size_t>(c->pos), static_cast<size_t>(n));
  } else {
    const std::optional<std::string_view> read =
        c->in->read(c->pos, static_cast<size_t>(n), c->scratch);
    if (!read) return -1;
    got = *read;
  }
  if (!got.empty()) std::memcpy(buf, got.data(), got.size());  // an empty view may have no data
  c->pos += got.size();
  return static_cast<tmsize_t>(got.size());
}

tmsize_t client_write(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<Client*>(h);
  if (!c->writing || n < 0) return -1;
  const size_t count = static_cast<size_t>(n);
  if (c->out.size() < c->pos + count) c->out.resize(c->pos + count);
  std::memcpy(c->out.data() + c->pos, buf, count);
  c->pos += count;
  return n;
}

uint64_t client_size(thandle_t h) {
  auto* c = static_cast<Client*>(h);
  return c->writing ? c->out.size() : c->in->size();
}

toff_t client_seek(thandle_t h, toff_t off, int whence) {
  auto* c = static_cast<Client*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = c->pos;
  if (whence == SEEK_END) base = client_size(h);
  c->pos = base + off;
  return c->pos;
}

int client_close(thandle_t) { return 0; }
toff_t client_size_proc(thandle_t h) { return client_size(h); }
int client_map(thandle_t, void**, toff_t*) { return 0; }
void client_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* c = static_cast<Client*>(user);
  if (c->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    c->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
  }
  return 1;  // handled: nothing reaches standard error
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

// Opens the client's bytes for reading ("r") or writing ("w"); null with client.error set
// when libtiff refuses them.
TiffPtr open_client(Client& client, const char* mode) {
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &client);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &client);
  return TiffPtr(TIFFClientOpenExt("tiff", mode, &client, client_read, client_write, client_seek,
                                   client_close, client_size_proc, client_map, client_unmap,
                                   opts.get()));
}

[[noreturn]] void fail(const Client& client, const std::string& what, const std::string& name) {
  throw ImageError(what + " " + quoted(name) + (client.error.empty() ? "" : ": " + client.error),
                   name);
}

// The mode the first page is read as: grey stays L, anything with an extra (alpha) sample is
// RGBA, everything else RGB.
Mode mode_of(TIFF* t) {
  uint16_t samples = 1, photometric = PHOTOMETRIC_MINISBLACK, extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (extra_count > 0) return grey && samples == 2 ? Mode::LA : Mode::RGBA;
  return grey && samples == 1 ? Mode::L : Mode::RGB;
}

struct Opened {
  Client client;
  TiffPtr tiff;
  Header header;
};

void open_page(Opened& o, const ByteSource& data, const std::string& name) {
  o.client.in = &data;
  o.tiff = open_client(o.client, "rm");
  if (!o.tiff) fail(o.client, "cannot read TIFF", name);
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(o.tiff.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(o.tiff.get(), TIFFTAG_IMAGELENGTH, &h))
    fail(o.client, "TIFF without a size in", name);
  check_size(w, h, name);
  o.header.width = static_cast<int>(w);
  o.header.height = static_cast<int>(h);
  o.header.mode = mode_of(o.tiff.get());
  o.header.info.format = "TIFF";
  uint32_t icc_size = 0;
  void* icc = nullptr;
  if (TIFFGetField(o.tiff.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc)
    o.header.info.icc.assign(static_cast<const char*>(icc), icc_size);
}

// libtiff's RGBA is premultiplied where the file's alpha was not; Pillow keeps the colours.
uint8_t unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0 || a == 255) return c;
  return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

}  // namespace

Header tiff_header(std::string_view data, const std::string& name) {
  Opened o;
  const ByteSource bytes(data);
  open_page(o, bytes, name);
  return o.header;
}

namespace {

// 8-bit grey or RGB samples, interleaved, in strips: read row by row as stored, so colours
// under a transparent alpha stay as Pillow keeps them. Rows past damage stay zero, as a file
// cut short reads.
bool plain_layout(TIFF* t, Mode mode) {
  uint16_t bits = 1, planar = PLANARCONFIG_CONTIG, samples = 1, photometric = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool photometric_fits =
      mode_has_alpha(mode) || mode == Mode::RGB
          ? photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK
          : photometric == PHOTOMETRIC_MINISBLACK;
  return bits == 8 && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t) && photometric_fits &&
         samples == Image(mode, 1, 1).bands();
}

// Deflate packs at most about 1032 bytes into one: less data than an eighth of the canvas at
// that rate cannot be a whole picture, only a claim of one.
void check_data_fills(const Opened& o, uint64_t size, const std::string& name) {
  const uint64_t canvas =
      uint64_t{4} * static_cast<uint64_t>(o.header.width) * static_cast<uint64_t>(o.header.height);
  if (too_little_to_decode(canvas, uint64_t{1032} * size, canvas))
    throw ImageError("TIFF data of " + std::to_string(size) + " bytes cannot fill a " +
                         std::to_string(o.header.width) + "x" + std::to_string(o.header.height) +
                         " picture: " + quoted(name),
                     name);
}

void read_rows(Opened& o, Image& out, const std::string& name) {
  const tmsize_t size = TIFFScanlineSize(o.tiff.get());
  if (size < static_cast<tmsize_t>(out.stride())) fail(o.client, "broken TIFF rows in", name);
  std::vector<uint8_t> line(static_cast<size_t>(size));
  for (int y = 0; y < out.height(); ++y) {
    if (TIFFReadScanline(o.tiff.get(), line.data(), static_cast<uint32_t>(y), 0) < 0) {
      if (y == 0) fail(o.client, "broken TIFF data in", name);
      return;
    }
    std::memcpy(out.row(y), line.data(), out.stride());
  }
}

// One row of `mode` from a row of libtiff's RGBA raster.
void from_rgba(const uint32_t* px, int width, Mode mode, int bands, uint8_t* row) {
  for (int x = 0; x < width; ++x, row += bands) {
    const uint32_t p = px[x];
    const auto r = static_cast<uint8_t>(TIFFGetR(p)), g = static_cast<uint8_t>(TIFFGetG(p));
    const auto b = static_cast<uint8_t>(TIFFGetB(p)), a = static_cast<uint8_t>(TIFFGetA(p));
    switch (mode) {
      case Mode::L: row[0] = r; break;
      case Mode::LA: row[0] = unpremultiply(r, a), row[1] = a; break;
      case Mode::RGB: row[0] = r, row[1] = g, row[2] = b; break;
      default:
        row[0] = unpremultiply(r, a), row[1] = unpremultiply(g, a), row[2] = unpremultiply(b, a);
        row[3] = a;
        break;
    }
  }
}

// Anything else through libtiff's RGBA interface, which hands colours premultiplied by
// alpha; they are divided back, as near as 8 bits allow.
void read_rgba(Opened& o, Image& out, const std::string& name) {
  const int w = out.width(), h = out.height();
  char why[1024] = "";
  if (!TIFFRGBAImageOK(o.tiff.get(), why))
    fail(o.client, std::string("cannot read TIFF (") + why + ")", name);
  std::vector<uint32_t> raster(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (!TIFFReadRGBAImageOriented(o.tiff.get(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                 raster.data(), ORIENTATION_TOPLEFT, 0))
    fail(o.client, "broken TIFF data in", name);
  for (int y = 0; y < h; ++y)
    from_rgba(raster.data() + static_cast<size_t>(y) * static_cast<size_t>(w), w, out.mode(),
              out.bands(), out.row(y));
}

}  // namespace

Image tiff_decode(std::string_view data, const std::string& name, DecodeOptions) {
  Opened o;
  const ByteSource bytes(data);
  open_page(o, bytes, name);
  check_data_fills(o, data.size(), name);
  const Mode mode = o.header.mode;
  const int w = o.header.width, h = o.header.height;
  const bool plain = plain_layout(o.tiff.get(), mode);
  // The RGBA reader fills a raster of its own before the picture is made from it.
  check_memory(canvas_bytes(mode, w, h) + (plain ? 0 : canvas_bytes(Mode::RGBA, w, h)),
               picture_words(mode, w, h), name);
  Image out(mode, w, h);
  out.info = o.header.info;
  if (plain)
    read_rows(o, out, name);
  else
    read_rgba(o, out, name);
  return out;
}

namespace {

// The rows of a plain layout as read_rows reads them, a band at a time.
void stream_rows(Opened& o, RowSink& sink, const std::string& name) {
  const int width = o.header.width, height = o.header.height;
  const size_t row_bytes = canvas_bytes(o.header.mode, width, 1);
  const tmsize_t size = TIFFScanlineSize(o.tiff.get());
  if (size < static_cast<tmsize_t>(row_bytes)) fail(o.client, "broken TIFF rows in", name);
  std::vector<uint8_t> line(static_cast<size_t>(size));
  bool failed = false;  // the rows from the one that failed on stay zero
  send_bands(sink, 0, height, [&](uint8_t* row, int y) {
    failed = failed || TIFFReadScanline(o.tiff.get(), line.data(), static_cast<uint32_t>(y), 0) < 0;
    if (failed && y == 0) fail(o.client, "broken TIFF data in", name);
    if (failed)
      std::memset(row, 0, row_bytes);
    else
      std::memcpy(row, line.data(), row_bytes);
  });
}

struct RgbaImage {
  TIFFRGBAImage img{};
  bool begun = false;
  ~RgbaImage() {
    if (begun) TIFFRGBAImageEnd(&img);
  }
};

// Larger bands than this are not worth streaming: the whole picture is read instead, within
// the memory budget.
constexpr uint64_t kMostBandBytes = uint64_t{16} << 20;

// The RGBA reader's pixels as read_rgba makes them, a strip's or a row of tiles' height at a
// time. False (nothing sent) where the page is not stored top to bottom, since the reader turns
// such a page within the rows it is asked for, or where its strips are too tall to pay.
bool stream_rgba(Opened& o, RowSink& sink, const std::string& name) {
  TIFF* t = o.tiff.get();
  const int width = o.header.width, height = o.header.height;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  uint32_t tall = 0;
  if (TIFFIsTiled(t) ? !TIFFGetField(t, TIFFTAG_TILELENGTH, &tall)
                     : !TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &tall))
    return false;
  const int band_rows =
      static_cast<int>(std::clamp<uint32_t>(tall, 1, static_cast<uint32_t>(height)));
  // The reader decodes a strip, or a tile, at a time into a buffer of its own.
  const uint64_t piece = TIFFIsTiled(t) ? TIFFTileSize64(t) : TIFFStripSize64(t);
  if (orientation != ORIENTATION_TOPLEFT ||
      canvas_bytes(Mode::RGBA, width, band_rows) + piece > kMostBandBytes)
    return false;
  char why[1024] = "";
  if (!TIFFRGBAImageOK(t, why)) fail(o.client, std::string("cannot read TIFF (") + why + ")", name);
  if (!sink.start(o.header.mode, width, height, 1)) return false;
  RgbaImage rgba;
  if (!TIFFRGBAImageBegin(&rgba.img, t, 0, why))
    fail(o.client, std::string("cannot read TIFF (") + why + ")", name);
  rgba.begun = true;
  rgba.img.req_orientation = ORIENTATION_TOPLEFT;
  std::vector<uint32_t> raster(static_cast<size_t>(width) * static_cast<size_t>(band_rows));
  const int bands = mode_bands(o.header.mode);
  for (int y = 0; y < height;) {
    const int rows = std::min(band_rows, height - y);
    rgba.img.row_offset = y;
    rgba.img.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba.img, raster.data(), static_cast<uint32_t>(width),
                          static_cast<uint32_t>(rows)))
      fail(o.client, "broken TIFF data in", name);
    for (int done = 0; done < rows;) {
      int room = rows - done;
      size_t stride = 0;
      uint8_t* band = sink.band(y + done, room, stride);
      room = std::clamp(room, 1, rows - done);
      for (int i = 0; i < room; ++i)
        from_rgba(raster.data() + static_cast<size_t>(done + i) * static_cast<size_t>(width), width,
                  o.header.mode, bands, band + stride * static_cast<size_t>(i));
      sink.commit(room);
      done += room;
    }
    y += rows;
  }
  return true;
}

}  // namespace

bool tiff_stream(const ByteSource& data, const std::string& name, DecodeOptions, RowSink& sink) {
  Opened o;
  open_page(o, data, name);
  check_data_fills(o, data.size(), name);
  if (!plain_layout(o.tiff.get(), o.header.mode)) return stream_rgba(o, sink, name);
  if (!sink.start(o.header.mode, o.header.width, o.header.height, 1)) return false;
  stream_rows(o, sink, name);
  return true;
}

std::string tiff_encode(const Image& im, const EncodeOptions& opts) {
  // TIFF stores grey, RGB and their alpha forms here; a palette image goes out as its colours.
  const Image* src = &im;
  Image converted(Mode::RGB, 0, 0);
  if (im.mode() == Mode::P) {
    converted = convert(im, has_transparency(im) ? Mode::RGBA : Mode::RGB);
    src = &converted;
  }
  Client client;
  client.writing = true;
  // Uncompressed, the file is its pixels, a strip's offset and size per row at most, and a
  // directory: reserved at once, the buffer is never grown by doubling to up to twice the
  // picture while its old copy is still held.
  const size_t height = static_cast<size_t>(src->height());
  client.out.reserve(src->stride() * height + 16 * height + im.info.icc.size() + 65536);
  TiffPtr t = open_client(client, "w");
  if (!t) throw ImageError("cannot write TIFF: " + client.error);
  const uint16_t bands = static_cast<uint16_t>(src->bands());
  const bool grey = src->mode() == Mode::L || src->mode() == Mode::LA;
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(src->width()));
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(src->height()));
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, bands);
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, uint16_t{8});
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  if (mode_has_alpha(src->mode())) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, uint16_t{1}, extra);
  }
  TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t.get(), 0));
  if (opts.keep_icc && !im.info.icc.empty())
    TIFFSetField(t.get(), TIFFTAG_ICCPROFILE, static_cast<uint32_t>(im.info.icc.size()),
                 im.info.icc.data());
  for (int y = 0; y < src->height(); ++y) {
    // libtiff takes non-const rows but only reads them.
    auto* row = const_cast<uint8_t*>(src->row(y));
    if (TIFFWriteScanline(t.get(), row, static_cast<uint32_t>(y), 0) < 0)
      throw ImageError("cannot write TIFF: " + client.error);
  }
  if (!TIFFWriteDirectory(t.get())) throw ImageError("cannot write TIFF: " + client.error);
  t.reset();
  return std::move(client.out);
}

}  // namespace img_util::imaging::codec
