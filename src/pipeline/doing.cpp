// The still-image pipeline: select, back up the untouched source, compress, watermark, write.
// The order is the behaviour: the archive must receive the original bytes, the watermark goes
// onto the compressed pixels, and the file is written once, at the end.
#include <string>

#include "img_util/config.hpp"
#include "img_util/images.hpp"
#include "img_util/module.hpp"
#include "img_util/value.hpp"
#include "operations/output_place.hpp"
#include "operations/source.hpp"

namespace img_util {

void IMAGES::doing(const std::string& fpath, const Value& cfg, bool use_check, bool use_back) {
  if (use_check) {
    if (!check(fpath, cfg)) return;
    note_file_selected();
  }
  refuse_link_leaving_folder(fpath, cfg);
  if (debug()) print_line(tuple_line({fpath, "start", "."}));
  // Read once: the backup and the pixels come from the same file, which its result replaces
  // only if nobody replaced or wrote to it meanwhile.
  doing_source(open_source(fpath, cfg), cfg, use_back);
}

void doing_source(const SourcePtr& source, const Value& cfg, bool use_back) {
  if (use_back) backup_source(source, cfg);

  ImagePtr im = compress_source(*source, cfg);

  if (mask_mode(cfg) == MaskMode::Text) {
    im = watermark_word_source(*source, cfg, im);
  } else if (mask_mode(cfg) == MaskMode::Picture) {
    im = watermark_pic_source(*source, cfg, im);
  }

  if (im) save_source(source, cfg, im);
}

}  // namespace img_util
