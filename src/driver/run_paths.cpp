// The paths of a run settled before it starts: absolute, and the scratch folder apart from the
// site.
#include "img_util/facade/run_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "img_util/errors.hpp"
#include "img_util/module.hpp"

namespace img_util {

namespace {

std::string working_directory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) throw_errno(".");
  return cwd.get();
}

// The text of a path value (text or bytes); none for anything else, or an empty one.
std::optional<std::string> path_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_text() && !v->as_text().empty()) return v->as_text();
  if (v->is_bytes() && !v->as_bytes().data.empty()) return v->as_bytes().data;
  return std::nullopt;
}

// The path with links resolved where it exists; none where it does not.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Whether `inner` is `outer` or lies below it (both absolute, without a trailing "/").
bool at_or_below(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner.compare(0, outer.size(), outer) == 0 &&
         (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// How `scratch` stands to `site` ("is", "lies inside", "holds"), or empty when apart.
std::string overlap(const std::string& scratch, const std::string& site) {
  if (scratch == site) return "is";
  if (at_or_below(scratch, site)) return "lies inside";
  if (at_or_below(site, scratch)) return "holds";
  return "";
}

}  // namespace

std::string absolute_path(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (p.is_relative()) p = fs::path(working_directory()) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

RunPathsBefore make_run_paths_absolute(const Value& cfg) {
  RunPathsBefore before;
  if (!cfg.is_dict()) return before;
  for (const char* key : kRunPathKeys) {
    const Value* v = cfg.as_dict().find(key);
    const std::optional<std::string> path = path_of(v);
    if (!path || path->find('\0') != std::string::npos) continue;
    const std::string absolute = absolute_path(*path);
    if (absolute == *path) continue;
    before.values.emplace_back(key, *v);
    cfg.set(key, v->is_bytes() ? Value(Bytes{absolute}) : Value(absolute));
  }
  return before;
}

void restore_run_paths(const Value& cfg, const RunPathsBefore& before) {
  for (const auto& [key, value] : before.values) cfg.set(key, value);
}

std::optional<std::string> nul_byte_key(const Value& cfg) {
  if (!cfg.is_dict()) return std::nullopt;
  for (const char* key : {"folder", "outpath", "tmpPath", "fontttf", "maskimgPath"}) {
    const std::optional<std::string> path = path_of(cfg.as_dict().find(key));
    if (path && path->find('\0') != std::string::npos) return std::string(key);
  }
  return std::nullopt;
}

std::string scratch_folder(const Value& cfg) {
  const Value v = cfg.get("tmpPath");
  if (const std::optional<std::string> path = path_of(&v)) return *path;
  return default_scratch_dir();
}

std::optional<std::string> scratch_folder_problem(const Value& cfg) {
  if (!cfg.is_dict()) return std::nullopt;
  const std::string scratch = absolute_path(scratch_folder(cfg));
  const std::optional<std::string> real_scratch = real_path(scratch);
  for (const char* key : {"folder", "outpath"}) {
    const Value v = cfg.get(key);
    const std::optional<std::string> given = path_of(&v);
    if (!given) continue;
    const std::string site = absolute_path(*given);
    std::string how = overlap(scratch, site);
    const std::optional<std::string> real_site = real_path(site);
    if (how.empty() && real_scratch && real_site) how = overlap(*real_scratch, *real_site);
    // The plugin directory is the tool's own wherever it lies: the walk never enters it and
    // no site file lives there (so a run over "/" can keep its scratch folder there).
    if (how == "lies inside" && at_or_below(scratch, absolute_path(basedir()))) how.clear();
    if (how.empty()) continue;
    const std::string named = cfg.contains("tmpPath") && cfg.get("tmpPath").truthy()
                                  ? "tmpPath "
                                  : "the scratch folder (tmpPath unset) ";
    return named + py_repr(std::string_view(scratch)) + " " + how + " " + key + " " +
           py_repr(std::string_view(site)) + ": " +
           (how == "holds"
                ? "its trial files (infile.jpg, outfile.jpg, ...) would overwrite files of those "
                  "names beside the site's own folders"
                : "the trial files it holds (infile.jpg, outfile.jpg, ...) would overwrite the "
                  "site's files of those names") +
           "; give tmpPath a folder of its own";
  }
  return std::nullopt;
}

bool is_system_root(const std::string& path) {
  static constexpr std::string_view kRoots[] = {
      "/",      "/bin",    "/boot",  "/dev", "/etc", "/home", "/lib",  "/lib32",
      "/lib64", "/libx32", "/media", "/mnt", "/opt", "/proc", "/root", "/run",
      "/sbin",  "/srv",    "/sys",   "/tmp", "/usr", "/var"};
  const auto listed = [](const std::string& p) {
    for (std::string_view root : kRoots)
      if (p == root) return true;
    return false;
  };
  if (listed(path)) return true;
  const std::optional<std::string> real = real_path(path);
  return real && listed(*real);
}

}  // namespace img_util
