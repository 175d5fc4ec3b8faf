#include "redezur/log.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/android_log.h"
#include "runtime/log/callback_guard.h"
#include "runtime/log/log_internal.h"
#include "runtime/log/log_stamp.h"
#include "runtime/log/utf8_split.h"

namespace redezur {
namespace logsdk {
namespace {

constexpr size_t kMaxAndroidPiece = 1000;
constexpr const char* kTagPrefix = "Quenla::";
constexpr const char kLevelLetters[] = {'V', 'D', 'I', 'W', 'E'};
constexpr int kAndroidPriorities[] = {2, 3, 4, 5, 6};
// How long ReleaseEventTrackLog waits for callback calls still running on
// other threads before it gives up on them.
constexpr auto kReleaseWaitLimit = std::chrono::seconds(2);

// The installed host callback. Calls run without the log mutex held, so a
// host that logs while holding a lock its callback also takes cannot
// deadlock against the library; the record counts the calls in flight so a
// release can wait for them before the host frees its user data.
struct CallbackSlot {
  Log::Callback callback;
  void* user_data = nullptr;
  int in_flight = 0;  // guarded by State::mutex
};

struct State {
  std::mutex mutex;
  std::condition_variable callback_done;
  std::atomic<int> min_level{0};
  std::atomic<int> callback_level{2};
  std::atomic<bool> has_callback{false};
  std::shared_ptr<CallbackSlot> slot;
  std::atomic<bool> file_open{false};
  FILE* file = nullptr;
  std::string directory;
  std::string file_name = "debug.log";
  std::string full_path;
  int max_files = 10;
  int max_size_mb = 50;
  const std::string prefix;  // always empty: the first field of a callback line
};

// Never destroyed: threads may still log while the process exits.
State& GetState() {
  static State* state = [] {
    auto* s = new State;
    std::atexit([] {
      State& st = GetState();
      std::lock_guard<std::mutex> lock(st.mutex);
      if (st.file != nullptr) {
        std::fclose(st.file);
        st.file = nullptr;
      }
      st.file_open = false;
    });
    return s;
  }();
  return *state;
}

thread_local bool t_in_log_callback = false;
// The slot whose callback this thread is running, if any.
thread_local const void* t_current_slot = nullptr;
thread_local void* t_callback_owner = nullptr;

int ClampLevel(int level) { return level < 0 ? 0 : (level > 4 ? 4 : level); }

std::string BuildTagText(const char* tag, int line) {
  std::string text(kTagPrefix);
  if (tag != nullptr) {
    text += tag;
    text += ':';
    text += std::to_string(line);
  }
  return text;
}

// Formats into a stack buffer first; only long lines allocate.
bool FormatMessage(std::string* out, const char* format, va_list args) {
  char stack_buf[1024];
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(stack_buf, sizeof(stack_buf), format, copy);
  va_end(copy);
  if (len < 0) return false;
  if (static_cast<size_t>(len) < sizeof(stack_buf)) {
    out->assign(stack_buf, static_cast<size_t>(len));
    return true;
  }
  out->resize(static_cast<size_t>(len) + 1);
  va_copy(copy, args);
  vsnprintf(&(*out)[0], out->size(), format, copy);
  va_end(copy);
  out->resize(static_cast<size_t>(len));
  return true;
}

bool OpenLogFileLocked(State& st) {
  st.file = std::fopen(st.full_path.c_str(), "a");
  st.file_open = st.file != nullptr;
  return st.file != nullptr;
}

}  // namespace

bool IsInLogCallback() { return t_in_log_callback; }
void*& CallbackOwnerSlot() { return t_callback_owner; }

bool Log::IsLoggable(int level) {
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

  std::string message;
  if (!FormatMessage(&message, format, args)) return;
  const std::string tag_text = BuildTagText(tag, line);
  const std::string timestamp = GetTimestampString();
  const unsigned long tid = GetThreadId();
  const int pid = static_cast<int>(getpid());
  const char letter = kLevelLetters[level];

  std::shared_ptr<CallbackSlot> slot;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (level >= st.min_level.load()) {
      std::vector<std::string> pieces;
      SplitUtf8Text(message, kMaxAndroidPiece, &pieces);
      for (const auto& piece : pieces) {
        platform::AndroidLogWrite(kAndroidPriorities[level], tag_text.c_str(), piece.c_str());
      }
    }
    if (st.slot && level >= st.callback_level.load()) {
      slot = st.slot;
      ++slot->in_flight;
    }
    if (st.file != nullptr) {
      std::fprintf(st.file, "%c %d %lu %s [%s] %s\n", letter, pid, tid, timestamp.c_str(),
                   tag_text.c_str(), message.c_str());
      std::fflush(st.file);
    }
  }

  if (!slot) return;
  const size_t cap = message.size() + 512;
  std::unique_ptr<char[]> buf(new char[cap]);
  snprintf(buf.get(), cap, "[%s] %c %d %lu %s [%s] %s", st.prefix.c_str(), letter, pid, tid,
           timestamp.c_str(), tag_text.c_str(), message.c_str());
  t_in_log_callback = true;
  t_current_slot = slot.get();
  try {
    slot->callback(level, buf.get(), slot->user_data);
  } catch (...) {
    // The host's exception must not reach the library's caller.
  }
  t_in_log_callback = false;
  t_current_slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    --slot->in_flight;
  }
  st.callback_done.notify_all();
}

#define REDEZUR_LOG_FN(name, level)                                    \
  void Log::name(const char* tag, int line, const char* format, ...) { \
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
    std::lock_guard<std::mutex> lock(st.mutex);
    if (callback) {
      auto slot = std::make_shared<CallbackSlot>();
      slot->callback = std::move(callback);
      slot->user_data = user_data;
      st.slot = std::move(slot);
      st.callback_level = level;
      st.has_callback = true;
    }
  }
  if (user_data != nullptr) d("Log", __LINE__, "InitEventTrackLog attach to %p", user_data);
}

void Log::ReleaseEventTrackLog(void* user_data) {
  if (user_data == nullptr) return;
  State& st = GetState();
  {
    // The callback runs without the mutex, so this takes it even when called
    // from inside the callback.
    std::unique_lock<std::mutex> lock(st.mutex);
    if (!st.slot || st.slot->user_data != user_data) return;
    std::shared_ptr<CallbackSlot> slot = std::move(st.slot);
    st.has_callback = false;
    // The host may free its user data once this returns: let calls that
    // other threads are still making finish first (not counting our own).
    const int own = (t_in_log_callback && slot.get() == t_current_slot) ? 1 : 0;
    st.callback_done.wait_for(lock, kReleaseWaitLimit, [&] { return slot->in_flight <= own; });
  }
  d("Log", __LINE__, "ReleaseEventTrackLog detach from %p", user_data);
}

int Log::InitFileLog(const char* directory, const char* file_name, int max_files, int max_size_mb) {
  if (directory == nullptr || file_name == nullptr || max_files < 1 || max_size_mb < 1) return -1;
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mutex);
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
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.file != nullptr) std::fclose(st.file);
  st.file = nullptr;
  st.file_open = false;
}

void Log::SetLevel(int level) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.min_level = level;
}

std::string Log::GetFileName() {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.file_name;
}

int Log::RotateFile() {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (!st.file_open || st.file == nullptr) return 0;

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

  std::fclose(st.file);
  st.file = nullptr;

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
