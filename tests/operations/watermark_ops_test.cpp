// The two watermark operations as the pipelines call them: configuration keys, counting,
// images passed in or opened, and their failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/fixtures.hpp"
#include "fixtures/literal_ops.hpp"
#include "imaging/color.hpp"
#include "imaging/imaging.hpp"
#include "imaging/text.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/images.hpp"
#include "operations/watermark_common.hpp"
#include "operations/watermark_pic.hpp"
#include "operations/watermark_text_layout.hpp"

namespace img_util {
namespace {

// Font file that every text case renders with. SetUp skips the whole fixture when it is absent, so
// a machine without it reports skips rather than failures.
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Fixture for the text watermark. Each test starts from a fresh config holding the two keys that
// the failure test shows are required, "masktext" and "fontttf". Colour and size are left to their
// defaults.
class WatermarkWord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kDejaVu)) GTEST_SKIP() << "DejaVu Sans is not installed";
    // The "result" map that count() reads must be part of this base config.
    // FailuresPropagateAndCountNothing shows that a counted call throws KeyError once it is
    // erased.
    cfg = test::base_config(dir.str(), 2);
    cfg.set("masktext", "AB");
    cfg.set("fontttf", kDejaVu);
  }
  // Reads the counter that each successful counted call raises by one.
  // OpensTheFileWhenNoImageIsPassedAndTakesEveryMode reaches 4 after four counted calls.
  int64_t count() const { return cfg.at("result").at("maskcount").as_int(); }
  // Always generates an RGBA photo. For RGB it copies the first three bytes of every 4-byte pixel
  // into 3-byte rows, which drops alpha. Any other requested mode gets the RGBA image unchanged.
  ImagePtr photo(int w, int h, Mode mode = Mode::RGBA) {
    Image im = test::make_photo(w, h, Mode::RGBA);
    if (mode == Mode::RGB) {
      Image rgb(Mode::RGB, w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::copy_n(im.row(y) + x * 4, 3, rgb.row(y) + x * 3);
      return std::make_shared<Image>(rgb);
    }
    return std::make_shared<Image>(im);
  }
  // What the operation should give: the tile computation with the defaults spelled out.
  Image expected(const Image& im, const std::u32string& text, double size, Rgba ink) {
    // Builds the expected result by hand: the font renders the text once, and text_grid derives
    // the tiling from the image size, the code-point count (text.size() of a UTF-32 string, not
    // bytes) and the font size.
    imaging::Font font(kDejaVu, size);
    return watermark::stamp_text(im, font.render(text), ink,
                                 watermark::text_grid(im.width(), im.height(), text.size(), size));
  }

  // gtest builds a new fixture for every test, so a key changed in one test never reaches another.
  test::TempDir dir;
  Value cfg;
  IMAGES images;
};

TEST_F(WatermarkWord, DefaultsGiveBlackAtHalfAlphaAndCount) {
  ImagePtr im = photo(600, 400, Mode::RGB);
  // The path names no existing file, yet no OSError is raised. A passed-in image is therefore
  // stamped without the file being opened.
  ImagePtr out = images.watermark_word("/no/such/file.jpg", cfg, im);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mode(), Mode::RGBA);
  EXPECT_EQ(out->width(), 600);
  EXPECT_EQ(out->height(), 400);
  // No "fontsize" or "rgba" key is set, so this shows the defaults: size 36 and ink {0, 0, 0,
  // 128}.
  EXPECT_TRUE(out->pixels() == expected(*im, U"AB", 36, {0, 0, 0, 128}).pixels());
  // The fourth argument is omitted and counting happens, so counting is the default.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(im->mode(), Mode::RGB);  // the caller's image is left alone
}

TEST_F(WatermarkWord, KeepsMetadataAndTheChosenQualityButNotTheAdoptedEncoding) {
  ImagePtr im = photo(50, 40, Mode::RGB);
  im->info.exif = "Exif-bytes";
  im->info.icc = "icc-profile";
  // An adoption record with encoded bytes, a format name and a quality of 61.
  im->info.adoption = Adoption{std::make_shared<const std::string>("jpeg bytes"), "JPEG", 61};
  ImagePtr out = images.watermark_word("x.jpg", cfg, im);
  EXPECT_EQ(out->info.exif, "Exif-bytes");
  EXPECT_EQ(out->info.icc, "icc-profile");
  // The record survives with its quality of 61 but loses the earlier encoded bytes, which no
  // longer describe the stamped pixels.
  ASSERT_TRUE(out->info.adoption);
  EXPECT_EQ(out->info.adoption->quality, 61);
  EXPECT_EQ(out->info.adoption->bytes, nullptr);
}

TEST_F(WatermarkWord, KeysChangeSizeColourAndText) {
  cfg.set("fontsize", 20);
  // The alpha in this string is on the 0..255 scale: 90 here becomes ink alpha 90 in the expected
  // call below.
  cfg.set("rgba", "rgba(255, 0, 0, 90)");
  // Passed as raw bytes, the key is decoded as UTF-8 into the same code points as the U-string in
  // the expected call.
  cfg.set("masktext", Bytes{"\xe2\x98\x85 img"});  // UTF-8 bytes
  ImagePtr im = photo(90, 70);
  ImagePtr out = images.watermark_word("x.png", cfg, im, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->pixels() == expected(*im, U"\u2605 img", 20, {255, 0, 0, 90}).pixels());
  EXPECT_EQ(count(), 0);  // iscount false
}

// A file that is no image is nothing to stamp; one that cannot be read at all is an error
// naming it. Neither counts.
TEST_F(WatermarkWord, NoImageGivesNoneAnUnreadableFileFails) {
  // The file exists but holds no image data. The result is nullptr rather than an exception,
  // unlike the missing file on the next line.
  std::string bad = dir / "broken.jpg";
  test::write_file(bad, "not an image");
  EXPECT_EQ(images.watermark_word(bad, cfg), nullptr);
  EXPECT_THROW(images.watermark_word(dir / "missing.jpg", cfg), OSError);
  EXPECT_EQ(count(), 0);
}

// Each check breaks one key and restores it before the next, so every later check fails only for
// its own reason.
TEST_F(WatermarkWord, FailuresPropagateAndCountNothing) {
  ImagePtr im = photo(40, 30);
  struct Bad {
    const char* key;
    Value value;
  };
  // Runs one check under a trace label and then asserts that maskcount is still 0, so a failure
  // never raises the counter.
  auto expect_throw = [&](const char* why, auto&& check) {
    SCOPED_TRACE(why);
    check();
    EXPECT_EQ(count(), 0);
  };
  // Empty text cannot tile: text_grid rejects a length of 0 with ValueError.
  expect_throw("empty text", [&] {
    cfg.set("masktext", "");
    EXPECT_THROW(images.watermark_word("x.png", cfg, im), ValueError);
    cfg.set("masktext", "AB");
  });
  // The error message has to quote the colour string it could not parse.
  expect_throw("bad colour", [&] {
    cfg.set("rgba", "blurple");
    try {
      images.watermark_word("x.png", cfg, im);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("blurple"), std::string::npos);
    }
    // Erasing the key goes back to the default colour instead of setting another value.
    cfg.erase("rgba");
  });
  expect_throw("missing font file", [&] {
    cfg.set("fontttf", dir / "none.ttf");
    EXPECT_THROW(images.watermark_word("x.png", cfg, im), OSError);
    cfg.set("fontttf", kDejaVu);
  });
  // Unlike "rgba" or "fontsize", these two keys have no default, and leaving either out is a
  // KeyError.
  expect_throw("missing keys", [&] {
    cfg.erase("masktext");
    EXPECT_THROW(images.watermark_word("x.png", cfg, im), KeyError);
    cfg.set("masktext", "AB");
    cfg.erase("fontttf");
    EXPECT_THROW(images.watermark_word("x.png", cfg, im), KeyError);
    cfg.set("fontttf", kDejaVu);
  });
  // A number where text is expected is a TypeError, not a ValueError.
  expect_throw("text that is no text", [&] {
    cfg.set("masktext", 42);
    EXPECT_THROW(images.watermark_word("x.png", cfg, im), TypeError);
    cfg.set("masktext", "AB");
  });
  // Done outside expect_throw, because count() would itself throw once "result" is gone. A counted
  // call then fails with KeyError, while the uncounted call still succeeds.
  cfg.erase("result");
  EXPECT_THROW(images.watermark_word("x.png", cfg, im), KeyError);
  EXPECT_TRUE(images.watermark_word("x.png", cfg, im, false));
}

TEST_F(WatermarkWord, OpensTheFileWhenNoImageIsPassedAndTakesEveryMode) {
  std::string path = test::write_photo(dir / "a.png", 150, 100, Mode::RGB);
  // A separate decode of the same file serves as the reference input for the expected pixels.
  ImagePtr decoded = Image::open(path);
  decoded->load();
  // No image is passed, so the operation opens and decodes the path itself.
  ImagePtr out = images.watermark_word(path, cfg);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->pixels() == expected(*decoded, U"AB", 36, {0, 0, 0, 128}).pixels());
  // A palette frame (as the GIF pipeline passes them) and a grey image go through RGBA.
  for (Mode mode : {Mode::P, Mode::L, Mode::LA}) {
    auto im = std::make_shared<Image>(imaging::convert(*photo(90, 60), mode));
    ImagePtr got = images.watermark_word("frame.gif", cfg, im);
    ASSERT_TRUE(got) << mode_name(mode);
    EXPECT_TRUE(got->pixels() ==
                expected(imaging::convert(*im, Mode::RGBA), U"AB", 36, {0, 0, 0, 128}).pixels())
        << mode_name(mode);
  }
  // One counted call for the opened file plus one for each of the three modes.
  EXPECT_EQ(count(), 4);
}

TEST_F(WatermarkWord, TransparentAreasStayTransparentBesideTheText) {
  ImagePtr im = photo(120, 120);
  // Makes the left half fully transparent; the right half keeps the photo's alpha.
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 60; ++x) im->row(y)[x * 4 + 3] = 0;
  ImagePtr out = images.watermark_word("x.png", cfg, im);
  // The left half must contain both untouched transparent pixels and inked ones. Text is drawn
  // over transparent areas rather than skipped there, but only where the glyphs fall.
  int clear = 0, inked = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 60; ++x) (out->row(y)[x * 4 + 3] == 0 ? clear : inked)++;
  EXPECT_GT(clear, 0);
  EXPECT_GT(inked, 0);
  // Away from the transparent half, every output alpha equals the input's alpha at the same pixel.
  for (int y = 0; y < 120; ++y)
    for (int x = 60; x < 120; ++x) ASSERT_EQ(out->row(y)[x * 4 + 3], im->row(y)[x * 4 + 3]);
}

// Fixture for the picture watermark. "maskimgPath" points at a file that is never written, so any
// call that reaches the logo without a test-specific path gets OSError.
class WatermarkPic : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = test::base_config(dir.str(), 3);
    cfg.set("maskimgPath", dir / "missing-logo.png");
  }
  test::TempDir dir;
  Value cfg;
  IMAGES images;
};

TEST_F(WatermarkPic, NoImageGivesNoneButAMissingFileOrLogoFails) {
  // The logo is missing here too, yet the result is nullptr and not OSError. A file that is no
  // image is turned away before the logo is loaded.
  test::write_file(dir / "text.jpg", "not an image");
  EXPECT_EQ(images.watermark_pic(dir / "text.jpg", cfg), nullptr);
  EXPECT_THROW(images.watermark_pic(dir / "missing.jpg", cfg), OSError);
  auto im = std::make_shared<Image>(test::make_photo(30, 20, Mode::RGBA));
  EXPECT_THROW(images.watermark_pic("x.jpg", cfg, im), OSError);
  cfg.erase("maskimgPath");
  // With no "maskimgPath" key at all the failure becomes KeyError instead of OSError.
  EXPECT_THROW(images.watermark_pic("x.jpg", cfg, im), KeyError);
  EXPECT_EQ(cfg.at("result").at("maskcount").as_int(), 0);
}

// An RGBA logo of 100 x 50 with an alpha ramp, written as PNG.
std::string write_logo(const test::TempDir& dir, Mode mode = Mode::RGBA,
                       const char* name = "logo.png") {
  // Red rises along x from 0 to 198, blue along y from 0 to 245, and alpha from 55 to 253 across.
  // Every column has its own alpha, so any alpha scaling shows in the pixels.
  Image logo(Mode::RGBA, 100, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      uint8_t* p = logo.row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x * 2), p[1] = 40, p[2] = static_cast<uint8_t>(y * 5);
      p[3] = static_cast<uint8_t>(55 + 2 * x);
    }
  std::string path = dir / name;
  // Other modes are converted before saving, so the file holds the same picture in the requested
  // mode. RGB drops the alpha, which FailuresNameTheCause relies on.
  imaging::save(mode == Mode::RGBA ? logo : imaging::convert(logo, mode), path);
  return path;
}

TEST_F(WatermarkPic, ScaledLogoGoesToTheBottomRightAndCounts) {
  cfg.set("maskimgPath", write_logo(dir));
  // Scale 4 on an 800 x 600 image: 600 / (4 * 50) = 3 beats 800 / (4 * 100) = 2. The 100 x 50 logo
  // grows to 300 x 150 and, by default, sits at (800 - 300, 600 - 150) = (500, 450).
  cfg.set("maskscale", 4);
  auto im = std::make_shared<Image>(test::make_photo(800, 600, Mode::RGB));
  ImagePtr out = images.watermark_pic("x.jpg", cfg, im);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mode(), Mode::RGBA);
  EXPECT_EQ(out->width(), 800);
  EXPECT_EQ(out->height(), 600);
  EXPECT_EQ(cfg.at("result").at("maskcount").as_int(), 1);
  // The scaled logo covers (500, 450) .. (800, 600); nothing outside it changed.
  ImagePtr logo = Image::open(dir / "logo.png");
  Image scaled = imaging::resize(*logo, 300, 150);
  // The input is RGB, so the reference converts it to RGBA before blending.
  Image want = watermark::blend_picture(watermark::to_rgba(*im), scaled, {500, 450});
  EXPECT_TRUE(out->pixels() == want.pixels());
}

TEST_F(WatermarkPic, OpacityHalvesAlphaOnlyStrictlyBetweenZeroAnd99) {
  cfg.set("maskimgPath", write_logo(dir));
  // With margins left at their defaults, "lefttop" puts the logo at (0, 0).
  cfg.set("markpos", "lefttop");
  auto im = std::make_shared<Image>(test::make_photo(120, 80, Mode::RGBA));
  ImagePtr logo = Image::open(dir / "logo.png");
  logo->load();
  struct Row {
    Value opacity;
    double factor;
  };
  // Opacity is divided by 100 and applied only when 0 < o < 0.99. Here 50 and 50.0 halve the
  // alpha, while 99 (0.99), 100, 0 and a missing key leave the logo as it is.
  for (const Row& r :
       {Row{50, 0.5}, Row{50.0, 0.5}, Row{99, 1}, Row{100, 1}, Row{0, 1}, Row{Value(), 1}}) {
    SCOPED_TRACE(py_repr(r.opacity));
    if (r.opacity.is_none())
      cfg.erase("maskopacity");
    else
      cfg.set("maskopacity", r.opacity);
    Image mark = r.factor == 1 ? Image(*logo) : watermark::scale_alpha(*logo, r.factor, "logo");
    Image want = watermark::blend_picture(*im, mark, {0, 0});
    // Not counted, so the repeated calls leave maskcount untouched.
    ImagePtr out = images.watermark_pic("x.png", cfg, im, false);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->pixels() == want.pixels());
  }
}

TEST_F(WatermarkPic, FailuresNameTheCause) {
  auto im = std::make_shared<Image>(test::make_photo(120, 80, Mode::RGB));
  // An RGB logo has no alpha channel to scale.
  cfg.set("maskimgPath", write_logo(dir, Mode::RGB, "flat.png"));
  cfg.set("maskopacity", 50);
  // Opacity needs the logo's alpha. scale_alpha rejects an alpha-less mark with ValueError, and
  // that error propagates here.
  EXPECT_THROW(images.watermark_pic("x.png", cfg, im), ValueError);
  cfg.erase("maskopacity");
  // Without opacity the alpha-less logo is accepted.
  EXPECT_TRUE(images.watermark_pic("x.png", cfg, im, false));
  // Position names are case-sensitive, and a non-string position is also a ValueError.
  cfg.set("markpos", "Center");
  EXPECT_THROW(images.watermark_pic("x.png", cfg, im), ValueError);
  cfg.set("markpos", 3);
  EXPECT_THROW(images.watermark_pic("x.png", cfg, im), ValueError);
  // The only successful call above was uncounted, so the counter stays 0.
  EXPECT_EQ(cfg.at("result").at("maskcount").as_int(), 0);
}

TEST_F(WatermarkPic, PaletteLogoIsConvertedAndLargeLogosClip) {
  cfg.set("maskimgPath", write_logo(dir, Mode::P, "pal.png"));
  auto im = std::make_shared<Image>(test::make_photo(60, 30, Mode::RGB));
  ImagePtr out =
      images.watermark_pic("x.png", cfg, im, false);  // 100 x 50 on 60 x 30: at (-40, -20)
  ASSERT_TRUE(out);
  ImagePtr logo = Image::open(dir / "pal.png");
  logo->load();
  // -40 is 60 - 100 and -20 is 30 - 50. The unscaled logo's top-left falls outside the image, and
  // only its bottom-right 60 x 30 part overlaps.
  Image want =
      watermark::blend_picture(watermark::to_rgba(*im), watermark::to_rgba(*logo), {-40, -20});
  EXPECT_TRUE(out->pixels() == want.pixels());
}

// The whole operation against the host library doing the same steps.
TEST_F(WatermarkPic, MatchesTheHostLibrary) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP();
  std::string logo = write_logo(dir);
  std::string photo = test::write_photo(dir / "photo.png", 173, 121, Mode::RGB);
  struct Row {
    double scale, opacity;
    const char* markpos;
    int mx, my;
  };
  // Scale 0 and opacity 0 mean no resize and no fade. An empty markpos is the bottom-right
  // default. Row two: s = max(121 / 125, 173 / 250) = 0.968, so the logo becomes 96 x 48 and sits
  // at ((173 - 96) // 2 - 3, (121 - 48) // 2 - 4) = (35, 32).
  const Row rows[] = {{4, 50, "", 0, 0},
                      {2.5, 30, "center", 3, 4},
                      {0, 0, "leftbottom", 7, 2},
                      {7, 98, "righttop", 0, 9}};
  std::string script = dir / "pic.py";
  std::ofstream py(script);
  py << "from PIL import Image, ImageEnhance\n"
        "import sys\n"
        "im = Image.open('"
     << photo
     << "')\n"
        "out = b''\n"
        "for scale, opacity, markpos, mx, my in ";
  py << "[";
  for (const Row& r : rows)
    py << "(" << r.scale << ", " << r.opacity << ", '" << r.markpos << "', " << r.mx << ", " << r.my
       << "),";
  // The script pastes the resized and faded logo into a transparent layer the size of the image.
  // It composites that layer over the RGBA image with the layer as its own mask, and appends every
  // row's bytes in order.
  py << "]:\n"
        "    mark = Image.open('"
     << logo
     << "')\n"
        "    wx, wy = mark.size\n"
        "    ix, iy = im.size\n"
        "    if scale:\n"
        "        s = max(iy / (scale * wy), ix / (scale * wx))\n"
        "        if s > 0:\n"
        "            mark = mark.resize((int(wx * s), int(wy * s)), resample=Image.LANCZOS)\n"
        "            wx, wy = mark.size\n"
        "    o = opacity / 100.0\n"
        "    if 0 < o < 0.99:\n"
        "        a = ImageEnhance.Brightness(mark.split()[3]).enhance(o)\n"
        "        mark.putalpha(a)\n"
        "    base = im.convert('RGBA')\n"
        "    layer = Image.new('RGBA', base.size, (0, 0, 0, 0))\n"
        "    pos = {'': (ix - wx - mx, iy - wy - my), 'leftbottom': (mx, iy - wy - my),\n"
        "           'righttop': (ix - wx - mx, my), 'center': ((ix - wx) // 2 - mx, (iy - wy) // 2 "
        "- my)}[markpos]\n"
        "    layer.paste(mark, pos)\n"
        "    out += Image.composite(layer, base, layer).tobytes()\n"
        "open(sys.argv[1], 'wb').write(out)\n";
  py.close();
  std::string result = dir / "pic.raw";
  // Any non-zero exit skips the test, including a failure to import PIL.
  if (std::system(("/usr/bin/python3 " + script + " " + result + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no python3-pil";
  std::string expected = test::read_file(result), got;
  for (const Row& r : rows) {
    cfg.set("maskimgPath", logo);
    cfg.set("maskscale", r.scale);
    cfg.set("maskopacity", r.opacity);
    cfg.set("markpos", r.markpos);
    cfg.set("marginx", r.mx);
    cfg.set("marginy", r.my);
    // A null image makes the operation open the photo path on every row. The calls are uncounted.
    ImagePtr out = images.watermark_pic(photo, cfg, nullptr, false);
    ASSERT_TRUE(out);
    // Appending in row order makes the bytes line up with the script's concatenated output.
    got.append(reinterpret_cast<const char*>(out->pixels().data()), out->pixels().size());
  }
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace img_util
