// The paths of a run as both front ends settle them before anything is touched: made absolute
// once, from the working directory the run starts in, so that archive entries, lines, the run
// log and reports name the files wherever they are read later; and the scratch folder kept
// apart from the site.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "img_util/value.hpp"

namespace img_util {

// `path` absolute, by its text alone: joined onto the working directory when relative, ".",
// ".." and repeated "/" collapsed, no trailing "/" (except "/" itself). Links are not resolved,
// so the path stays the one the user named. Throws OSError when the working directory cannot
// be read.
std::string absolute_path(const std::string& path);

// The keys of the configuration that name folders of the run: folder, outpath, tmpPath.
inline constexpr const char* kRunPathKeys[] = {"folder", "outpath", "tmpPath"};

// What make_run_paths_absolute changed, to put the caller's own values back.
struct RunPathsBefore {
  std::vector<std::pair<std::string, Value>> values;
};

// Makes each of kRunPathKeys that `cfg` holds as a non-empty text (or bytes) absolute, in place,
// keeping its kind. Values holding a NUL byte are left as they are (they name no path; see
// nul_byte_key). Returns the values replaced.
RunPathsBefore make_run_paths_absolute(const Value& cfg);
// Puts the values back into `cfg`.
void restore_run_paths(const Value& cfg, const RunPathsBefore& before);

// The first key of kRunPathKeys, fontttf and maskimgPath whose text holds a NUL byte, or none.
// The system would read such a path only up to the NUL, and so act on another file.
std::optional<std::string> nul_byte_key(const Value& cfg);

// The scratch folder of compression's trials as the run will use it: `tmpPath` when set, else
// the default (module.hpp).
std::string scratch_folder(const Value& cfg);

// Why the scratch folder cannot be used with this folder and output tree, or none: equal to
// `folder` or `outpath`, inside one of them, or holding one (compared by the absolute texts,
// and by the real paths where they exist). The trial files have fixed names (infile.jpg,
// outfile.jpg, ...), so a scratch folder that is the site's own would overwrite the site's
// files of those names; one that holds the site would overwrite files beside the site's
// folders, which are no more the run's own.
// A scratch folder inside `folder` is fine where it lies in the plugin directory, which is the
// tool's own. The message names both folders.
std::optional<std::string> scratch_folder_problem(const Value& cfg);

// Whether `path` (absolute) is "/" or one of the system's top folders (/usr, /etc, /var, ...),
// by its text or, where it exists, by where it really is. Below them (/var/www) is fine.
bool is_system_root(const std::string& path);

}  // namespace img_util
