/*
 * Turns a colour notation into an 8-bit RGBA value, throwing ValueError when nothing matches.
 * parse_color lowercases the text, looks it up among the CSS keywords by binary search, then tries
 * hex notation. After that it tries the functional forms rgb, percent rgb, hsl, hsb/hsv and rgba,
 * in that order. Each functional form is matched by the functional template, which reads the text
 * with a Scanner and returns nothing on any mismatch, so the next form is tried. The HSL and HSV
 * values go through from_hls and from_hsv, and every channel ends in clip8.
 */
#include "imaging/color.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "img_util/errors.hpp"
#include "support/ascii.hpp"

namespace img_util::imaging {
namespace {

// One keyword entry; parse_color gives every keyword an alpha of 255.
struct NamedColor {
  const char* name;
  uint8_t r, g, b;
};

// The CSS colour keywords, sorted by name for binary search.
constexpr NamedColor kNames[] = {
    {"aliceblue", 240, 248, 255},
    {"antiquewhite", 250, 235, 215},
    {"aqua", 0, 255, 255},
    {"aquamarine", 127, 255, 212},
    {"azure", 240, 255, 255},
    {"beige", 245, 245, 220},
    {"bisque", 255, 228, 196},
    {"black", 0, 0, 0},
    {"blanchedalmond", 255, 235, 205},
    {"blue", 0, 0, 255},
    {"blueviolet", 138, 43, 226},
    {"brown", 165, 42, 42},
    {"burlywood", 222, 184, 135},
    {"cadetblue", 95, 158, 160},
    {"chartreuse", 127, 255, 0},
    {"chocolate", 210, 105, 30},
    {"coral", 255, 127, 80},
    {"cornflowerblue", 100, 149, 237},
    {"cornsilk", 255, 248, 220},
    {"crimson", 220, 20, 60},
    {"cyan", 0, 255, 255},
    {"darkblue", 0, 0, 139},
    {"darkcyan", 0, 139, 139},
    {"darkgoldenrod", 184, 134, 11},
    {"darkgray", 169, 169, 169},
    {"darkgreen", 0, 100, 0},
    {"darkgrey", 169, 169, 169},
    {"darkkhaki", 189, 183, 107},
    {"darkmagenta", 139, 0, 139},
    {"darkolivegreen", 85, 107, 47},
    {"darkorange", 255, 140, 0},
    {"darkorchid", 153, 50, 204},
    {"darkred", 139, 0, 0},
    {"darksalmon", 233, 150, 122},
    {"darkseagreen", 143, 188, 143},
    {"darkslateblue", 72, 61, 139},
    {"darkslategray", 47, 79, 79},
    {"darkslategrey", 47, 79, 79},
    {"darkturquoise", 0, 206, 209},
    {"darkviolet", 148, 0, 211},
    {"deeppink", 255, 20, 147},
    {"deepskyblue", 0, 191, 255},
    {"dimgray", 105, 105, 105},
    {"dimgrey", 105, 105, 105},
    {"dodgerblue", 30, 144, 255},
    {"firebrick", 178, 34, 34},
    {"floralwhite", 255, 250, 240},
    {"forestgreen", 34, 139, 34},
    {"fuchsia", 255, 0, 255},
    {"gainsboro", 220, 220, 220},
    {"ghostwhite", 248, 248, 255},
    {"gold", 255, 215, 0},
    {"goldenrod", 218, 165, 32},
    {"gray", 128, 128, 128},
    {"green", 0, 128, 0},
    {"greenyellow", 173, 255, 47},
    {"grey", 128, 128, 128},
    {"honeydew", 240, 255, 240},
    {"hotpink", 255, 105, 180},
    {"indianred", 205, 92, 92},
    {"indigo", 75, 0, 130},
    {"ivory", 255, 255, 240},
    {"khaki", 240, 230, 140},
    {"lavender", 230, 230, 250},
    {"lavenderblush", 255, 240, 245},
    {"lawngreen", 124, 252, 0},
    {"lemonchiffon", 255, 250, 205},
    {"lightblue", 173, 216, 230},
    {"lightcoral", 240, 128, 128},
    {"lightcyan", 224, 255, 255},
    {"lightgoldenrodyellow", 250, 250, 210},
    {"lightgray", 211, 211, 211},
    {"lightgreen", 144, 238, 144},
    {"lightgrey", 211, 211, 211},
    {"lightpink", 255, 182, 193},
    {"lightsalmon", 255, 160, 122},
    {"lightseagreen", 32, 178, 170},
    {"lightskyblue", 135, 206, 250},
    {"lightslategray", 119, 136, 153},
    {"lightslategrey", 119, 136, 153},
    {"lightsteelblue", 176, 196, 222},
    {"lightyellow", 255, 255, 224},
    {"lime", 0, 255, 0},
    {"limegreen", 50, 205, 50},
    {"linen", 250, 240, 230},
    {"magenta", 255, 0, 255},
    {"maroon", 128, 0, 0},
    {"mediumaquamarine", 102, 205, 170},
    {"mediumblue", 0, 0, 205},
    {"mediumorchid", 186, 85, 211},
    {"mediumpurple", 147, 112, 219},
    {"mediumseagreen", 60, 179, 113},
    {"mediumslateblue", 123, 104, 238},
    {"mediumspringgreen", 0, 250, 154},
    {"mediumturquoise", 72, 209, 204},
    {"mediumvioletred", 199, 21, 133},
    {"midnightblue", 25, 25, 112},
    {"mintcream", 245, 255, 250},
    {"mistyrose", 255, 228, 225},
    {"moccasin", 255, 228, 181},
    {"navajowhite", 255, 222, 173},
    {"navy", 0, 0, 128},
    {"oldlace", 253, 245, 230},
    {"olive", 128, 128, 0},
    {"olivedrab", 107, 142, 35},
    {"orange", 255, 165, 0},
    {"orangered", 255, 69, 0},
    {"orchid", 218, 112, 214},
    {"palegoldenrod", 238, 232, 170},
    {"palegreen", 152, 251, 152},
    {"paleturquoise", 175, 238, 238},
    {"palevioletred", 219, 112, 147},
    {"papayawhip", 255, 239, 213},
    {"peachpuff", 255, 218, 185},
    {"peru", 205, 133, 63},
    {"pink", 255, 192, 203},
    {"plum", 221, 160, 221},
    {"powderblue", 176, 224, 230},
    {"purple", 128, 0, 128},
    {"rebeccapurple", 102, 51, 153},
    {"red", 255, 0, 0},
    {"rosybrown", 188, 143, 143},
    {"royalblue", 65, 105, 225},
    {"saddlebrown", 139, 69, 19},
    {"salmon", 250, 128, 114},
    {"sandybrown", 244, 164, 96},
    {"seagreen", 46, 139, 87},
    {"seashell", 255, 245, 238},
    {"sienna", 160, 82, 45},
    {"silver", 192, 192, 192},
    {"skyblue", 135, 206, 235},
    {"slateblue", 106, 90, 205},
    {"slategray", 112, 128, 144},
    {"slategrey", 112, 128, 144},
    {"snow", 255, 250, 250},
    {"springgreen", 0, 255, 127},
    {"steelblue", 70, 130, 180},
    {"tan", 210, 180, 140},
    {"teal", 0, 128, 128},
    {"thistle", 216, 191, 216},
    {"tomato", 255, 99, 71},
    {"turquoise", 64, 224, 208},
    {"violet", 238, 130, 238},
    {"wheat", 245, 222, 179},
    {"white", 255, 255, 255},
    {"whitesmoke", 245, 245, 245},
    {"yellow", 255, 255, 0},
    {"yellowgreen", 154, 205, 50},
};

// Escapes the original text before throwing: backslash and quote get a backslash, \n, \t and \r
// keep their short forms, and other control bytes become \x plus two hex digits (byte 0x1b: 0x1b
// >> 4 = 1 and 0x1b & 15 = 11, giving "\x1b"). Bytes from 0x80 up are copied unchanged.
[[noreturn]] void unknown(std::string_view notation) {
  // Quote the way the host prints a text, so the value is recognisable in an error line.
  std::string shown;
  for (unsigned char c : notation) {
    if (c == '\\' || c == '\'') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      if (c == '\n')
        shown += "\\n";
      else if (c == '\t')
        shown += "\\t";
      else if (c == '\r')
        shown += "\\r";
      else {
        shown += "\\x";
        shown += hex[c >> 4];
        shown += hex[c & 15];
      }
    } else {
      shown += static_cast<char>(c);
    }
  }
  throw ValueError("unknown color specifier: '" + shown + "'");
}

// Clamps to 0..255, and the cast then truncates, so 254.9 gives 254.
uint8_t clip8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }
// Integer components saturate instead of wrapping, so rgb(300,0,0) gives red 255.
uint8_t clip8(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// A tiny cursor over the colour text, for the functional notations.
class Scanner {
 public:
  // The cursor only moves forward and pos_ never passes the end of s_.
  explicit Scanner(std::string_view s) : s_(s) {}
  // Matches exactly and case-sensitively, which works because parse_color passes lowercased text.
  // A remainder shorter than lit just fails to compare equal.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Skips the space and the ASCII controls tab through carriage return (\t, \n, \v, \f, \r).
  void spaces() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || (s_[pos_] >= '\t' && s_[pos_] <= '\r'))) ++pos_;
  }
  // One or more decimal digits; saturates far above any colour component.
  std::optional<int64_t> integer() {
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Capping at 2^40 after each digit keeps v * 10 far inside int64_t, so a long run of digits
      // cannot overflow; clip8 later turns any such value into 255.
      v = std::min<int64_t>(v * 10 + (s_[pos_] - '0'), int64_t{1} << 40);
      ++pos_;
    }
    // No digit read means no number; the cursor has not moved.
    if (pos_ == start) return std::nullopt;
    return v;
  }
  // digits, optionally followed by "." and more digits.
  std::optional<double> real() {
    // A leading digit is required, so ".5" is rejected while "5." is accepted. strtod then parses
    // exactly the span that was scanned.
    size_t start = pos_;
    if (!integer()) return std::nullopt;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    return std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// "name(" ws V ws "," ws V ws "," ... ws ")" with `count` values, each read by `read`
// and followed by "%" when `percent[i]`.
template <typename T, typename Read>
std::optional<std::vector<T>> functional(std::string_view s, std::string_view name, int count,
                                         std::array<bool, 4> percent, Read read) {
  // Spaces are allowed after "(" and around each value and comma, but not between the name and
  // "(", nor between a number and its "%". For example, "rgb( 1 ,2,3 )" matches.
  Scanner sc(s);
  if (!sc.literal(name) || !sc.literal("(")) return std::nullopt;
  std::vector<T> out;
  for (int i = 0; i < count; ++i) {
    // Values after the first must be preceded by a comma.
    if (i > 0 && !sc.literal(",")) return std::nullopt;
    sc.spaces();
    auto v = read(sc);
    if (!v) return std::nullopt;
    if (percent[i] && !sc.literal("%")) return std::nullopt;
    sc.spaces();
    out.push_back(*v);
  }
  // The closing parenthesis must be the last character, so trailing text fails the whole form.
  if (!sc.literal(")") || !sc.at_end()) return std::nullopt;
  return out;
}

// Accepts lowercase hex digits only, relying on the lowercased input; returns -1 for anything
// else.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Floor-style modulo: a negative input wraps into [0, 1), so -0.25 gives fmod -0.25 plus 1, which
// is 0.75.
double py_mod1(double v) {
  double r = std::fmod(v, 1.0);
  if (r < 0) r += 1.0;
  return r;
}

// Evaluates one channel of the HLS model from a hue in turns: it rises from m1 to m2 over the
// first sixth, holds m2 until one half, falls back by two thirds, then stays at m1.
double hls_value(double m1, double m2, double hue) {
  hue = py_mod1(hue);
  if (hue < 1.0 / 6.0) return m1 + (m2 - m1) * hue * 6.0;
  if (hue < 0.5) return m2;
  if (hue < 2.0 / 3.0) return m1 + (m2 - m1) * (2.0 / 3.0 - hue) * 6.0;
  return m1;
}

// Component of a 0..1 colour model as an 8-bit value: round half up, then truncate toward
// zero, then clip (the order the host's conversion uses).
uint8_t unit_to_8(double v) { return clip8(std::trunc(v * 255 + 0.5)); }

// Takes hue, lightness and saturation, all as fractions, with zero saturation giving grey. For
// hsl(0,100%,50%): m2 = 0.5 * 2 = 1 and m1 = 0, red at hue 1/3 gets m2 = 255, green at hue 0 gets
// 0, and blue wraps to about 2/3 and gets m1 = 0.
Rgba from_hls(double h, double l, double s) {
  if (s == 0.0) return {unit_to_8(l), unit_to_8(l), unit_to_8(l), 255};
  double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - (l * s);
  double m1 = 2.0 * l - m2;
  return {unit_to_8(hls_value(m1, m2, h + 1.0 / 3.0)), unit_to_8(hls_value(m1, m2, h)),
          unit_to_8(hls_value(m1, m2, h - 1.0 / 3.0)), 255};
}

// Cast truncation gives the sector i, and f is the position within it. The double modulo in the
// switch maps a negative i such as -1 to sector 5. For hsv(180,100%,100%): h * 6 = 3, f = 0, p = 0
// and q = 1, so case 3 yields (0, 255, 255).
Rgba from_hsv(double h, double s, double v) {
  if (s == 0.0) return {unit_to_8(v), unit_to_8(v), unit_to_8(v), 255};
  auto i = static_cast<int64_t>(h * 6.0);
  double f = (h * 6.0) - static_cast<double>(i);
  double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
  double r, g, b;
  switch (((i % 6) + 6) % 6) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  return {unit_to_8(r), unit_to_8(g), unit_to_8(b), 255};
}

}  // namespace

// Input over 100 bytes is rejected before any other work.
Rgba parse_color(std::string_view notation) {
  if (notation.size() > 100) throw ValueError("color specifier is too long");
  const std::string lower = ascii_lower(notation);

  // The comparator orders entries whose name sorts before key, which matches std::lower_bound only
  // while kNames stays sorted by name.
  auto named = std::lower_bound(
      std::begin(kNames), std::end(kNames), lower,
      [](const NamedColor& n, const std::string& key) { return key.compare(n.name) > 0; });
  // Keywords must match the whole lowercased text, so a keyword followed by a newline is not found
  // here.
  if (named != std::end(kNames) && lower == named->name) return {named->r, named->g, named->b, 255};

  // The notations below may be followed by one line break, as the host's patterns allow.
  std::string_view s = lower;
  // Only one trailing newline is dropped, and only for the notations after the keywords.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);

  // Hex with a length other than 3, 4, 6 or 8, or with a non-hex digit, falls through to the
  // functional forms; those fail on "#", so it ends in unknown.
  if (!s.empty() && s[0] == '#') {
    std::string_view hex = s.substr(1);
    bool ok = hex.size() == 3 || hex.size() == 4 || hex.size() == 6 || hex.size() == 8;
    for (char c : hex) ok = ok && hexval(c) >= 0;
    if (ok) {
      Rgba out{0, 0, 0, 255};
      // Short forms repeat each digit: "f" * 17 = 255 and "8" * 17 = 136. Three- and six-digit
      // forms keep the alpha of 255.
      if (hex.size() <= 4) {
        for (size_t i = 0; i < hex.size(); ++i) out[i] = static_cast<uint8_t>(hexval(hex[i]) * 17);
      } else {
        for (size_t i = 0; i < hex.size() / 2; ++i)
          out[i] = static_cast<uint8_t>(hexval(hex[2 * i]) * 16 + hexval(hex[2 * i + 1]));
      }
      return out;
    }
  }

  // Integer forms read digits only, so signs and decimals make them fail.
  auto read_int = [](Scanner& sc) { return sc.integer(); };
  auto read_real = [](Scanner& sc) { return sc.real(); };
  // The plain form must come first: on "rgb(10%,...)" it fails at "%", and the percent form below
  // then matches.
  if (auto v = functional<int64_t>(s, "rgb", 3, {false, false, false, false}, read_int))
    return {clip8((*v)[0]), clip8((*v)[1]), clip8((*v)[2]), 255};
  // Rounds half up: 50% gives 50 * 255 = 12750, divided by 100 is 127.5, plus 0.5 truncates to
  // 128. Values over 100% clip to 255.
  if (auto v = functional<int64_t>(s, "rgb", 3, {true, true, true, false}, read_int)) {
    Rgba out{0, 0, 0, 255};
    for (int i = 0; i < 3; ++i)
      out[i] = clip8(static_cast<int64_t>(static_cast<double>((*v)[i] * 255) / 100.0 + 0.5));
    return out;
  }
  // The text's order is hue, saturation, lightness, while from_hls takes hue, lightness,
  // saturation, hence the swapped indices.
  if (auto v = functional<double>(s, "hsl", 3, {false, true, true, false}, read_real))
    return from_hls((*v)[0] / 360.0, (*v)[2] / 100.0, (*v)[1] / 100.0);
  // hsb and hsv are the same notation: a hue in degrees, then saturation and value in percent.
  for (std::string_view name : {"hsb", "hsv"})
    if (auto v = functional<double>(s, name, 3, {false, true, true, false}, read_real))
      return from_hsv((*v)[0] / 360.0, (*v)[1] / 100.0, (*v)[2] / 100.0);
  // The fourth integer is the alpha, clipped like the others.
  if (auto v = functional<int64_t>(s, "rgba", 4, {false, false, false, false}, read_int))
    return {clip8((*v)[0]), clip8((*v)[1]), clip8((*v)[2]), clip8((*v)[3])};

  // The error shows the text as given, before lowercasing or newline removal.
  unknown(notation);
}

}  // namespace img_util::imaging
