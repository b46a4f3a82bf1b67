// The configuration's vocabulary: every key a run reads, what it may hold and what it means,
// and the check both front ends make before a run touches anything.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "img_util/value.hpp"

namespace img_util {

// What `maskmode` asks a run to do. Other: a value none of the three (the configuration check
// refuses it; the module's literal run treats it as "not 1, 2 or 3" where it is read).
enum class MaskMode { Compress = 1, Text = 2, Picture = 3, Other };

// The run's `maskmode`, read where it is needed as the module reads it: a missing key raises
// KeyError there, 1.0 is 1.
inline MaskMode mask_mode(const Value& cfg) {
  const Value& mode = cfg.at("maskmode");
  for (const MaskMode m : {MaskMode::Compress, MaskMode::Text, MaskMode::Picture})
    if (num_eq(mode, static_cast<int64_t>(m))) return m;
  return MaskMode::Other;
}

// What a key's value may be. Several may be combined.
enum ConfigAccept : unsigned {
  kAcceptText = 1,
  kAcceptNumber = 2,  // int or float (not true/false)
  kAcceptSwitch = 4,  // true/false, or a number read for its truth
  kAcceptNull = 8,
  kAcceptFalse = 16,  // false meaning "unset", where a false value is replaced by a default
  kAcceptTextList = 32,
};

struct ConfigKey {
  std::string_view name;
  unsigned accept;            // ConfigAccept bits; 0: checked on its own or set by the run
  std::string_view expected;  // how a message names what it must be ("a number")
  std::string_view unit;      // "pixels", "KiB", ...; empty where none
  std::string_view fallback;  // what an absent or empty value means; empty: nothing
  std::string_view modes;     // the maskmodes that read it: "1 2 3", "2", ...
  std::string_view meaning;   // one line
};

// Every key, in the order the manual lists them.
std::span<const ConfigKey> config_keys();
// The key called `name`, or null.
const ConfigKey* find_config_key(std::string_view name);

struct ConfigProblems {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

struct CheckOptions {
  bool allow_root_folder = false;  // "/" and the system's top folders are fine as `folder`
};

// Checks a configuration before the run touches anything: unknown keys (with the nearest
// known one), the kinds and ranges of values, keys the mode needs, extensions that can never
// match, the time rule's format, paths with a NUL byte, a system folder as `folder`, a scratch
// folder that is (or holds, or lies in) the site, and that the folder, font and picture can be
// read. Relative paths are taken from the working directory. Errors would make the run fail or
// do what was not meant; warnings name settings that do nothing together.
ConfigProblems check_config(const Value& cfg, const CheckOptions& opts = {});

}  // namespace img_util
