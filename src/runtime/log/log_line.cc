#include "runtime/log/log_line.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace redezur {
namespace logsdk {

namespace {

constexpr char kLevelLetters[] = {'V', 'D', 'I', 'W', 'E'};
constexpr char kTagPrefix[] = "Quenla::";
constexpr size_t kBufferSize = 4096;

// A forked child must not show its parent's ids.
std::atomic<unsigned> g_fork_generation{0};
void OnForkChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
const bool g_fork_hook = [] { return pthread_atfork(nullptr, nullptr, OnForkChild) == 0; }();

struct ThreadCache {
  unsigned generation = ~0u;
  char ids[48];  // "L pid tid " without the letter
  size_t ids_size = 0;
  time_t second = -1;
  char second_text[32];  // "YYYY-MM-DD_HH:MM:SS."
  size_t second_size = 0;
  char tag_text[160];
  char buffer[kBufferSize];
};
// A thread's last lines may come from a thread-specific value's destructor,
// after its thread-locals' destructors ran: the cache must have none (a
// destroyed member would be used, a late one registered and never run).
// Lines longer than the buffer go into the caller's LogLine.
static_assert(std::is_trivially_destructible<ThreadCache>::value,
              "the per-thread cache is used at thread teardown");

thread_local ThreadCache t_cache;

void RefreshIds(ThreadCache& c) {
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (c.generation == generation) return;
  c.generation = generation;
  int n = std::snprintf(c.ids, sizeof(c.ids), " %d %lu ", static_cast<int>(getpid()),
                        static_cast<unsigned long>(syscall(SYS_gettid)));
  c.ids_size = n > 0 ? static_cast<size_t>(n) : 0;
}

void RefreshSecond(ThreadCache& c, time_t second) {
  if (c.second == second) return;
  c.second = second;
  struct tm tm_local;
  localtime_r(&second, &tm_local);
  int n = std::snprintf(c.second_text, sizeof(c.second_text), "%04d-%02d-%02d_%02d:%02d:%02d.",
                        tm_local.tm_year + 1900, tm_local.tm_mon + 1, tm_local.tm_mday,
                        tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec);
  c.second_size = n > 0 ? static_cast<size_t>(n) : 0;
}

void PutMicros(char* out, long micros) {
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
}

// "Quenla::" tag ":" line, or "Quenla::" alone without a tag.
void BuildTagText(ThreadCache& c, const char* tag, int line) {
  char* p = c.tag_text;
  std::memcpy(p, kTagPrefix, sizeof(kTagPrefix) - 1);
  p += sizeof(kTagPrefix) - 1;
  if (tag != nullptr) {
    const size_t room = sizeof(c.tag_text) - (sizeof(kTagPrefix) - 1) - 16;
    size_t n = std::strlen(tag);
    if (n > room) n = room;
    std::memcpy(p, tag, n);
    p += n;
    *p++ = ':';
    char digits[16];
    unsigned v = line < 0 ? static_cast<unsigned>(-static_cast<long long>(line))
                          : static_cast<unsigned>(line);
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (line < 0) *p++ = '-';
    while (k > 0) *p++ = digits[--k];
  }
  *p = '\0';
}

}  // namespace

bool LogLine::Build(LogLine* out, int level, const char* tag, int line, const char* format,
                    va_list args) {
  (void)g_fork_hook;
  ThreadCache& c = t_cache;
  RefreshIds(c);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  RefreshSecond(c, now.tv_sec);
  BuildTagText(c, tag, line);
  const size_t tag_size = std::strlen(c.tag_text);

  // Head: "[] L pid tid time [tag] ".
  char head[320];
  size_t h = 0;
  head[h++] = '[';
  head[h++] = ']';
  head[h++] = ' ';
  head[h++] = kLevelLetters[level];
  std::memcpy(head + h, c.ids, c.ids_size);
  h += c.ids_size;
  std::memcpy(head + h, c.second_text, c.second_size);
  h += c.second_size;
  PutMicros(head + h, now.tv_nsec / 1000);
  h += 6;
  head[h++] = ' ';
  head[h++] = '[';
  std::memcpy(head + h, c.tag_text, tag_size);
  h += tag_size;
  head[h++] = ']';
  head[h++] = ' ';

  char* buffer = c.buffer;
  std::memcpy(buffer, head, h);
  va_list copy;
  va_copy(copy, args);
  // One byte kept for the line feed, one for vsnprintf's NUL.
  int len = std::vsnprintf(buffer + h, kBufferSize - h - 1, format, copy);
  va_end(copy);
  if (len < 0) return false;
  const size_t total = h + static_cast<size_t>(len) + 1;
  if (total + 1 > kBufferSize) {
    out->overflow_.resize(total + 1);
    buffer = &out->overflow_[0];
    std::memcpy(buffer, head, h);
    va_copy(copy, args);
    std::vsnprintf(buffer + h, static_cast<size_t>(len) + 1, format, copy);
    va_end(copy);
  }
  buffer[total - 1] = '\n';
  buffer[total] = '\0';
  out->data_ = buffer;
  out->size_ = total;
  out->message_begin_ = h;
  out->tag_text_ = c.tag_text;
  return true;
}

}  // namespace logsdk
}  // namespace redezur
