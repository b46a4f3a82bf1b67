// The still-image pipeline: select, back up the untouched source, compress, watermark, write.
// The order is the behaviour: the archive must receive the original bytes, the watermark goes
// onto the compressed pixels, and the file is written once, at the end.
#include <string>

#include "img_util/config.hpp"
#include "img_util/module.hpp"
#include "img_util/value.hpp"
#include "operations/operations.hpp"
#include "operations/output_place.hpp"
#include "operations/source.hpp"
#include "pipeline/pipeline.hpp"

namespace img_util::pipeline {

void doing(FileWork& work, const std::string& fpath, const Value& cfg, bool use_check,
           bool use_back) {
  // The file is read from its first check on.
  work.note_input(fpath);
  if (use_check) {
    if (!check(work, fpath, cfg)) return;
    work.note_selected();
  }
  refuse_link_leaving_folder(fpath, cfg);
  if (work.settings().debug) work.print(tuple_line({fpath, "start", "."}));
  // Read once: the backup and the pixels come from the same file, which its result replaces
  // only if nobody replaced or wrote to it meanwhile.
  doing(work, open_source(fpath, cfg), cfg, use_back);
}

void doing(FileWork& work, const SourcePtr& source, const Value& cfg, bool use_back) {
  if (use_back) operations::backup(work, source, cfg);

  auto [im, adoption] = operations::compress(work, *source, cfg);

  // A watermark makes new pixels: the adopted encoding no longer shows them, and only the
  // quality compression chose goes on to their encoding.
  if (mask_mode(cfg) == MaskMode::Text) {
    im = operations::watermark_word(work, *source, cfg, im);
    if (adoption) adoption->bytes.reset();
  } else if (mask_mode(cfg) == MaskMode::Picture) {
    im = operations::watermark_pic(work, *source, cfg, im);
    if (adoption) adoption->bytes.reset();
  }

  if (im) operations::save(work, source, cfg, im, adoption);
}

}  // namespace img_util::pipeline
