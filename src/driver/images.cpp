// IMAGES, the host's facade: each operation called on its own is one piece of work at its
// file's turn, so its effects happen as they come.
#include "img_util/facade/images.hpp"

#include "operations/operations.hpp"
#include "pipeline/pipeline.hpp"
#include "support/file_work.hpp"

namespace img_util {

namespace {

// One operation called by the host: a piece of work of its own, under the process's settings
// as they stand.
struct HostCall {
  explicit HostCall(const Value& cfg) : work(FileWork::at_once(cfg, settings)) {}
  const RunSettings settings = RunSettings::of_process();
  FileWork work;
};

}  // namespace

std::string IMAGES::backdir() { return backup_dir(); }
std::string IMAGES::tmpPath() { return plugin_scratch_dir(); }

double IMAGES::get_size(const std::string& file) { return pipeline::get_size(file); }

void IMAGES::backup(const std::string& fpath, const Value& cfg) {
  HostCall call(cfg);
  operations::backup(call.work, fpath, cfg);
}

bool IMAGES::check(const std::string& fpath, const Value& cfg, bool checkTemp, bool checkTime) {
  HostCall call(cfg);
  return pipeline::check(call.work, fpath, cfg, checkTemp, checkTime);
}

// The host hands compression's image on to save itself: the adopted encoding travels with the
// image, in its info, for save to find (and a watermark to keep the quality of).
ImagePtr IMAGES::compress(const std::string& fpath, const Value& cfg, ImagePtr im, bool iscount) {
  HostCall call(cfg);
  operations::Compressed out = operations::compress(call.work, fpath, cfg, std::move(im), iscount);
  if (out.image && out.adoption) out.image->info.adoption = std::move(out.adoption);
  return out.image;
}

ImagePtr IMAGES::watermark_word(const std::string& fpath, const Value& cfg, ImagePtr im,
                                bool iscount) {
  HostCall call(cfg);
  return operations::watermark_word(call.work, fpath, cfg, std::move(im), iscount);
}

ImagePtr IMAGES::watermark_pic(const std::string& fpath, const Value& cfg, ImagePtr im,
                               bool iscount) {
  HostCall call(cfg);
  return operations::watermark_pic(call.work, fpath, cfg, std::move(im), iscount);
}

void IMAGES::gifsicle(const std::string& fpath, const Value& cfg) {
  HostCall call(cfg);
  operations::gifsicle(call.work, fpath, cfg);
}

std::pair<std::string, std::string> IMAGES::get_save_path(const std::string& fpath,
                                                          const Value& cfg) {
  return operations::get_save_path(fpath, cfg);
}

void IMAGES::save(const std::string& fpath, const Value& cfg, const ImagePtr& im) {
  HostCall call(cfg);
  operations::save(call.work, fpath, cfg, im, im ? im->info.adoption : std::nullopt);
}

void IMAGES::doing(const std::string& fpath, const Value& cfg, bool use_check, bool use_back) {
  HostCall call(cfg);
  pipeline::doing(call.work, fpath, cfg, use_check, use_back);
}

void IMAGES::doing_gif(const std::string& fpath, const Value& cfg, const std::string& mode) {
  HostCall call(cfg);
  pipeline::doing_gif(call.work, fpath, cfg, mode);
}

}  // namespace img_util
