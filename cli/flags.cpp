// The flag commands: `img_util compress DIR ...` and `img_util watermark DIR ...` build the
// configuration a JSON file would hold and run it like `run`, so the common jobs need no JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "img_util/value.hpp"

namespace img_util::cli {
namespace {

const char* const kCompressHelp =
    "usage: img_util compress DIR [-o OUTDIR] [--max-width N] [--max-height N] [--quality N]\n"
    "                         [--target SIZE] [-r] [--ext .jpg,.png] [--backup]\n"
    "                         [common options]\n"
    "\n"
    "Downscales the images of DIR into the box and re-encodes them, lowering the quality step by\n"
    "step towards SIZE (\"200K\", \"1.5M\", or KiB). Without -o the files are replaced in place.\n";

const char* const kWatermarkHelp =
    "usage: img_util watermark DIR (--text T --font FILE | --logo FILE) [options]\n"
    "\n"
    "Stamps a tiled diagonal text, or a logo in a corner, on the images of DIR; with a size\n"
    "(--max-width, --max-height, --quality, --target) it compresses them first.\n";

const char* const kFlagsFooter =
    "\n"
    "DIR, OUTDIR and the plugin directory are made absolute from the working directory. A DIR\n"
    "that starts with - goes after --.\n"
    "\n"
    "exit status: 0 done, every file fine; 1 the run stopped on an error; 2 usage or\n"
    "configuration error, or a run log that cannot be written (nothing touched); 3 some\n"
    "files or folders failed; 130 interrupted\n";

// Parses the entire text as a number or throws Usage naming `flag`. std::stod throws on text with
// no leading number, and the catch turns that into used = 0. A partial parse such as "12x" stops
// at used = 2 of 3 characters, so it is refused too.
double whole_or_fraction(const std::string& flag, const std::string& text) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw Usage{flag + " takes a number, got '" + text + "'"};
  return v;
}

// Stores a whole value as an integer and anything else as a float, so --quality 80 is kept as 80
// and not 80.0, while --scale 0.5 stays 0.5.
Value number(double v) {
  return v == static_cast<double>(static_cast<int64_t>(v)) ? Value(static_cast<int64_t>(v))
                                                           : Value(v);
}

// "200K", "1.5M", "300" (KiB) in KiB.
Value size_in_kib(const std::string& text) {
  // A trailing K or k keeps the scale at 1, and M or m multiplies by 1024. "1.5M" becomes digits
  // "1.5" and yields 1.5 × 1024 = 1536, an integer. A bare "300" yields 300. A lone "K" leaves
  // empty digits, which whole_or_fraction refuses.
  std::string digits = text;
  double scale = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k'))
    digits.pop_back();
  else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm'))
    digits.pop_back(), scale = 1024;
  return number(whole_or_fraction("--target", digits) * scale);
}

// Splits on commas and puts a dot before each piece that lacks one, so "jpg,.png" gives [".jpg",
// ".png"]. Empty pieces are kept as empty strings. The `<=` bound lets a trailing comma in "jpg,"
// add a final "". An empty text gives [""].
Value extension_list(const std::string& text) {
  List out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    std::string ext =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!ext.empty() && ext[0] != '.') ext = "." + ext;
    out.push_back(Value(ext));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Value(std::move(out));
}

// right-bottom -> rightbottom, as the configuration spells it.
std::string position(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '-' && c != '_') out += c;
  return out;
}

// Holds what the flags set: `cfg` collects configuration keys and `opts` collects run options.
// `help` and `print_config` make cmd_flags return before anything runs.
struct Parsed {
  Value cfg = Value::dict();
  RunOptions opts;
  bool print_config = false;
  bool help = false;
};

// One option of the run's options or the configuration.
void apply(const Option& o, const std::string& v, Parsed& p) {
  // Maps each option to one configuration key, in the order given, so a repeated option keeps its
  // last value. Names not matched here go to apply_run_option.
  const std::string_view name = o.name;
  Value& cfg = p.cfg;
  if (name == "--help")
    p.help = true;
  else if (name == "--recursive")
    cfg.set("subfold", true);
  else if (name == "--backup")
    cfg.set("isbackup", true);
  else if (name == "--keep-going")
    cfg.set("jumperr", true);
  else if (name == "--print-config")
    p.print_config = true;
  else if (name == "--output")
    cfg.set("outpath", v);
  else if (name == "--max-width")
    cfg.set("yswidth", number(whole_or_fraction("--max-width", v)));
  else if (name == "--max-height")
    cfg.set("ysheight", number(whole_or_fraction("--max-height", v)));
  else if (name == "--quality")
    cfg.set("quality", number(whole_or_fraction("--quality", v)));
  else if (name == "--target")
    cfg.set("ctrsize", size_in_kib(v));
  else if (name == "--ext")
    cfg.set("exts", extension_list(v));
  else if (name == "--text")
    cfg.set("masktext", v);
  else if (name == "--font")
    cfg.set("fontttf", v);
  else if (name == "--size")
    cfg.set("fontsize", number(whole_or_fraction("--size", v)));
  else if (name == "--color")
    cfg.set("rgba", v);
  else if (name == "--logo")
    cfg.set("maskimgPath", v);
  else if (name == "--position")
    cfg.set("markpos", position(v));
  else if (name == "--scale")
    cfg.set("maskscale", number(whole_or_fraction("--scale", v)));
  else if (name == "--opacity")
    cfg.set("maskopacity", number(whole_or_fraction("--opacity", v)));
  else if (name == "--margin") {
    // "5,8" sets marginx 5 and marginy 8. Without a comma, substr(0, npos) is the whole text and
    // the y branch also takes `v`, so "5" sets both to 5.
    const size_t comma = v.find(',');
    cfg.set("marginx", number(whole_or_fraction("--margin", v.substr(0, comma))));
    cfg.set("marginy", number(whole_or_fraction(
                           "--margin", comma == std::string::npos ? v : v.substr(comma + 1))));
  } else {
    apply_run_option(o, v, p.opts);
  }
}

// The keys every run reads, where the flags left them unset.
void fill_defaults(const std::string& command, Value& cfg) {
  // Fills only keys the flags left unset, so an explicit flag always wins over these defaults.
  auto set_default = [&cfg](const char* key, Value v) {
    if (!cfg.contains(key)) cfg.set(key, std::move(v));
  };
  set_default("exts", extension_list(".jpg,.jpeg,.png,.gif,.webp"));
  set_default("utimemode", 0);
  set_default("utime", "");
  set_default("isaprotect", true);  // a file compressed once is not compressed again
  set_default("isprotect", true);   // nor watermarked twice
  // A size target with no --quality starts the loop at 85. Without --target, quality stays unset.
  if (cfg.contains("ctrsize")) set_default("quality", 85);
  // compress forces mode 1 and skips the watermark checks and the iscompress decision below.
  if (command == "compress") {
    cfg.set("maskmode", 1);
    return;
  }
  // Runs after every option has been applied, so the text-or-logo checks see the full set. A logo
  // gives mode 3, a text gives mode 2.
  const bool logo = cfg.contains("maskimgPath");
  if (logo && cfg.contains("masktext")) throw Usage{"watermark takes --text or --logo, not both"};
  if (!logo && !cfg.contains("masktext"))
    throw Usage{"watermark needs --text (with --font) or --logo"};
  cfg.set("maskmode", logo ? 3 : 2);
  if (logo) {
    set_default("markpos", "rightbottom");
    set_default("marginx", 10);
    set_default("marginy", 10);
  }
  // Compression before stamping only where a size was asked for.
  cfg.set("iscompress", cfg.contains("yswidth") || cfg.contains("ysheight") ||
                            cfg.contains("quality") || cfg.contains("ctrsize"));
}

// --help returns before the operand check, so "compress --help" needs no DIR. Otherwise exactly
// one operand is required; it becomes "folder" before the defaults are filled.
Parsed parse(const std::string& command, const std::vector<std::string>& args) {
  Parsed p;
  const ParsedArgs parsed = parse_args(command == "compress" ? kCmdCompress : kCmdWatermark, args);
  for (const auto& [option, value] : parsed.given) apply(*option, value, p);
  if (p.help) return p;
  if (parsed.operands.size() != 1) throw Usage{command + " takes one folder, DIR"};
  p.cfg.set("folder", parsed.operands[0]);
  fill_defaults(command, p.cfg);
  return p;
}

}  // namespace

// --print-config prints the configuration after fill_defaults, so it shows every key a run would
// read, without touching anything. For a real run, apply_run_options must come before run_config,
// because it sets the plugin directory, scratch folder, jobs and memory budget that the run uses.
int cmd_flags(const std::string& command, const std::vector<std::string>& args) {
  Parsed p = parse(command, args);
  if (p.help) {
    std::fputs(command == "compress" ? kCompressHelp : kWatermarkHelp, stdout);
    std::fputs(options_help(command == "compress" ? kCmdCompress : kCmdWatermark).c_str(), stdout);
    std::fputs(kFlagsFooter, stdout);
    return kOk;
  }
  if (p.print_config) {
    std::printf("%s\n", to_json(p.cfg).c_str());
    return kOk;
  }
  apply_run_options(p.opts);
  return run_config(std::move(p.cfg), p.opts);
}

}  // namespace img_util::cli
