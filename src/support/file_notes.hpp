// The note of the entry a run is on, beside what module.hpp offers the pipelines: the driver
// resets it before each entry and reads whether file selection took the file.
#pragma once

#include <cstdint>

namespace img_util {

// Clears the flag that note_file_selected() raises; the driver calls it before each entry.
void reset_file_selected();
// Whether note_file_selected() was called since the last reset.
bool file_selected();
// The selected source's size, for the file note.
void note_source_size(int64_t bytes);

}  // namespace img_util
