// The table of configuration keys: what each holds, what an empty value means, which modes
// read it, and a line of meaning. The checker, the manual's key section (checked by a test)
// and `img_util.config_keys()` all come from here.
#include <algorithm>

#include "img_util/config.hpp"

namespace img_util {

namespace {

// Each row holds the key name, the accept bits the checker tests, the "must be …" text of its kind
// error, a unit, what an empty value means, the modes that read it, and its meaning. Switch keys
// also admit numbers through accepts(), so utimemode uses kAcceptSwitch. Rows with accept 0 get no
// kind check. The row order decides ties between equally close suggestions for a mistyped key.
constexpr ConfigKey kKeys[] = {
    {"folder", kAcceptText, "a path text", "", "", "1 2 3", "root folder of the run (required)"},
    {"subfold", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1 2 3",
     "process the whole tree below folder (otherwise its top level only)"},
    {"jumperr", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1 2 3",
     "after a file fails, go on with the next one (otherwise the run stops)"},
    {"maskmode", kAcceptNumber, "a number (1, 2 or 3)", "", "", "1 2 3",
     "1 compression only; 2 text watermark; 3 picture watermark (required)"},
    {"outpath", kAcceptText | kAcceptNull | kAcceptFalse, "a path text", "",
     "written over the sources", "1 2 3",
     "write results into a mirrored tree below this folder instead of over the sources"},
    {"exts", kAcceptText | kAcceptTextList, "a text or a list of texts", "", "", "1 2 3",
     "admitted extensions, lower case with the dot; a text holding *.* admits every file, another "
     "text hands over to _exts (required)"},
    {"_exts", kAcceptText, "a text", "", "", "1 2 3",
     "regular expression searched (ignoring case) in the file name, when exts is such a text"},
    {"utimemode", kAcceptSwitch | kAcceptNull, "a number (0, 1 or 2)", "", "0", "1 2 3",
     "modification-time rule: 0 off; 1 only files modified before utime; 2 only files modified "
     "after it (required)"},
    {"utime", kAcceptText | kAcceptNull | kAcceptFalse, "a text", "", "", "1 2 3",
     "the time of that rule, UTC, \"YYYY-MM-DD HH:MM:SS\" (required)"},
    {"minsize", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "KiB", "0", "1 2 3",
     "skip files smaller than this"},
    {"minwidth", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "pixels", "0", "1 2 3",
     "skip images narrower than this"},
    {"isprotect", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "2 3",
     "skip files a watermark run already marked as processed"},
    {"isaprotect", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1",
     "skip files a compression-only run already marked"},
    {"isbackup", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1 2 3",
     "put each source file into the run's zip archive before changing it"},
    {"allmaxsize", kAcceptNumber, "a number", "bytes", "0", "1 2 3",
     "running byte total of the current backup archive; added with 0 when absent"},
    {"iscompress", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "2 3",
     "compress as well in the watermark modes"},
    {"yswidth", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "pixels", "not limited",
     "1 2 3", "largest width after downscaling"},
    {"ysheight", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "pixels", "not limited",
     "1 2 3", "largest height after downscaling"},
    {"ctrsize", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "KiB", "no target", "1 2 3",
     "target file size; the encoder quality is lowered step by step towards it"},
    {"quality", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "1-100", "100", "1 2 3",
     "starting encoder quality (100 or empty: keep the encoding unless a size target needs it)"},
    {"optimize", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1 2 3",
     "optimised encoding (PNG output then also becomes a 256-colour palette image)"},
    {"tmpPath", kAcceptText | kAcceptNull | kAcceptFalse, "a path text", "",
     "the plugin directory's temp/ (CLI), ./temp (module)", "1 2 3",
     "scratch directory of the compression trials"},
    {"masktext", kAcceptText, "a text", "", "", "2", "text of the text watermark"},
    {"fontttf", kAcceptText, "a path text", "", "", "2",
     "TrueType/OpenType font of the text watermark"},
    {"fontsize", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "pixels", "36", "2",
     "font size of the text watermark"},
    {"rgba", kAcceptText | kAcceptNull | kAcceptFalse, "a colour text", "", "#00000080", "2",
     "colour of the text, #rrggbbaa"},
    {"maskimgPath", kAcceptText, "a path text", "", "", "3", "the watermark picture"},
    {"maskscale", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "",
     "the picture keeps its size", "3", "ratio between image and picture size"},
    {"maskopacity", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "percent", "100", "3",
     "opacity of the picture; acts above 0 and below 99"},
    {"markpos", kAcceptText, "a text", "", "rightbottom", "2 3",
     "rightbottom, leftbottom, lefttop, righttop or center"},
    {"marginx", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "pixels", "0", "3",
     "distance of the picture from the image's left or right edge"},
    {"marginy", kAcceptNumber | kAcceptNull | kAcceptFalse, "a number", "pixels", "0", "3",
     "distance of the picture from the image's top or bottom edge"},
    {"clearexif", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1 2 3",
     "drop EXIF and other metadata from the output"},
    {"isopaque", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1 2 3",
     "write PNG output without transparency (when optimize is off)"},
    {"isgifsicle", kAcceptSwitch | kAcceptNull, "true or false", "", "false", "1",
     "animated GIFs go whole through gifsicle for a lossy pass"},
    {"gif_qty", kAcceptText | kAcceptNumber, "a text or a number", "", "", "1",
     "gifsicle optimisation level (O3 gives -O3)"},
    {"gif_color", kAcceptNumber, "a number", "", "", "1",
     "palette size as a power of two (8 gives 256 colours)"},
    {"gif_loss", kAcceptText | kAcceptNumber, "a text or a number", "", "", "1",
     "gifsicle lossiness"},
    {"result", 0, "", "", "added when absent", "1 2 3",
     "the run's counters and the list of files it processed"},
    {"zfile", 0, "", "", "", "1 2 3", "the open backup archive, set by the run itself"},
};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const ConfigKey> config_keys() { return kKeys; }

const ConfigKey* find_config_key(std::string_view name) {
  // A linear scan with an exact, case-sensitive compare, so "TMPPATH" does not find "tmpPath".
  const auto* found = std::find_if(std::begin(kKeys), std::end(kKeys),
                                   [name](const ConfigKey& k) { return k.name == name; });
  // Null for a name the table does not hold.
  return found == std::end(kKeys) ? nullptr : found;
}

}  // namespace img_util
