#ifndef REDEZUR_POLICY_FRAMEWORK_RECORDING_BUDGET_H
#define REDEZUR_POLICY_FRAMEWORK_RECORDING_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace redezur {

// The outcome of one pass over the debug directory.
struct RecordingBudgetResult {
  int64_t usage_before = 0;  // bytes under the directory (the log file left out)
  size_t entries_before = 0;
  int64_t usage_after = 0;  // usage_before less what was really freed
  size_t entries_after = 0;
  int removed = 0;
};

// Keeps the debug directory within budget_bytes by deleting its oldest
// entries first, at most max_removals per call. Only the library's own
// recordings are deleted (their names, directly inside the directory);
// nothing is followed through a symbolic link, and only bytes whose entry
// is really gone count as freed.
RecordingBudgetResult EnforceRecordingBudget(const std::string& debug_path, int64_t budget_bytes,
                                             int max_removals);

}  // namespace redezur

#endif  // REDEZUR_POLICY_FRAMEWORK_RECORDING_BUDGET_H
