/*
 * Scans the debug directory, then walks the resulting list from its front and deletes the
 * library's recordings until usage falls below the budget. Each deletion is checked against the
 * file system afterwards, so usage drops only by entries that have disappeared. The list is shared
 * through DataUtils, so one lock covers the whole pass.
 */
#include "policy/framework/recording_budget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>

#include "policy/framework/recording_names.h"
#include "runtime/util/data_utils.h"

namespace redezur {

namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only ENOENT counts as gone; another lstat error, such as a denied path, proves nothing.
bool Gone(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes one of our entries; the bytes it really freed.
int64_t RemoveOwnEntry(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  int64_t size = 0;
  if (S_ISDIR(st.st_mode)) {
    // Scanned without following links; removed only when nothing inside is
    // in use.
    size = DataUtils::ScanDir(nullptr, path.c_str(), false);
    if (size < 0) size = 0;
  } else {
    size = static_cast<int64_t>(st.st_size);
  }
  DataUtils::RemovePath(path.c_str());
  return Gone(path) ? size : 0;
}

}  // namespace

RecordingBudgetResult EnforceRecordingBudget(const std::string& debug_path, int64_t budget_bytes,
                                             int max_removals) {
  RecordingBudgetResult result;
  std::lock_guard<std::mutex> lock(DataUtils::ScanMutex());
  int64_t usage = DataUtils::ScanDir(debug_path.c_str(), debug_path.c_str(), true);
  if (usage < 0) usage = 0;
  std::list<DirEntryInfo>& entries = DataUtils::ScanList();
  result.usage_before = usage;
  result.entries_before = entries.size();
  // Usage equal to the budget still triggers a deletion. With a budget of 100 and recordings of
  // 40, 40 and 30, usage goes from 110 to 70 and the loop stops.
  while (!entries.empty() && usage >= budget_bytes && result.removed < max_removals) {
    const std::string path = entries.front().path;
    entries.pop_front();
    // Host files, other directories and links are not ours to delete.
    if (!recording_names::IsOwnRecording(BaseName(path))) continue;
    usage -= RemoveOwnEntry(path);
    ++result.removed;
  }
  result.usage_after = usage;
  result.entries_after = entries.size();
  entries.clear();
  return result;
}

}  // namespace redezur
