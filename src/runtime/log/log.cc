#include "redezur/log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/android_log.h"
#include "platform/cpu_affinity.h"
#include "platform/cpu_relax.h"
#include "runtime/log/callback_guard.h"
#include "runtime/log/futex_word.h"
#include "runtime/log/log_internal.h"
#include "runtime/log/log_line.h"
#include "runtime/log/log_macros.h"
#include "runtime/log/log_mutex.h"
#include "runtime/log/utf8_split.h"

namespace redezur {
namespace logsdk {

// Beside the sinks' own levels: a call filtered out costs one load, with no
// guard of a function-local static and no thread-local.
std::atomic<int> g_log_threshold{0};

namespace {

constexpr size_t kMaxAndroidPiece = 1000;
constexpr int kAndroidPriorities[] = {2, 3, 4, 5, 6};
// Well under a microsecond: a waiter whose line is already out skips the
// sleep, one whose line waits for a write sleeps at once.
constexpr int kWriteSpins = 100;
constexpr int kWriteYields = 64;

struct CallbackSlot {
  Log::Callback callback;
  void* user_data = nullptr;
};

// The host callback runs under `mutex`, before the line is queued for the
// file, so the host gets one call at a time in the order of the file's
// lines, and a release that holds the mutex knows no call is running. File
// lines are written by one thread at a time outside the mutex: lines queued
// meanwhile go out together in its next write, and each caller waits until
// its own line is written. The batches have a lock of their own, so the
// writer takes the next batch without queueing behind every caller of the
// log mutex.
struct State {
  // The hot words sit on cache lines of their own: the waiters' spin on
  // `written_seq` must not slow down the holders of the locks.
  alignas(64) LogMutex mutex;
  std::condition_variable_any progress;  // the writer stopped
  std::atomic<int> min_level{0};
  std::atomic<int> callback_level{2};
  std::atomic<bool> has_callback{false};
  std::shared_ptr<CallbackSlot> slot;
  std::atomic<bool> file_open{false};
  int fd = -1;
  std::string directory;
  std::string file_name = "debug.log";
  std::string full_path;
  int max_files = 10;
  int max_size_mb = 50;

  // File batches; both keep their capacity, so steady state allocates nothing.
  // `pending`, `queued_seq` and the start and end of a writer change under
  // `batch_mutex`; lines are queued holding `mutex` too, so in its order.
  alignas(64) LogMutex batch_mutex;
  std::string pending;
  std::string writing;
  uint64_t queued_seq = 0;  // last line queued
  std::atomic<bool> writer_active{false};
  std::atomic<int> writer_waiters{0};  // configuration calls waiting for the writer to stop
  alignas(64) std::atomic<uint64_t> written_seq{0};  // last line written
  // Callers asleep until their line is written wait on this word with a
  // futex, so a batch's writer wakes them without the mutex.
  std::atomic<uint32_t> write_epoch{0};
  std::atomic<int> sleepers{0};
};

// Never destroyed: threads may still log while the process exits.
State& GetState() {
  static State* state = [] {
    auto* s = new State;
    std::atexit([] {
      State& st = GetState();
      std::lock_guard<LogMutex> lock(st.mutex);
      if (st.fd >= 0 && !st.writer_active) {
        close(st.fd);
        st.fd = -1;
      }
      st.file_open = false;
    });
    return s;
  }();
  return *state;
}

void UpdateThreshold(const State& st) {
  const int file_level = st.min_level.load(std::memory_order_relaxed);
  const int callback_level = st.callback_level.load(std::memory_order_relaxed);
  g_log_threshold.store(
      st.has_callback.load(std::memory_order_relaxed) && callback_level < file_level
          ? callback_level
          : file_level,
      std::memory_order_relaxed);
}

thread_local bool t_in_log_callback = false;
thread_local void* t_callback_owner = nullptr;

int ClampLevel(int level) { return level < 0 ? 0 : (level > 4 ? 4 : level); }

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk drops the batch, never the caller
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void PublishWritten(State& st, uint64_t seq) {
  st.written_seq.store(seq);
  st.write_epoch.fetch_add(1);
  if (st.sleepers.load() > 0) FutexWakeAll(&st.write_epoch);
}

// The calling thread, which queued a line and found no writer, writes the
// queued lines, its own among them, and whatever queues up meanwhile, one
// write per batch; the others only wait for their sequence number. Called
// without either lock.
void WriteAsWriter(State& st, int fd) {
  std::unique_lock<LogMutex> batch(st.batch_mutex);
  while (!st.pending.empty()) {
    st.writing.swap(st.pending);
    const uint64_t upto = st.queued_seq;
    batch.unlock();
    WriteAll(fd, st.writing.data(), st.writing.size());
    st.writing.clear();
    PublishWritten(st, upto);
    batch.lock();
  }
  // Cleared with the batch found empty, so a line queued after it finds no
  // writer and writes itself.
  st.writer_active.store(false);
  batch.unlock();
  if (st.writer_waiters.load() > 0) {
    // Taken after the waiter went to sleep on `progress`, so the wake-up
    // cannot come before its wait.
    std::lock_guard<LogMutex> lock(st.mutex);
    st.progress.notify_all();
  }
}

// A caller whose line another thread writes waits outside the locks: a
// short spin, then a futex sleep that the writer ends.
void WaitForLine(State& st, uint64_t seq) {
  thread_local const int spins = platform::SpinWaitCanPay() ? kWriteSpins : 0;
  for (int i = 0; i < spins; ++i) {
    if (st.written_seq.load(std::memory_order_acquire) >= seq) return;
    platform::CpuRelax();
  }
  // A write takes a few microseconds: giving the processor away is cheaper
  // than a sleep and its wake-up, and lets the writer run.
  for (int i = 0; i < kWriteYields; ++i) {
    if (st.written_seq.load(std::memory_order_acquire) >= seq) return;
    sched_yield();
  }
  while (true) {
    const uint32_t epoch = st.write_epoch.load();
    if (st.written_seq.load() >= seq) return;
    st.sleepers.fetch_add(1);
    if (st.written_seq.load() < seq) FutexWait(&st.write_epoch, epoch);
    st.sleepers.fetch_sub(1);
  }
}

// No file write may be running while the descriptor changes. With `mutex`
// held no writer can start: a line is queued under it.
void WaitForWriter(State& st, std::unique_lock<LogMutex>& lock) {
  if (!st.writer_active.load()) return;
  st.writer_waiters.fetch_add(1);
  st.progress.wait(lock, [&] { return !st.writer_active.load(); });
  st.writer_waiters.fetch_sub(1);
}

// Configuration from inside the host callback runs on the thread that holds
// the mutex already; it must not wait for other threads then.
class ConfigLock {
 public:
  explicit ConfigLock(State& st) : st_(st) {
    if (!t_in_log_callback) {
      lock_ = std::unique_lock<LogMutex>(st.mutex);
      WaitForWriter(st_, lock_);
    }
  }
  // False inside the callback while another thread writes the file.
  bool FileMayChange() const { return lock_.owns_lock() || !st_.writer_active; }

 private:
  State& st_;
  std::unique_lock<LogMutex> lock_;
};

bool OpenLogFileLocked(State& st) {
  st.fd = open(st.full_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  st.file_open = st.fd >= 0;
  return st.fd >= 0;
}

void CloseLogFileLocked(State& st) {
  if (st.fd >= 0) close(st.fd);
  st.fd = -1;
  st.file_open = false;
}

void WriteSystemLog(int level, const LogLine& line) {
  const int priority = kAndroidPriorities[level];
  if (line.message_size() <= kMaxAndroidPiece) {
    platform::AndroidLogWrite(priority, line.tag_text(), line.message());
    return;
  }
  std::vector<std::string> pieces;
  SplitUtf8Text(std::string(line.message(), line.message_size()), kMaxAndroidPiece, &pieces);
  for (const auto& piece : pieces) {
    platform::AndroidLogWrite(priority, line.tag_text(), piece.c_str());
  }
}

}  // namespace

bool IsInLogCallback() { return t_in_log_callback; }
void*& CallbackOwnerSlot() { return t_callback_owner; }

bool Log::IsLoggable(int level) {
  if (level < g_log_threshold.load(std::memory_order_relaxed)) return false;
  if (t_in_log_callback) return false;
  State& st = GetState();
  if (level >= st.min_level.load(std::memory_order_relaxed)) return true;
  return st.has_callback.load(std::memory_order_relaxed) &&
         level >= st.callback_level.load(std::memory_order_relaxed);
}

void Log::Print(int level, const char* tag, int line, const char* format, va_list args) {
  if (t_in_log_callback || format == nullptr) return;
  if (!IsLoggable(level)) return;
  level = ClampLevel(level);
  State& st = GetState();

  LogLine text;
  if (!LogLine::Build(&text, level, tag, line, format, args)) return;
  const char* file_line = text.data() + LogLine::kFileOffset;
  const size_t file_size = text.size() - LogLine::kFileOffset;

  std::unique_lock<LogMutex> lock(st.mutex);
  if (level >= st.min_level.load(std::memory_order_relaxed)) {
    *text.MutableEnd() = '\0';
    WriteSystemLog(level, text);
    *text.MutableEnd() = '\n';
  }
  // The host's callback comes before the file, holding the mutex, so the
  // file's order is the callback's.
  if (st.slot && level >= st.callback_level.load(std::memory_order_relaxed)) {
    const std::shared_ptr<CallbackSlot> slot = st.slot;
    *text.MutableEnd() = '\0';
    t_in_log_callback = true;
    try {
      slot->callback(level, text.data(), slot->user_data);
    } catch (...) {
      // The host's exception must not reach the library's caller.
    }
    t_in_log_callback = false;
    *text.MutableEnd() = '\n';
  }
  // A callback may have opened or closed the file.
  if (st.fd < 0) return;
  std::unique_lock<LogMutex> batch(st.batch_mutex);
  st.pending.append(file_line, file_size);
  const uint64_t seq = ++st.queued_seq;
  const bool write = !st.writer_active.load(std::memory_order_relaxed);
  if (write) st.writer_active.store(true);
  batch.unlock();
  const int fd = st.fd;
  lock.unlock();
  if (write) {
    WriteAsWriter(st, fd);
  } else {
    WaitForLine(st, seq);
  }
}

#define REDEZUR_LOG_FN(name, level)                                    \
  void Log::name(const char* tag, int line, const char* format, ...) { \
    if (!IsLoggable(level)) return;                                    \
    va_list args;                                                      \
    va_start(args, format);                                            \
    Print(level, tag, line, format, args);                             \
    va_end(args);                                                      \
  }
REDEZUR_LOG_FN(v, kVerbose)
REDEZUR_LOG_FN(d, kDebug)
REDEZUR_LOG_FN(i, kInfo)
REDEZUR_LOG_FN(w, kWarning)
REDEZUR_LOG_FN(e, kError)
#undef REDEZUR_LOG_FN

void Log::InitEventTrackLog(Callback callback, int level, void* user_data) {
  State& st = GetState();
  {
    std::unique_lock<LogMutex> lock;
    if (!t_in_log_callback) lock = std::unique_lock<LogMutex>(st.mutex);
    if (callback) {
      auto slot = std::make_shared<CallbackSlot>();
      slot->callback = std::move(callback);
      slot->user_data = user_data;
      st.slot = std::move(slot);
      st.callback_level = level;
      st.has_callback = true;
      UpdateThreshold(st);
    }
  }
  if (user_data != nullptr) d("Log", __LINE__, "InitEventTrackLog attach to %p", user_data);
}

void Log::ReleaseEventTrackLog(void* user_data) {
  if (user_data == nullptr) return;
  State& st = GetState();
  {
    // Callbacks run under the mutex: holding it, none is running. From
    // inside the callback this thread holds it already.
    std::unique_lock<LogMutex> lock;
    if (!t_in_log_callback) lock = std::unique_lock<LogMutex>(st.mutex);
    if (!st.slot || st.slot->user_data != user_data) return;
    st.slot.reset();
    st.has_callback = false;
    UpdateThreshold(st);
  }
  d("Log", __LINE__, "ReleaseEventTrackLog detach from %p", user_data);
}

int Log::InitFileLog(const char* directory, const char* file_name, int max_files, int max_size_mb) {
  if (directory == nullptr || file_name == nullptr || max_files < 1 || max_size_mb < 1) return -1;
  State& st = GetState();
  ConfigLock lock(st);
  if (st.file_open) return 0;
  st.directory = directory;
  st.file_name = file_name;
  st.max_files = max_files;
  st.max_size_mb = max_size_mb;
  st.full_path = st.directory + "/" + st.file_name;
  return OpenLogFileLocked(st) ? 0 : -2;
}

void Log::CloseFileLog() {
  State& st = GetState();
  ConfigLock lock(st);
  if (lock.FileMayChange()) CloseLogFileLocked(st);
}

void Log::SetLevel(int level) {
  State& st = GetState();
  ConfigLock lock(st);
  st.min_level = level;
  UpdateThreshold(st);
}

std::string Log::GetFileName() {
  State& st = GetState();
  ConfigLock lock(st);
  return st.file_name;
}

int Log::RotateFile() {
  State& st = GetState();
  ConfigLock lock(st);
  if (!st.file_open || st.fd < 0 || !lock.FileMayChange()) return 0;

  // Highest numbered file present ("<name>.<n>", n within the limit).
  int highest = 0;
  const std::string stem = st.file_name + ".";
  if (DIR* dir = opendir(st.directory.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (strncmp(name, stem.c_str(), stem.size()) != 0) continue;
      const char* digits = name + stem.size();
      if (*digits == '\0') continue;
      char* end = nullptr;
      long n = strtol(digits, &end, 10);
      if (end == nullptr || *end != '\0' || n < 1 || n > st.max_files) continue;
      if (n > highest) highest = static_cast<int>(n);
    }
    closedir(dir);
  }

  CloseLogFileLocked(st);

  long long size = -1;
  if (FILE* f = std::fopen(st.full_path.c_str(), "rb")) {
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fclose(f);
  }
  if (size >= 0 && size >= static_cast<long long>(st.max_size_mb) * 1048576LL) {
    auto numbered = [&](int k) { return st.full_path + "." + std::to_string(k); };
    int shift_from = highest + 1;
    if (highest >= st.max_files) {
      std::remove(numbered(highest).c_str());
      shift_from = highest;
    }
    for (int k = shift_from; k > 1; --k) std::rename(numbered(k - 1).c_str(), numbered(k).c_str());
    std::rename(st.full_path.c_str(), numbered(1).c_str());
  }
  return OpenLogFileLocked(st) ? 0 : -2;
}

}  // namespace logsdk

CallbackGuard::CallbackGuard(void* owner) : saved_owner_(logsdk::CallbackOwnerSlot()) {
  logsdk::CallbackOwnerSlot() = owner;
}

CallbackGuard::~CallbackGuard() { logsdk::CallbackOwnerSlot() = saved_owner_; }

bool CallbackGuard::IsInCallback() {
  return logsdk::IsInLogCallback() || logsdk::CallbackOwnerSlot() != nullptr;
}

}  // namespace redezur
