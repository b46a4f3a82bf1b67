/*
 * Sends each note and output line through effect(), so work at the file's turn does it at once and
 * recorded work does it at replay, in the same order.
 */
#include "support/file_work.hpp"

#include "img_util/module.hpp"
#include "support/file_notes.hpp"

namespace img_util {

void FileWork::note_selected() {
  effect([](const Value&) { note_file_selected(); }, Kind::Note);
}

bool FileWork::note_skipped(const char* reason) {
  effect([reason](const Value&) { img_util::note_skipped(reason); }, Kind::Note);
  return false;
}

void FileWork::note_written(int64_t bytes, std::optional<int> quality) {
  effect([=](const Value&) { img_util::note_written(bytes, quality); }, Kind::Note);
}

void FileWork::note_unchanged(const char* reason) {
  effect([reason](const Value&) { img_util::note_unchanged(reason); }, Kind::Note);
}

// Left as Kind::Touches, so a dry replay skips printed lines but still does the notes.
void FileWork::print(std::string line) {
  effect([line = std::move(line)](const Value&) { print_line(line); });
}

}  // namespace img_util
