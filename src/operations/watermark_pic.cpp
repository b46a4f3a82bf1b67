// watermark_pic: a configured picture (typically a logo with alpha) stamped once onto the
// image: optionally scaled relative to the image, optionally made more transparent, placed in
// one of five positions with margins, and blended over the image by its own alpha.
#include "operations/watermark_pic.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "imaging/imaging.hpp"
#include "imaging/text.hpp"
#include "img_util/errors.hpp"
#include "img_util/module.hpp"
#include "img_util/value.hpp"
#include "operations/count.hpp"
#include "operations/operations.hpp"
#include "operations/source.hpp"
#include "operations/watermark_common.hpp"

namespace img_util {
namespace watermark {

// Finds the picture's size for 'maskscale' and keeps its aspect ratio. The factor is the larger of
// the two image-to-picture ratios divided by scale, so each side is at least that fraction of the
// image's side. For example, an image of 1000x500, a picture of 200x100 and scale 4 give
// max(500/400, 1000/800) = 1.25, so the picture becomes 250x125.
std::optional<std::pair<int, int>> scaled_size(int image_x, int image_y, int mark_x, int mark_y,
                                               double scale) {
  const double factor = std::max(image_y / (scale * mark_y), image_x / (scale * mark_x));
  // A NaN or non-positive factor, as a negative scale gives, means no resizing; the caller keeps
  // the picture as it is.
  if (!(factor > 0)) return std::nullopt;
  const double w = std::trunc(mark_x * factor), h = std::trunc(mark_y * factor);
  // Both sides are truncated, then checked in double before the cast to int: a side below one
  // pixel, or an area above pixel_limit(), is an error.
  if (!(w >= 1 && h >= 1 && w * h <= static_cast<double>(pixel_limit())))
    throw ValueError("scaling the watermark picture by 'maskscale' " + std::to_string(scale) +
                     " gives an unusable size");
  return std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)};
}

Image scale_alpha(Image mark, double opacity, const std::string& path) {
  if (mark.mode() != Mode::RGBA)
    throw ValueError("cannot apply 'maskopacity' to the watermark picture '" + path +
                     "': it has no alpha band (mode " + mode_name(mark.mode()) + ")");
  // Single precision, truncated: the host library's band blend toward black.
  const float f = static_cast<float>(opacity);
  std::vector<uint8_t>& px = mark.pixels();
  // Alpha is every fourth byte from index 3; each is scaled and truncated, so opacity 0.5 takes
  // 255 to 127.
  for (size_t k = 3; k < px.size(); k += 4)
    px[k] = static_cast<uint8_t>(0 + f * static_cast<int>(px[k]));
  return mark;
}

Placement place(const std::string& markpos, int image_x, int image_y, int mark_x, int mark_y,
                int64_t margin_x, int64_t margin_y) {
  const int64_t ix = image_x, iy = image_y, mx = mark_x, my = mark_y;
  // Rounds toward minus infinity, so -3 gives -2 where plain division would give -1.
  auto floor_half = [](int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  // An empty position means right-bottom. Margins push the picture inward from the chosen corner;
  // the result may lie partly or wholly outside the image, and blend_picture clips it.
  if (markpos.empty() || markpos == "rightbottom") return {ix - mx - margin_x, iy - my - margin_y};
  if (markpos == "leftbottom") return {margin_x, iy - my - margin_y};
  if (markpos == "lefttop") return {margin_x, margin_y};
  if (markpos == "righttop") return {ix - mx - margin_x, margin_y};
  // Half a pixel of slack goes to the left and top.
  if (markpos == "center") return {floor_half(ix - mx) - margin_x, floor_half(iy - my) - margin_y};
  throw ValueError("unknown watermark position 'markpos': '" + markpos +
                   "' (expected rightbottom, leftbottom, lefttop, righttop or center)");
}

Image blend_picture(Image out, const Image& mark_rgba, Placement pos) {
  out.pixels();  // decoded here, not inside the threads
  mark_rgba.pixels();
  // x0..x1 and y0..y1 are the overlap of the picture's rectangle with the image; for example,
  // pos.x -10, picture width 50 and image width 30 give 0..30.
  const int64_t x0 = std::max<int64_t>(pos.x, 0),
                x1 = std::min<int64_t>(pos.x + mark_rgba.width(), out.width());
  const int64_t y0 = std::max<int64_t>(pos.y, 0),
                y1 = std::min<int64_t>(pos.y + mark_rgba.height(), out.height());
  // With no overlap, the image is returned untouched.
  if (x0 >= x1 || y0 >= y1) return out;
  split_rows(static_cast<int>(y1 - y0), static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0),
             [&](int r0, int r1, int) {
               for (int64_t y = y0 + r0; y < y0 + r1; ++y) {
                 uint8_t* o = out.row(static_cast<int>(y)) + x0 * 4;
                 // The picture's pixel under image pixel (x, y) is at (x - pos.x, y - pos.y); both
                 // images are RGBA, so each pixel is four bytes.
                 const uint8_t* m = mark_rgba.row(static_cast<int>(y - pos.y)) + (x0 - pos.x) * 4;
                 for (int64_t x = x0; x < x1; ++x, o += 4, m += 4) {
                   // Every band, alpha included, moves toward the picture by the picture's alpha.
                   const uint8_t a = m[3];
                   // A transparent picture pixel leaves the image pixel as it is; an opaque one is
                   // copied with alpha 255, without the blend.
                   if (a == 0) continue;
                   if (a == 255) {
                     o[0] = m[0], o[1] = m[1], o[2] = m[2], o[3] = 255;
                     continue;
                   }
                   for (int c = 0; c < 4; ++c) o[c] = imaging::blend255(a, o[c], m[c]);
                 }
               }
             });
  return out;
}

namespace {

int64_t margin(const Value& cfg, const char* key) {
  Value v = cfg.get(key);
  if (!v.truthy()) return 0;
  if (v.is_float()) {
    double d = v.as_number();
    // A float must be whole and within 1e12 pixels: 5.0 gives 5, and 5.5 is refused.
    if (d != std::trunc(d) || std::fabs(d) > 1e12)
      throw ValueError(std::string("'") + key + "' must be a whole number of pixels, not " +
                       py_repr(v));
    return static_cast<int64_t>(d);
  }
  if (!v.is_int() && !v.is_bool())
    throw TypeError(std::string("'") + key + "' must be a number of pixels, not '" + v.type_name() +
                    "'");
  // Integers are clamped to plus or minus 2^40, so place() can add them to and subtract them from
  // image sizes without overflowing int64.
  return std::clamp<int64_t>(v.as_int(), -(int64_t{1} << 40), int64_t{1} << 40);
}

}  // namespace
}  // namespace watermark

namespace {

// watermark_pic, with the file read through `source` when the pipeline holds it open.
ImagePtr watermark_pic_from(FileWork& work, const std::string& fpath,
                            const std::shared_ptr<const OpenFile>& source, const Value& cfg,
                            ImagePtr im, bool iscount) {
  // A file that is no image is no watermark, and no error; one that cannot be read fails.
  if (!im && !(im = source ? Image::open_if_image(source) : Image::open_if_image(fpath))) {
    work.note_unchanged("not an image");
    return nullptr;
  }
  im->load();  // damaged pixel data is an error of this file, unlike an unreadable header
  const int image_x = im->width(), image_y = im->height();

  const std::string mark_path = watermark::path_value(cfg.at("maskimgPath"), "maskimgPath");
  work.note_input(mark_path);
  // The picture is opened by its path, not through the source's descriptor, and loaded in full
  // before its size is read.
  ImagePtr opened = Image::open(mark_path);
  opened->load();
  Image mark = *opened;

  Value scale_v = cfg.get("maskscale");
  if (scale_v.truthy()) {
    if (auto size = watermark::scaled_size(image_x, image_y, mark.width(), mark.height(),
                                           scale_v.as_number())) {
      const auto [w, h] = *size;
      // The picture is resized only when the computed size differs from its own.
      if (w != mark.width() || h != mark.height()) mark = imaging::resize(mark, w, h);
    }
  }

  Value opacity_v = cfg.get("maskopacity");
  // 'maskopacity' is a percentage, so 50 gives 0.5. Only values strictly between 0 and 0.99 change
  // the alpha; a missing value, 0, a negative value, or 99 and above leave the picture as it is.
  const double opacity = (opacity_v.truthy() ? opacity_v.as_number() : 0.0) / 100.0;
  if (opacity > 0 && opacity < 0.99)
    mark = watermark::scale_alpha(std::move(mark), opacity, mark_path);

  Value pos_v = cfg.get("markpos");
  std::string markpos;
  if (pos_v.truthy()) {
    // A falsy 'markpos' falls back to right-bottom; a truthy one that is not text is refused.
    if (!pos_v.is_text())
      throw ValueError("unknown watermark position 'markpos': " + py_repr(pos_v));
    markpos = pos_v.as_text();
  }
  const watermark::Placement pos =
      watermark::place(markpos, image_x, image_y, mark.width(), mark.height(),
                       watermark::margin(cfg, "marginx"), watermark::margin(cfg, "marginy"));

  // The image is always converted to RGBA for the blend, and the picture only when it is not RGBA
  // already, so the result is RGBA.
  Image out =
      mark.mode() == Mode::RGBA
          ? watermark::blend_picture(watermark::to_rgba(*im), mark, pos)
          : watermark::blend_picture(watermark::to_rgba(*im), watermark::to_rgba(mark), pos);
  watermark::keep_metadata(*im, out);
  if (iscount) count_one(work, "maskcount");
  return std::make_shared<Image>(std::move(out));
}

}  // namespace

namespace operations {

ImagePtr watermark_pic(FileWork& work, const std::string& fpath, const Value& cfg, ImagePtr im,
                       bool iscount) {
  // With no open source, a missing image is read again by its path.
  return watermark_pic_from(work, fpath, nullptr, cfg, std::move(im), iscount);
}

ImagePtr watermark_pic(FileWork& work, const SourceFile& source, const Value& cfg, ImagePtr im) {
  // Reads through the descriptor held in source, and always counts.
  return watermark_pic_from(work, source.path, source.file, cfg, std::move(im), /*iscount=*/true);
}

}  // namespace operations

}  // namespace img_util
