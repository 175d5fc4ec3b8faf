#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_RECORDING_BUDGET_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_RECORDING_BUDGET_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace redezur {

// The outcome of one pass over the debug directory.
struct RecordingBudgetResult {
  int64_t usage_before = 0;  // bytes of the library's own recordings
  size_t entries_before = 0;
  int64_t usage_after = 0;  // usage_before less what was really freed
  size_t entries_after = 0;
  int removed = 0;
};

// Keeps the library's own recordings in the debug directory within
// budget_bytes by deleting the oldest first, at most max_removals per call.
// Only regular files named as recordings directly inside the directory count
// and can go: the rest of the tree (host files, other directories, links) is
// neither walked nor touched, so a debug path such as "/" costs one listing.
// Paths in keep (files open for writing) count but stay; a file another
// process holds a lock on stays, and only bytes whose file is really gone
// count as freed. cancel, when set, ends the pass early.
RecordingBudgetResult EnforceRecordingBudget(const std::string& debug_path, int64_t budget_bytes,
                                             int max_removals,
                                             const std::set<std::string>& keep = {},
                                             const std::atomic<bool>* cancel = nullptr);

// Runs the budget passes of one policy on a thread of its own, so that a
// slow or huge debug directory never holds up a turn. A pass asked for while
// another waits replaces it; the destructor cancels a running pass and joins.
class RecordingBudgetWorker {
 public:
  using Done = std::function<void(const RecordingBudgetResult&)>;

  RecordingBudgetWorker() = default;
  ~RecordingBudgetWorker();
  RecordingBudgetWorker(const RecordingBudgetWorker&) = delete;
  RecordingBudgetWorker& operator=(const RecordingBudgetWorker&) = delete;

  // done runs on the worker's thread after the pass.
  void Request(std::string debug_path, int64_t budget_bytes, int max_removals,
               std::set<std::string> keep, Done done);

 private:
  struct Pass {
    std::string debug_path;
    int64_t budget_bytes = 0;
    int max_removals = 0;
    std::set<std::string> keep;
    Done done;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  Pass pass_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_RECORDING_BUDGET_H
