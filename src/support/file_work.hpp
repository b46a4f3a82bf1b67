// One file's work: what it does to the world, in the order it does it, and what it read.
//
// Files of a run may be worked on ahead of their turn on other threads. Everything a file's
// work would do to the world (lines printed, counters, its backup entry, scratch and output
// files, its note) goes through its FileWork as an effect, always. Work done at the file's turn
// (one job; the host calling one operation) has each effect done as it is added; work done
// ahead has them recorded, and done at the file's turn on the run's own thread, in the same
// order. So the archives, files, counters and lines come out exactly as a run that takes one
// file at a time makes them, and no operation knows or asks which kind of work it is part of.
// The pixel work itself has no effects and is what runs ahead.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/inputs.hpp"
#include "support/run_settings.hpp"

namespace img_util {

class Value;

class FileWork {
 public:
  // An effect, done against the run's own configuration (counters, archive, file list).
  using Effect = std::function<void(const Value& cfg)>;
  // What the file's note says (selected, skipped and why, written, unchanged and why) is kept
  // apart from what touches the world, so a dry run can say what would happen; a dry run's
  // checks stand in for effects whose failure it must still tell.
  enum class Kind { Touches, Note, DryCheck };

  // Work at the file's turn: each effect is done as it is added, against `cfg`, and one that
  // fails raises there, so the work stops where it would have.
  static FileWork at_once(const Value& cfg, const RunSettings& settings) {
    return FileWork(&cfg, settings);
  }
  // Work ahead of the file's turn, or worked out for a dry run: effects are recorded for
  // replay().
  static FileWork recorded(const RunSettings& settings) { return FileWork(nullptr, settings); }

  // The run's settings; they outlive the work and its recorded effects.
  const RunSettings& settings() const { return *settings_; }

  void effect(Effect fn, Kind kind = Kind::Touches) {
    if (!at_once_) return effects_.push_back({std::move(fn), kind});
    if (kind != Kind::DryCheck) fn(*at_once_);
  }

  // The note of the file, as the front ends read it at the file's turn (module.hpp).
  void note_selected();
  // Returns false, so file selection can refuse and say why in one statement.
  bool note_skipped(const char* reason);
  void note_written(int64_t bytes, std::optional<int> quality = std::nullopt);
  void note_unchanged(const char* reason);
  // A line of the module's own output (module.hpp's line sink).
  void print(std::string line);

  // Called by the code that is about to read `path` as an input of the work (the source, the
  // font, the logo), so whoever holds a result made ahead can ask whether it still holds.
  void note_input(const std::string& path) { read_.add(path); }
  const InputsRead& inputs() const { return read_; }

  // The work's own failure, at the point it happened: recorded effects after it never come.
  void fail(std::exception_ptr error) { error_ = std::move(error); }

  // Does the recorded effects in order; then raises the recorded failure, if any. An effect
  // that fails raises at once, and the later ones are not done, as they would not have
  // happened. A dry replay does the notes and the dry checks only.
  void replay(const Value& cfg, bool dry = false) const {
    for (const auto& [effect, kind] : effects_)
      if (kind == Kind::Note || (kind == Kind::Touches) != dry) effect(cfg);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  FileWork(const Value* at_once, const RunSettings& settings)
      : at_once_(at_once), settings_(&settings) {}

  const Value* at_once_;  // the run's configuration when effects are done as they come
  const RunSettings* settings_;
  std::vector<std::pair<Effect, Kind>> effects_;
  std::exception_ptr error_;
  InputsRead read_;
};

}  // namespace img_util
