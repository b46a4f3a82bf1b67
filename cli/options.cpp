// The options of every command in one table: the parser of each command, its --help and the
// checks on the manual page and the completion (which must know every option --help lists) all
// come from it.
#include <algorithm>
#include <string>
#include <vector>

#include "cli.hpp"

namespace img_util::cli {
namespace {

// Bit mask of the commands that build a configuration from flags; an entry whose commands field
// shares a bit with the parsed command is accepted and listed in that command's help.
constexpr unsigned kFlagCommands = kCmdCompress | kCmdWatermark;
// Adds run to the flag commands, for the entries that govern how a run behaves rather than what
// the configuration holds.
constexpr unsigned kRunning = kFlagCommands | kCmdRun;

// Help lines are cut at "\n"; continuation lines are indented under the first.
constexpr Option kOptions[] = {
    // compress and watermark: what the configuration holds
    {"--output", 'o', Takes::Value, "OUTDIR", kFlagCommands, "options",
     "write into a mirrored tree below OUTDIR instead of in place"},
    {"--max-width", 0, Takes::Value, "N", kFlagCommands, "options", "largest width in pixels"},
    {"--max-height", 0, Takes::Value, "N", kFlagCommands, "options", "largest height in pixels"},
    {"--quality", 0, Takes::Value, "N", kFlagCommands, "options",
     "starting encoder quality, 1-100 (default 85 with --target)"},
    {"--target", 0, Takes::Value, "SIZE", kFlagCommands, "options", "size to reach per file"},
    {"--recursive", 'r', Takes::Nothing, "", kFlagCommands, "options",
     "the whole tree below DIR (default: its top level)"},
    {"--ext", 0, Takes::Value, "LIST", kFlagCommands, "options",
     "extensions to take (default .jpg,.jpeg,.png,.gif,.webp)"},
    {"--backup", 0, Takes::Nothing, "", kFlagCommands, "options",
     "keep the originals in a zip archive in the plugin directory"},
    {"--keep-going", 0, Takes::Nothing, "", kFlagCommands, "options",
     "go on after a file fails (exit status 3 then)"},
    {"--text", 0, Takes::Value, "T", kCmdWatermark, "text",
     "the text (any script; shaped right to left where it reads so)"},
    {"--font", 0, Takes::Value, "FILE", kCmdWatermark, "text", "TrueType or OpenType font"},
    {"--size", 0, Takes::Value, "N", kCmdWatermark, "text", "font size in pixels (default 36)"},
    {"--color", 0, Takes::Value, "#RRGGBBAA", kCmdWatermark, "text",
     "colour and opacity (default #00000080)"},
    {"--logo", 0, Takes::Value, "FILE", kCmdWatermark, "logo",
     "the picture (PNG with transparency works best)"},
    {"--position", 0, Takes::Value, "P", kCmdWatermark, "logo",
     "right-bottom (default), left-bottom, left-top, right-top,\ncenter"},
    {"--scale", 0, Takes::Value, "N", kCmdWatermark, "logo",
     "image-to-logo size ratio (default: the logo keeps its size)"},
    {"--opacity", 0, Takes::Value, "N", kCmdWatermark, "logo",
     "percent, 1-98 (default: as the logo is)"},
    {"--margin", 0, Takes::Value, "X,Y", kCmdWatermark, "logo",
     "distance from the edges in pixels (default 10,10)"},

    // how a run goes: compress, watermark and run
    {"--plugin-dir", 0, Takes::Value, "DIR", kRunning | kCmdLog, "common options",
     "plugin directory holding backups/, temp/, the run log and\ngifsicle (default: "
     "$IMG_UTIL_PLUGIN_DIR, else\n/srv/panel/plugin/quorvane); its temp/ also takes the trial\n"
     "files when the configuration has no tmpPath"},
    {"--dry-run", 'n', Takes::Nothing, "", kRunning, "common options",
     "walk, check and work every file out as the run would, and\nsay per file what it would do "
     "and why; touch nothing (no\nbackup, scratch or output file, lock, run-log row or report)"},
    {"--keep-mtime", 0, Takes::Nothing, "", kRunning, "common options",
     "written files keep their source's modification time"},
    {"--jobs", 'j', Takes::Value, "N", kRunning, "common options",
     "files worked on at once (default: one per CPU); whatever N,\nevery output, archive, line "
     "and counter is the same as with\n--jobs 1"},
    {"--max-memory", 0, Takes::Value, "SIZE", kRunning, "common options",
     "the most one file's decoding may hold at once (\"512M\",\n\"1G\"; default 256M); a file "
     "that needs more fails, naming\nthe size"},
    {"--report", 0, Takes::Value, "OUT.json", kRunning, "common options",
     "write the finished configuration, counters included, to\nOUT.json (also after a failed "
     "run)"},
    {"--no-log", 0, Takes::Nothing, "", kRunning, "common options",
     "do not add the run to the run log"},
    {"--debug", 0, Takes::Nothing, "", kRunning, "common options",
     "print a progress line for every processed file"},
    {"--verbose", 'v', Takes::Nothing, "", kRunning, "common options",
     "a line per file: written (bytes before and after, quality),\nunchanged or skipped, and "
     "why"},
    {"--quiet", 'q', Takes::Nothing, "", kRunning, "common options",
     "no live line and no summary: only what went wrong"},
    {"--json", 0, Takes::Value, "FILE", kRunning, "common options",
     "one JSON object per event (each file, then a summary) to\nFILE, or to standard error "
     "with -"},
    {"--print-config", 0, Takes::Nothing, "", kFlagCommands, "common options",
     "print the JSON configuration these flags make, and run\nnothing"},
    {"--allow-root-folder", 0, Takes::Nothing, "", kRunning, "common options",
     "take \"/\" or a system folder (/usr, /var, /home, ...) as the\nfolder, which is refused "
     "otherwise"},

    // restore
    {"--only", 0, Takes::Values, "PATH...", kCmdRestore, "options",
     "restore only these files, and the files below these\nfolders, named as they were backed "
     "up or as they would be\nrestored (a relative PATH from here, or as an archive of a\n"
     "relative folder names it); every argument up to the next\noption; may be given again"},
    {"--to", 0, Takes::Value, "DIR", kCmdRestore, "options",
     "restore below DIR instead of /: /srv/www/a.jpg goes to\nDIR/srv/www/a.jpg"},
    {"--dry-run", 'n', Takes::Nothing, "", kCmdRestore, "options",
     "read the archives through and say what would be restored;\ntouch nothing"},

    {"--help", 'h', Takes::Nothing, "", kRunning | kCmdLog | kCmdRestore, "", "show this help"},
};

// Linear scan in table order that returns the first entry whose mask shares a bit with command and
// whose long name matches exactly. An option listed twice, as --dry-run is, therefore resolves to
// whichever of its entries comes first for that command.
const Option* find_long(unsigned command, std::string_view name) {
  for (const Option& o : kOptions)
    if ((o.commands & command) && o.name == name) return &o;
  return nullptr;
}

// Same first-match scan on the one-letter name, so -n finds the same entry --dry-run would for a
// given command.
const Option* find_short(unsigned command, char c) {
  for (const Option& o : kOptions)
    if ((o.commands & command) && o.short_name == c) return &o;
  return nullptr;
}

// A lone "-" and the empty string are operands, and "--" counts as an option here so parse_args
// can catch it. A negative number such as "-5" also counts as an option.
bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// "--jobs" or "-j, --jobs": how the option is named in messages.
std::string named(const Option& o) { return std::string(o.name); }

}  // namespace

// The whole table, for every command; callers filter by the commands mask themselves.
std::span<const Option> options() { return kOptions; }

// Walks the arguments once, keeping operands and given options in the order they appear. A
// repeated option yields one entry per occurrence, and any malformed argument throws Usage.
ParsedArgs parse_args(unsigned command, const std::vector<std::string>& args) {
  ParsedArgs out;
  // Set by "--"; from then on every argument, "-x" included, is an operand.
  bool operands_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (operands_only || !looks_like_option(a)) {
      out.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    // The option and what follows its name in the same argument ("--jobs=2", "-j2", "-nv").
    const Option* o = nullptr;
    std::string attached;
    bool has_attached = false;
    // Long form: the name ends at the first '='. For "--jobs=2", eq is 6, the name is "--jobs" and
    // the value is "2". For "--jobs=", the value is empty, and that is refused further down.
    // Without '=', substr(0, npos) takes the whole argument.
    if (a[1] == '-') {
      const size_t eq = a.find('=');
      o = find_long(command, std::string_view(a).substr(0, eq));
      if (eq != std::string::npos) attached = a.substr(eq + 1), has_attached = true;
      // The value is split off before the lookup, so the error for an unknown option names only
      // the part before '='.
      if (!o) throw Usage{"unknown option " + a.substr(0, eq)};
      if (has_attached && o->takes == Takes::Nothing)
        throw Usage{named(*o) + " takes no value, got '" + a + "'"};
    } else {
      // Short options: switches may be run together ("-nv"); one that takes a value takes the
      // rest of the argument, or the next one.
      for (size_t k = 1; k < a.size(); ++k) {
        // For "-nv", 'n' is pushed inside the loop and 'v', the last letter, is left for the
        // switch below. For "-j2", 'j' takes "2". For "-nj", 'n' is pushed and 'j' takes the next
        // argument.
        o = find_short(command, a[k]);
        if (!o) throw Usage{"unknown option -" + std::string(1, a[k])};
        if (o->takes != Takes::Nothing) {
          if (k + 1 < a.size()) attached = a.substr(k + 1), has_attached = true;
          break;
        }
        // Only switches with more letters after them are pushed here; the last option found is
        // always pushed by the switch, so no letter is recorded twice.
        if (k + 1 < a.size()) out.given.push_back({o, ""});
      }
    }
    // o is never null here: the argument has at least one letter after '-', and every lookup that
    // fails throws.
    switch (o->takes) {
      case Takes::Nothing: out.given.push_back({o, ""}); break;
      case Takes::Value: {
        if (!has_attached) {
          if (i + 1 >= args.size())
            throw Usage{named(*o) + " needs a value (" + std::string(o->value_name) + ")"};
          // The next argument is taken as it stands, even when it starts with '-', so "--json -"
          // and "--max-width -5" both reach the value check.
          attached = args[++i];
        }
        // An empty value would silently mean "the default" to some options and be refused
        // by others: it is refused by all.
        if (attached.empty())
          throw Usage{named(*o) + " needs a value (" + std::string(o->value_name) +
                      "), not an empty one"};
        out.given.push_back({o, attached});
        break;
      }
      // An attached value yields exactly one path.
      case Takes::Values: {
        // "--only=PATH" is one path; "--only PATH..." every argument up to the next option.
        if (has_attached) {
          if (attached.empty()) throw Usage{named(*o) + " needs a path, not an empty one"};
          out.given.push_back({o, attached});
          break;
        }
        size_t taken = 0;
        // Collection stops at the first argument that looks like an option, "--" included, so a
        // path beginning with '-' cannot be given this way. A lone "-" is taken as a path.
        while (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
          if (args[i + 1].empty()) throw Usage{named(*o) + " needs a path, not an empty one"};
          out.given.push_back({o, args[++i]});
          ++taken;
        }
        // "--only" followed directly by another option, or ending the argument list, names no path
        // at all.
        if (taken == 0) throw Usage{named(*o) + " needs a path"};
        break;
      }
    }
  }
  return out;
}

// Sections are printed in the order they first appear in the table, each listing its options in
// table order. Entries with an empty section, --help among them, are left out.
std::string options_help(unsigned command) {
  // Help text starts at this column. A head that would leave no space before it, 24 characters or
  // more, goes on its own line and its text starts on the next one.
  constexpr size_t kTextColumn = 24;
  std::vector<std::string_view> sections;
  for (const Option& o : kOptions)
    if ((o.commands & command) && !o.section.empty() &&
        std::find(sections.begin(), sections.end(), o.section) == sections.end())
      sections.push_back(o.section);
  std::string out;
  for (const std::string_view section : sections) {
    // A command with one section has no others to tell its options from.
    out += "\n" + std::string(sections.size() == 1 ? "options" : section) + ":\n";
    for (const Option& o : kOptions) {
      if (!(o.commands & command) || o.section != section) continue;
      std::string head = "  ";
      if (o.short_name) head += std::string("-") + o.short_name + ", ";
      head += std::string(o.name);
      if (!o.value_name.empty()) head += " " + std::string(o.value_name);
      std::string_view text = o.help;
      if (head.size() + 1 > kTextColumn) {
        out += head + "\n";
        head.clear();
      }
      // The loop runs at least once, so an option with empty help still prints its head. Each
      // '\n'-separated piece gets its own line, and the head is cleared after the first line so
      // continuation lines start with padding only.
      for (bool first = true; first || !text.empty(); first = false) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // Never truncates: a head this long was already moved to its own line above. After
        // clearing, this yields 24 spaces.
        head.resize(kTextColumn, ' ');
        out += head + std::string(line) + "\n";
        head.clear();
        // Once the last piece is printed, text becomes empty and the loop ends, so a trailing '\n'
        // in a help string adds no blank line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      }
    }
  }
  return out;
}

}  // namespace img_util::cli
