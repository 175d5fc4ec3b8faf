/*
 * Lists the recordings directly inside one directory, sorts them by modification time and unlinks
 * from the oldest on until their summed size drops below the budget. Listing, checks and removals
 * go through one directory descriptor, so they stay on the same directory even if its path is
 * renamed meanwhile. The worker runs such passes on a thread started by the first request: a
 * request fills a single slot under the mutex, and the thread takes the slot out and works
 * unlocked. Its stop flag is also the cancel flag of the running pass.
 */
#include "engine/policy/framework/recording_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/policy/framework/recording_names.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kBudgetTag = "RecordingBudget";

struct OwnRecording {
  int64_t mtime_ns;
  int64_t size;
  // Relative to the directory, as openat and unlinkat need it; the full path is put together just
  // for the lookup in keep.
  std::string name;
};

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Another process holds a lock on the file (F_GETLK needs no write access).
bool LockedByOther(int fd) {
  // The zeroed start and length span the whole file. Asking about a write lock finds read locks as
  // well, since either kind would conflict. The kernel overwrites the struct with the blocking
  // lock, or sets F_UNLCK when there is none. Locks of this process are not reported, which is why
  // its open files are passed in keep.
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &lock) == -1) return errno == EAGAIN || errno == EACCES;
  return lock.l_type != F_UNLCK;
}

// Removes one recording relative to the directory's descriptor: never
// through a link, never a directory (unlinkat without AT_REMOVEDIR refuses
// one), never a file in use. True when it is gone.
bool RemoveRecording(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps a FIFO of that name from blocking the pass, and O_NOFOLLOW makes a link fail
  // here.
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool removable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !LockedByOther(fd);
  close(fd);
  if (!removable) {
    RZ_LOGW(kBudgetTag, "File is in use or locked, skipping deletion: %s", name.c_str());
    return false;
  }
  if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
    // Saved first, because the logging calls may change errno.
    const int error = errno;
    RZ_LOGW(kBudgetTag, "Failed to remove file: %s. Error: %s", name.c_str(), strerror(error));
    return false;
  }
  return true;
}

}  // namespace

RecordingBudgetResult EnforceRecordingBudget(const std::string& debug_path, int64_t budget_bytes,
                                             int max_removals, const std::set<std::string>& keep,
                                             const std::atomic<bool>* cancel) {
  RecordingBudgetResult result;
  // The directory asked for may itself be a link (as storage mounts often are).
  const int fd = open(debug_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    RZ_LOGW(kBudgetTag, "opendir: %s: %s", debug_path.c_str(), strerror(error));
    return result;
  }
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return result;
  }
  std::vector<OwnRecording> own;
  while (struct dirent* entry = readdir(dir)) {
    // A cancelled listing leaves a partial list, but the removal loop tests the same flag and
    // deletes nothing from it.
    if (Cancelled(cancel)) break;
    if (!recording_names::IsOwnRecording(entry->d_name)) continue;
    struct stat st;
    // A file that vanished since readdir is skipped. A link is examined as a link and fails the
    // regular-file test below.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const int64_t mtime_ns =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    own.push_back({mtime_ns, static_cast<int64_t>(st.st_size), entry->d_name});
  }
  std::stable_sort(own.begin(), own.end(), [](const OwnRecording& a, const OwnRecording& b) {
    return a.mtime_ns < b.mtime_ns;
  });
  int64_t usage = 0;
  for (const OwnRecording& r : own) usage += r.size;
  result.usage_before = usage;
  result.entries_before = own.size();
  size_t next = 0;
  // A total equal to the budget still removes: with budget 100 and sizes 50, 30, 20 from the
  // oldest, usage 100 drops to 50 and the loop ends.
  while (next < own.size() && usage >= budget_bytes && result.removed < max_removals &&
         !Cancelled(cancel)) {
    const OwnRecording& r = own[next++];
    // A plain text match, so keep must spell the directory exactly as debug_path does.
    if (keep.count(debug_path + "/" + r.name) != 0) continue;
    if (RemoveRecording(dirfd(dir), r.name)) usage -= r.size;
    ++result.removed;
  }
  closedir(dir);
  result.usage_after = usage;
  result.entries_after = own.size() - next;
  return result;
}

RecordingBudgetWorker::~RecordingBudgetWorker() {
  {
    // Setting the flag under the mutex keeps it from falling between the worker's predicate check
    // and its wait, where the notification would be lost and the join would hang.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordingBudgetWorker::Request(std::string debug_path, int64_t budget_bytes, int max_removals,
                                    std::set<std::string> keep, Done done) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A pass still waiting is overwritten together with its callback, which then never runs.
  pass_ = Pass{std::move(debug_path), budget_bytes, max_removals, std::move(keep), std::move(done)};
  pending_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&RecordingBudgetWorker::Run, this);
    } catch (const std::system_error& e) {
      // thread_ stays unjoinable, so the next request tries to start it again.
      pending_ = false;
      RZ_LOGE(kBudgetTag, "no thread for the recording budget, pass skipped: %s", e.what());
      return;
    }
  }
  cv_.notify_one();
}

void RecordingBudgetWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return pending_ || stop_; });
    if (stop_) return;
    Pass pass = std::move(pass_);
    // Cleared before unlocking, so a request arriving during the pass sets it again and is served
    // in the next round.
    pending_ = false;
    lock.unlock();
    try {
      const RecordingBudgetResult result = EnforceRecordingBudget(
          pass.debug_path, pass.budget_bytes, pass.max_removals, pass.keep, &stop_);
      if (pass.done) pass.done(result);
    } catch (const std::exception& e) {
      RZ_LOGE(kBudgetTag, "recording budget pass failed: %s", e.what());
    }
    lock.lock();
  }
}

}  // namespace redezur
