// The run's record beside the run log: added as the run starts and completed as it ends, so that
// `img_util log` tells a finished run from one that failed or was cut short, and names the
// archives each wrote.
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/run_log.hpp"
#include "run_history.hpp"

namespace img_util::cli {

RunRecord::RunRecord(const Value& cfg, bool enabled, const std::string& backdir)
    : backdir_(backdir) {
  if (!enabled) return;
  try {
    id_ = record_run_start(cfg);
  } catch (...) {
    // The run itself does not need the record; save_db says so again if the database is broken.
    say("the start of the run could not be logged: " +
        describe_exception(std::current_exception()));
  }
}

void RunRecord::finish(int status, const std::string& failure, int64_t files_failed,
                       const Value& result, std::vector<std::string> new_archives) {
  if (id_ == 0) return;
  RunEnd end;
  if (!failure.empty()) {
    end.status = status == kInterrupted ? "interrupted" : "failed";
    end.message = failure;
  } else {
    end.status = "finished";
    if (files_failed > 0)
      end.message =
          std::to_string(files_failed) + (files_failed == 1 ? " file" : " files") + " failed";
  }
  end.result = result;
  end.backdir = backdir_;
  end.archives = std::move(new_archives);
  try {
    record_run_end(id_, end);
  } catch (...) {
    say("the end of the run could not be logged: " + describe_exception(std::current_exception()));
  }
}

}  // namespace img_util::cli
