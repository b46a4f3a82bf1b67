// The note of the entry a run is on (module.hpp's file_note()), written at the entry's turn: a
// file's work notes through its FileWork, which writes here; the driver resets it before each
// entry and reads whether file selection took the file.
#pragma once

#include <cstdint>
#include <optional>

namespace img_util {

// Clears the flag that note_file_selected() raises; the driver calls it before each entry.
void reset_file_selected();
// Whether note_file_selected() was called since the last reset.
bool file_selected();
// The selected source's size, for the file note.
void note_source_size(int64_t bytes);

// File selection accepted the file.
void note_file_selected();
// Selection refused the file because of `reason` ("extension not taken", ...); returns false.
bool note_skipped(const char* reason);
void note_written(int64_t bytes, std::optional<int> quality = std::nullopt);
void note_unchanged(const char* reason);

}  // namespace img_util
