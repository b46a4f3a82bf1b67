// The configuration checked before a run touches anything: a mistyped key, a value out of its
// range, an extension that can never match or an unreadable folder is reported once, naming
// the key, instead of failing every file or quietly doing nothing. All problems are reported
// together, so one edit fixes them all.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "img_util/config.hpp"
#include "img_util/facade/run_paths.hpp"
#include "img_util/value.hpp"
#include "support/ascii.hpp"

namespace img_util {

namespace {

// Decides a value's kind against a rule's accept bits. Integers and floats pass for number keys
// and for switch keys. A boolean passes any switch key, but only false passes a key with
// kAcceptFalse. So `true` for "outpath" fails and `false` passes. A list passes only when text
// lists are accepted and every item is text, so an empty list passes here. Dicts and any other
// kind fail.
bool accepts(unsigned accept, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text: return accept & kAcceptText;
    case Value::Kind::Int:
    case Value::Kind::Float: return accept & (kAcceptNumber | kAcceptSwitch);
    case Value::Kind::Bool:
      return (accept & kAcceptSwitch) || (!v.as_bool() && (accept & kAcceptFalse));
    case Value::Kind::None: return accept & kAcceptNull;
    case Value::Kind::List:
      if (!(accept & kAcceptTextList)) return false;
      for (const Value& item : v.as_list())
        if (!item.is_text()) return false;
      return true;
    default: return false;
  }
}

// Edits (insert, delete, replace, swap of neighbours) that turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i characters of `a` and the first j of `b`; the
  // table takes (|a|+1)×(|b|+1) entries.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Swapping two neighbours counts as one edit rather than two: "exst" against "exts" gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Gathers every problem of one configuration into problems_ in a single pass. It only reads cfg_.
class Checker {
 public:
  Checker(const Value& cfg, const CheckOptions& opts) : cfg_(cfg), opts_(opts) {}

  // Callable only on a temporary. The order matters: kinds() fills bad_kind_ before any value
  // check, and paths() adds keys holding NUL bytes before readable_files() would open them.
  ConfigProblems run() && {
    kinds();
    unknown_keys();
    if (cfg_.contains("result")) result();
    required_keys();
    ranges();
    extensions();
    time_rule();
    paths();
    readable_files();
    combinations();
    return std::move(problems_);
  }

 private:
  // Errors name the key through py_repr, e.g. "config key 'quality' must be …".
  void error(const std::string& key, const std::string& what) {
    problems_.errors.push_back("config key " + py_repr(std::string_view(key)) + " " + what);
  }
  // Warnings are kept apart from errors and get no key prefix.
  void warn(const std::string& text) { problems_.warnings.push_back(text); }

  // A key of a kind the run would trip over stops the checks of its value further down.
  const Value* usable(const char* key) const {
    // Null both when the key is absent and when an earlier check marked its value unusable, so one
    // bad value yields a single error.
    const Value* v = cfg_.as_dict().find(key);
    return v && !bad_kind_.count(key) ? v : nullptr;
  }
  // The value as a number when it is one (not a switch, not unset).
  const Value* number(const char* key) const {
    // Booleans are excluded, so a `true` is never taken as the number 1.
    const Value* v = usable(key);
    return v && (v->is_int() || v->is_float()) ? v : nullptr;
  }

  void kinds() {
    for (const ConfigKey& rule : config_keys()) {
      const std::string key(rule.name);
      const Value* v = cfg_.as_dict().find(key);
      // Rules with accept 0 ("result", "zfile") have no kind check here: "result" gets its own
      // check, and "zfile" is handled just below.
      if (!v || rule.accept == 0 || accepts(rule.accept, *v)) continue;
      error(key, "must be " + std::string(rule.expected) + ", got " + v->type_name());
      bad_kind_.insert(key);
    }
    if (cfg_.get("zfile").truthy()) error("zfile", "is set by the run itself and must be absent");
  }

  // Every key gets the nearest table name by edit distance, and distance 0 means the key is known.
  // With ties, the earlier table entry wins because the comparison is strict.
  void unknown_keys() {
    for (const auto& [key, value] : cfg_.as_dict().items()) {
      const ConfigKey* nearest = nullptr;
      size_t best = SIZE_MAX;
      for (const ConfigKey& rule : config_keys()) {
        const size_t d = edit_distance(key, rule.name);
        if (d < best) best = d, nearest = &rule;
      }
      if (best == 0) continue;
      std::string text = "unknown key " + py_repr(std::string_view(key));
      // A suggestion is offered only for close misses: "qualty" (6 characters) is 1 edit from
      // "quality", within max(1, 6/3) = 2, so it is suggested.
      if (best <= std::max<size_t>(1, key.size() / 3))
        text += " (did you mean " + py_repr(nearest->name) + "?)";
      problems_.errors.push_back(text);
    }
  }

  // Checks a supplied "result" object for the three counters and a "files" list. The list's items
  // are not checked.
  void result() {
    const Value& result = cfg_.at("result");
    if (!result.is_dict()) return error("result", "must be an object, got " + result.type_name());
    for (const char* key : {"ctime", "compresscount", "maskcount"}) {
      const Value* v = result.as_dict().find(key);
      if (!v) {
        error(std::string("result.") + key, "is missing");
        continue;
      }
      // "ctime" alone may also be a non-empty all-digit text, such as "12345"; an empty text or
      // one with a sign fails.
      const bool digits_text = v->is_text() && !v->as_text().empty() &&
                               v->as_text().find_first_not_of("0123456789") == std::string::npos;
      if (!(v->is_int() || v->is_float()) && !(digits_text && std::string(key) == "ctime"))
        error(std::string("result.") + key, "must be a number, got " + v->type_name());
    }
    const Value* files = result.as_dict().find("files");
    if (!files)
      error("result.files", "is missing");
    else if (!files->is_list())
      error("result.files", "must be a list, got " + files->type_name());
  }

  // Only presence is tested, so a key set to null counts as given.
  void require(const char* key, const std::string& why) {
    if (!cfg_.contains(key)) error(key, "is missing (" + why + ")");
  }

  void required_keys() {
    for (const char* key : {"folder", "maskmode", "exts", "utimemode", "utime"})
      require(key, "every run reads it");
    // A text "exts" without "*.*", such as "jpg|png", hands file selection to "_exts", which must
    // then be there.
    const Value* exts = usable("exts");
    if (exts && exts->is_text() && exts->as_text().find("*.*") == std::string::npos)
      require("_exts", "'exts' is a text without \"*.*\"");

    const Value* mode = usable("maskmode");
    // A maskmode that failed its kind check gets no mode rules and no further error.
    if (!mode) return;
    if (num_eq(*mode, 2)) {
      require("masktext", "maskmode 2 stamps this text");
      require("fontttf", "maskmode 2 draws with this font");
    } else if (num_eq(*mode, 3)) {
      require("maskimgPath", "maskmode 3 stamps this picture");
    } else if (!num_eq(*mode, 1)) {
      error("maskmode", "must be 1, 2 or 3, got " + py_repr(*mode));
    }
    if (lossy_gif_pass())
      for (const char* key : {"gif_qty", "gif_color", "gif_loss"})
        require(key, "the lossy GIF pass reads it");
  }

  // The lossy GIF pass runs only in compression mode 1 with "isgifsicle" truthy; the gif_* keys
  // are required and range-checked only then.
  bool lossy_gif_pass() const {
    const Value* mode = usable("maskmode");
    return mode && num_eq(*mode, 1) && cfg_.get("isgifsicle").truthy();
  }

  // `key`, when a number, within [low, high]; 0 stays allowed where it means "not set".
  void within(const char* key, double low, double high, const std::string& range,
              bool zero_unsets = true) {
    const Value* v = number(key);
    if (!v) return;
    const double x = v->as_number();
    // With zero_unsets, 0 stays accepted even below `low`, e.g. quality 0.
    if (zero_unsets && x == 0) return;
    // Written as a negated range test, so NaN is also reported: quality 150 and NaN both fail.
    if (!(x >= low && x <= high)) error(key, "must be " + range + ", got " + py_repr(*v));
  }

  void ranges() {
    // Stands for "no upper bound".
    constexpr double kHuge = 1e300;
    within("quality", 1, 100, "from 1 to 100 (0 or empty: not set)");
    // The lower bound 1e-300 makes any positive size pass and any negative one fail, while 0 means
    // no target.
    within("ctrsize", 1e-300, kHuge, "above 0 KiB (0 or empty: no target)");
    // No image is wider or taller than 65,535 pixels (the largest that JPEG, WebP and GIF can
    // hold); a size beyond it is a typing slip, and one beyond what an int holds is no size.
    constexpr double kPixels = 65535;
    // A size above 65535 gets the pixel message; anything else goes through the range test, so 0.5
    // fails and 0 stays unset.
    for (const char* key : {"yswidth", "ysheight", "fontsize"})
      if (const Value* v = number(key); v && v->as_number() > kPixels)
        error(key, "must be at most 65535 pixels (larger than any image), got " + py_repr(*v));
      else
        within(key, 1, kHuge, "at least 1 pixel (0 or empty: not set)");
    within("minsize", 0, kHuge, "0 or more", false);
    if (const Value* v = number("minwidth"); v && v->as_number() > kPixels)
      error("minwidth", "must be at most 65535 pixels (no image is wider), got " + py_repr(*v));
    else
      within("minwidth", 0, kHuge, "0 or more", false);
    for (const char* key : {"marginx", "marginy"})
      within(key, -kPixels, kPixels, "from -65535 to 65535 pixels", false);
    within("maskopacity", 0, 100, "a percentage from 0 to 100", false);
    within("maskscale", 0, kHuge, "0 or more", false);
    within("utimemode", 0, 2, "0, 1 or 2", false);
    // Between 0 and 2 but not whole (outside, the range said so already).
    if (const Value* v = number("utimemode"); v && v->as_number() >= 0 && v->as_number() <= 2 &&
                                              v->as_number() != std::trunc(v->as_number()))
      error("utimemode", "must be 0, 1 or 2, got " + py_repr(*v));
    if (const Value* pos = usable("markpos")) {
      static const std::vector<std::string> kPositions = {"",        "rightbottom", "leftbottom",
                                                          "lefttop", "righttop",    "center"};
      // kinds() has made sure markpos is text, and the empty text is accepted as unset.
      if (std::find(kPositions.begin(), kPositions.end(), pos->as_text()) == kPositions.end())
        error("markpos",
              "must be rightbottom, leftbottom, lefttop, righttop or center, got " + py_repr(*pos));
    }
    if (!lossy_gif_pass()) return;
    if (const Value* qty = usable("gif_qty")) {
      // A numeric gif_qty is compared through its repr, so 3 becomes "3" and fails; only the texts
      // "O1", "O2" and "O3" pass.
      const std::string text = qty->is_text() ? qty->as_text() : py_repr(*qty);
      if (text != "O1" && text != "O2" && text != "O3")
        error("gif_qty",
              "must be \"O1\", \"O2\" or \"O3\" (gifsicle's -O levels), got " + py_repr(*qty));
    }
    // Only a whole-number integer passes: 8.0 is a float and fails, as does 9.
    if (const Value* color = number("gif_color");
        color && !(color->is_int() && color->as_int() >= 1 && color->as_int() <= 8))
      error("gif_color",
            "must be a whole number from 1 to 8 (2 to 256 colours), got " + py_repr(*color));
    // A gif_loss given as text is not a number and gets no range check.
    if (const Value* loss = number("gif_loss"); loss && loss->as_number() < 0)
      error("gif_loss", "must be 0 or more, got " + py_repr(*loss));
  }

  // Extensions are compared with the file's lower-cased extension, dot included.
  void extensions() {
    const Value* exts = usable("exts");
    // Only the list form is checked entry by entry; the text form is covered through "_exts".
    if (!exts || !exts->is_list()) return;
    if (exts->as_list().empty()) error("exts", "is an empty list: no file would be selected");
    for (const Value& item : exts->as_list()) {
      const std::string& e = item.as_text();
      const std::string lower = ascii_lower(e);
      // The index of the first non-dot character decides the message. "jpg" gives 0 and "..jpg"
      // gives 2, and both are told to write ".jpg". "." and "" give npos. ".JPG" passes the dot
      // test but differs from its lower case.
      const size_t name = e.find_first_not_of('.');
      if (name == std::string::npos)
        error("exts", "entry " + py_repr(item) + " can never match: it names no extension");
      else if (name != 1)
        error("exts", "entry " + py_repr(item) + " can never match: write it with one dot, as " +
                          py_repr(std::string_view("." + e.substr(name))));
      else if (lower != e)
        error("exts", "entry " + py_repr(item) + " can never match: extensions are compared in " +
                          "lower case (" + py_repr(std::string_view(lower)) + ")");
    }
  }

  // The rule compares the file's UTC modification time as "YYYY-MM-DD HH:MM:SS" text.
  void time_rule() {
    const Value* mode = number("utimemode");
    const Value* utime = usable("utime");
    // The time is read only when the rule is on (a nonzero number) and "utime" is non-empty.
    if (!mode || mode->as_number() == 0 || !utime || !utime->truthy()) return;
    const std::string& t = utime->as_text();
    // Each 'd' must be a digit and every other character must match exactly. Only the shape is
    // compared, not whether the digits form a real time.
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    bool ok = t.size() == kShape.size();
    for (size_t i = 0; ok && i < t.size(); ++i)
      ok = kShape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kShape[i];
    if (!ok)
      error("utime", "must be a UTC time written \"YYYY-MM-DD HH:MM:SS\", got " + py_repr(*utime));
  }

  // Paths the system can take: no NUL byte (the system would read the path only up to it, and
  // so act on another file); and a folder that is not the whole system or one of its top
  // folders, unless asked for.
  void paths() {
    for (const char* key : {"folder", "outpath", "tmpPath", "fontttf", "maskimgPath"}) {
      const Value* v = usable(key);
      // Marking the key unusable keeps readable_files() from opening the shortened path.
      if (v && v->is_text() && v->as_text().find('\0') != std::string::npos) {
        error(key, "holds a NUL byte, which no path can hold");
        bad_kind_.insert(key);
      }
    }
    const Value* folder = usable("folder");
    // The folder is made absolute before the system-root test, and the --allow-root-folder option
    // skips that test.
    if (folder && folder->is_text() && !opts_.allow_root_folder &&
        is_system_root(absolute_path(folder->as_text())))
      error("folder",
            py_repr(*folder) +
                (absolute_path(folder->as_text()) == "/" ? " is the root of the file system"
                                                         : " is a system folder") +
                ": the run would rewrite every image below it; pass " +
                "--allow-root-folder if that is meant");
    // The scratch folder's problem text arrives complete and is stored without the key prefix.
    if (const auto problem = scratch_folder_problem(cfg_)) problems_.errors.push_back(*problem);
  }

  void readable(const char* key, bool folder) {
    const Value* v = usable(key);
    if (!v || !v->is_text()) return;
    const std::string& path = v->as_text();
    if (folder) {
      // Folders are probed with opendir and files with a read-only open; each handle is closed at
      // once, and nothing is read.
      DIR* d = ::opendir(path.c_str());
      if (d) {
        ::closedir(d);
        return;
      }
    } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::close(fd);
      return;
    }
    // Reached only after the probe failed, so errno holds that call's cause.
    error(key, py_repr(*v) + " cannot be read: " + std::strerror(errno));
  }

  // Font and picture are probed only in the modes that draw with them.
  void readable_files() {
    readable("folder", true);
    const Value* mode = usable("maskmode");
    if (mode && num_eq(*mode, 2)) readable("fontttf", false);
    if (mode && num_eq(*mode, 3)) readable("maskimgPath", false);
  }

  // Settings that are valid but do nothing together: said, and the run goes on.
  void combinations() {
    const Value* ctrsize = number("ctrsize");
    const Value* quality = number("quality");
    // A warning, not an error. With ctrsize 200 and quality 100 or no quality it fires; with
    // quality 80 it does not.
    if (ctrsize && ctrsize->as_number() > 0 && (!quality || quality->as_number() >= 100))
      warn(
          "'ctrsize' has no effect without a 'quality' below 100 (the size target lowers the "
          "quality step by step from there)");
    const Value* folder = usable("folder");
    const Value* outpath = usable("outpath");
    if (folder && outpath && outpath->truthy()) {
      namespace fs = std::filesystem;
      std::error_code ec;
      // Both paths end in "/", so "/a/bc" is not taken as lying inside "/a/b".
      const std::string f = fs::weakly_canonical(folder->as_text(), ec).string() + "/";
      const std::string o = fs::weakly_canonical(outpath->as_text(), ec).string() + "/";
      if (!ec && o.compare(0, f.size(), f) == 0)
        warn("'outpath' " + py_repr(*outpath) + " lies inside 'folder'; the run does not " +
             "enter it");
    }
  }

  // Borrowed, so the configuration must outlive the Checker.
  const Value& cfg_;
  const CheckOptions opts_;
  ConfigProblems problems_;
  // Keys whose value failed its kind or NUL check; usable() hides them from every later check.
  std::set<std::string> bad_kind_;
};

}  // namespace

// Problems are returned as errors and warnings, never thrown.
ConfigProblems check_config(const Value& cfg, const CheckOptions& opts) {
  return Checker(cfg, opts).run();
}

}  // namespace img_util
