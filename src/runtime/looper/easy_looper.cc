#include "runtime/looper/easy_looper.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/cpu_affinity.h"
#include "platform/cpu_relax.h"
#include "runtime/log/log_macros.h"
#include "runtime/log/log_stamp.h"
#include "runtime/looper/looper_clock.h"
#include "runtime/util/time_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "EasyLooper";
constexpr int kMaxEvents = 16;
constexpr int kEpollSizeHint = 8;
// A post answered within this needs no sleep, no wake-up write and no
// scheduler round trip on either side.
constexpr int64_t kDefaultSpinNs = 5000;
// Entries kept for reuse beyond this are freed. It covers a burst of ten
// thousand posts without an allocation and bounds what a larger one pins
// (about 2 MiB).
constexpr size_t kMaxFreeEntries = 16384;
// A post looks for its handler among this many recently used ones (a
// looper serves a few).
constexpr int kRefScan = 8;
constexpr size_t kReleaseBatch = 4;
// The adaptive watch: of the last 8 idle periods, at least 4 ended with a
// post within the spin wait.
constexpr uint32_t kHistoryMask = 0xff;
constexpr int kHistoryNeeded = 4;

// What a text holds without the heap.
const size_t kInlineText = std::string().capacity();

// Pauses a poster watches a held lock for before it sleeps: a few
// microseconds, many times what the loop holds it for.
constexpr int kPosterSpins = 64;

// Decided once for each posting thread, from its affinity mask.
int PosterSpins() {
  thread_local const int spins = platform::SpinWaitCanPay() ? kPosterSpins : 0;
  return spins;
}

pthread_key_t g_tls_key;
pthread_once_t g_tls_once = PTHREAD_ONCE_INIT;

struct LooperHolder {
  std::shared_ptr<EasyLooper> looper;
};

void DestroyHolder(void* value) { delete static_cast<LooperHolder*>(value); }

void InitTlsKey() {
  if (pthread_key_create(&g_tls_key, DestroyHolder) != 0) {
    RZ_LOGE(kTag, "counld not allocate TLS key");
    std::abort();
  }
}

void EnsureTlsKey() {
  if (pthread_once(&g_tls_once, InitTlsKey) != 0) {
    RZ_LOGE(kTag, "pthread_once failed");
    std::abort();
  }
}

}  // namespace

// Decided for each looper on the thread that makes it, which is the loop's
// own thread for a HandlerThread.
EasyLooper::EasyLooper() : EasyLooper(platform::SpinWaitCanPay()) {}

EasyLooper::EasyLooper(bool spin_can_pay) : spin_ns_(spin_can_pay ? kDefaultSpinNs : 0) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard<LooperLock> lock(shared_.mutex);
    if (wake_fd_ >= 0) RebuildEpollLocked();
  }
  if (epoll_fd_ < 0) {
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
    throw std::runtime_error("cannot initialize looper polling");
  }
}

EasyLooper::~EasyLooper() {
  HandlerRef* refs = nullptr;
  {
    std::lock_guard<LooperLock> lock(shared_.mutex);
    for (QueuedMessage* entry = shared_.head; entry != nullptr;) {
      QueuedMessage* next = entry->next;
      if (entry->ref->handler != nullptr) entry->ref->handler->DropMessage(entry->message);
      delete entry;
      entry = next;
    }
    shared_.head = shared_.tail = nullptr;
    while (shared_.free != nullptr) {
      QueuedMessage* next = shared_.free->next;
      delete shared_.free;
      shared_.free = next;
    }
    shared_.free_tail = nullptr;
    refs = shared_.refs;
    shared_.refs = nullptr;
  }
  // The last references to handlers may go here: not under the lock.
  while (refs != nullptr) {
    HandlerRef* next = refs->next;
    delete refs;
    refs = next;
  }
  RZ_LOGD(kTag, "destory EasyLooper(%s)", name_.c_str());
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) {
    RZ_LOGD(kTag, "destory EasyLooper(%s): close epoll_fd_ %d", name_.c_str(), epoll_fd_);
    close(epoll_fd_);
  }
}

void EasyLooper::RebuildEpollLocked() {
  if (epoll_fd_ >= 0) {
    RZ_LOGI(kTag, "RebuildEpollLocked: close epoll_fd_ %d", epoll_fd_);
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
  epoll_fd_ = epoll_create(kEpollSizeHint);
  if (epoll_fd_ < 0) {
    RZ_LOGE(kTag, "cannot create epoll instance, err=%s", strerror(errno));
    return;
  }
  RZ_LOGD(kTag, "RebuildEpollLocked: open epoll_fd_ %d", epoll_fd_);
  struct epoll_event event;
  memset(&event, 0, sizeof(event));
  event.events = EPOLLIN;
  event.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    RZ_LOGE(kTag, "cannot add wake event fd to epoll instance, err=%s", strerror(errno));
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

std::shared_ptr<EasyLooper> EasyLooper::GetForThread() {
  EnsureTlsKey();
  auto* holder = static_cast<LooperHolder*>(pthread_getspecific(g_tls_key));
  return holder ? holder->looper : std::shared_ptr<EasyLooper>();
}

void EasyLooper::SetForThread(const std::shared_ptr<EasyLooper>& looper) {
  EnsureTlsKey();
  auto* holder = static_cast<LooperHolder*>(pthread_getspecific(g_tls_key));
  if (holder != nullptr) {
    holder->looper = looper;
    return;
  }
  holder = new LooperHolder{looper};
  if (pthread_setspecific(g_tls_key, holder) != 0) {
    delete holder;
    throw std::runtime_error("cannot attach looper to thread");
  }
}

std::shared_ptr<EasyLooper> EasyLooper::Prepare() {
  std::shared_ptr<EasyLooper> looper = GetForThread();
  if (!looper) {
    looper = std::make_shared<EasyLooper>();
    SetForThread(looper);
  }
  return looper;
}

void EasyLooper::SendMessage(const std::shared_ptr<EasyHandler>& handler,
                             const EasyMessage& message) {
  PostNow(SourceOf(handler), message);
}

void EasyLooper::PostNow(const HandlerSource& handler, const EasyMessage& message) {
  Enqueue(GetTimeNs(), true, handler, message);
}

QueuedMessage* EasyLooper::NewEntryLocked() {
  if (shared_.free == nullptr) return new QueuedMessage;
  QueuedMessage* entry = shared_.free;
  shared_.free = entry->next;
  if (shared_.free == nullptr) shared_.free_tail = nullptr;
  entry->next = nullptr;
  --shared_.free_count;
  return entry;
}

void EasyLooper::RecycleLocked(QueuedMessage* entry) {
  if (shared_.free_count >= kMaxFreeEntries) {
    delete entry;
    return;
  }
  // Reused oldest first: the entry the loop has just let go is still in its
  // cache, and a poster taking it at once would pull it across under the
  // lock.
  entry->next = nullptr;
  (shared_.free_tail ? shared_.free_tail->next : shared_.free) = entry;
  shared_.free_tail = entry;
  ++shared_.free_count;
}

void EasyLooper::UnlinkLocked(QueuedMessage* prev, QueuedMessage* entry) {
  (prev ? prev->next : shared_.head) = entry->next;
  if (shared_.tail == entry) shared_.tail = prev;
}

HandlerRef* EasyLooper::RefLocked(const HandlerSource& handler) {
  EasyHandler* const raw = handler.raw;
  HandlerRef* prev = nullptr;
  HandlerRef* ref = shared_.refs;
  HandlerRef* spare = nullptr;
  HandlerRef* spare_prev = nullptr;
  for (int i = 0; ref != nullptr && ref->handler != raw; ++i) {
    if (i == kRefScan) {
      ref = nullptr;
      break;
    }
    if (spare == nullptr && ref->Idle() && !ref->strong) {
      spare = ref;
      spare_prev = prev;
    }
    prev = ref;
    ref = ref->next;
  }
  if (ref == nullptr) {
    // Not among the recent ones: a handler another one no longer needs, or
    // a new one. One handler may then have two; each counts its own entries.
    if (spare != nullptr) {
      ref = spare;
      prev = spare_prev;
    } else {
      ref = new HandlerRef;
      ref->next = shared_.refs;
      shared_.refs = ref;
      prev = nullptr;
    }
    ref->handler = raw;
    ref->target = raw;
  }
  if (prev != nullptr) {
    prev->next = ref->next;
    ref->next = shared_.refs;
    shared_.refs = ref;
  }
  if (!ref->strong) ref->strong = handler.strong(handler.owner);
  ++ref->posted;
  return ref;
}

size_t EasyLooper::TakeIdleRefsLocked(std::shared_ptr<EasyHandler>* out, size_t capacity) {
  size_t count = 0;
  int position = 0;
  HandlerRef* prev = nullptr;
  for (HandlerRef* ref = shared_.refs; ref != nullptr;) {
    HandlerRef* next = ref->next;
    if (ref->Idle() && ref != delivering_) {
      if (ref->strong && count < capacity) out[count++] = std::move(ref->strong);
      if (!ref->strong && position >= kRefScan) {
        // Beyond the scan of a post it would not be found again.
        (prev ? prev->next : shared_.refs) = next;
        delete ref;
        ref = next;
        continue;
      }
    }
    prev = ref;
    ref = next;
    ++position;
  }
  return count;
}

void EasyLooper::SendMessageAtTime(int64_t due_ns, const std::shared_ptr<EasyHandler>& handler,
                                   const EasyMessage& message) {
  Enqueue(due_ns, false, SourceOf(handler), message);
}

void EasyLooper::Enqueue(int64_t due_ns, bool for_now, const HandlerSource& handler,
                         const EasyMessage& message) {
  bool wake;
  const int spins = PosterSpins();
  if (message.str.size() > kInlineText) {
    // A text that needs the heap is copied before the lock is taken.
    EasyMessage copy = message;
    shared_.mutex.LockSpinning(spins);
    std::lock_guard<LooperLock> lock(shared_.mutex, std::adopt_lock);
    QueuedMessage* entry = NewEntryLocked();
    entry->message = std::move(copy);
    wake = LinkLocked(entry, due_ns, for_now, handler);
  } else {
    // A few stores: the entry's own text is always inline (the loop frees a
    // longer one after the delivery).
    shared_.mutex.LockSpinning(spins);
    std::lock_guard<LooperLock> lock(shared_.mutex, std::adopt_lock);
    QueuedMessage* entry = NewEntryLocked();
    entry->message = message;
    wake = LinkLocked(entry, due_ns, for_now, handler);
  }
  if (wake) WriteWakeFd();
}

bool EasyLooper::LinkLocked(QueuedMessage* entry, int64_t due_ns, bool for_now,
                            const HandlerSource& handler) {
  entry->due_ns = due_ns;
  entry->for_now = for_now;
  HandlerRef* ref = shared_.refs;
  if (ref != nullptr && ref->handler == handler.raw && ref->strong) {
    ++ref->posted;  // the handler of the last post, as a rule
  } else {
    ref = RefLocked(handler);
  }
  entry->ref = ref;
  // Before the first entry due later than this one: equal due times keep
  // posting order. A post for now goes last, as a rule, without a search.
  QueuedMessage* const tail = shared_.tail;
  entry->next = nullptr;
  if (tail == nullptr) {
    shared_.head = shared_.tail = entry;
  } else if (tail->due_ns <= due_ns) {
    tail->next = entry;
    shared_.tail = entry;
  } else {
    // The tail is due later, so the search ends before it.
    QueuedMessage* prev = nullptr;
    QueuedMessage* later = shared_.head;
    while (later->due_ns <= due_ns) {
      prev = later;
      later = later->next;
    }
    entry->next = later;
    (prev ? prev->next : shared_.head) = entry;
  }
  // Written under the lock only: no read-modify-write needed.
  shared_.posts.store(shared_.posts.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // A loop that is not waiting looks at the queue before it waits.
  return entry == shared_.head && !shared_.dispatching && shared_.waiting;
}

void EasyLooper::RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                                const Visitor& visitor) {
  std::lock_guard<LooperLock> lock(shared_.mutex);
  QueuedMessage* prev = nullptr;
  for (QueuedMessage* entry = shared_.head; entry != nullptr;) {
    QueuedMessage* next = entry->next;
    HandlerRef* ref = entry->ref;
    if (ref->handler == handler.get() && (what < 0 || entry->message.what == what)) {
      if (visitor) {
        visitor(entry->message);
      } else if (ref->handler != nullptr) {
        ref->handler->DropMessage(entry->message);
      }
      UnlinkLocked(prev, entry);
      RecycleLocked(entry);
      // The caller holds the handler too, so this is never the last
      // reference: letting go under the lock runs no destructor.
      if (++ref->settled == ref->posted && ref != delivering_) ref->strong.reset();
    } else {
      prev = entry;
    }
    entry = next;
  }
}

void EasyLooper::SetSpinWaitUs(int microseconds) {
  spin_ns_.store(microseconds > 0 ? static_cast<int64_t>(microseconds) * 1000 : 0);
}

int EasyLooper::GetSpinWaitUs() const {
  return static_cast<int>(spin_ns_.load(std::memory_order_relaxed) / 1000);
}

void EasyLooper::SetSpinAdaptive(bool adaptive) { spin_adaptive_.store(adaptive); }

EasyLooper::SpinStats EasyLooper::GetSpinStats() const {
  SpinStats stats;
  stats.idles = idles_.load(std::memory_order_relaxed);
  stats.spins = spins_.load(std::memory_order_relaxed);
  stats.caught = caught_.load(std::memory_order_relaxed);
  return stats;
}

bool EasyLooper::SpinPays() const {
  // A watch that catches its post saves a sleep and a wake-up, about as
  // much CPU as a watch that catches nothing wastes: it pays while at least
  // half of the recent idle periods ended within it.
  return !spin_adaptive_.load(std::memory_order_relaxed) ||
         __builtin_popcount(idle_history_ & kHistoryMask) >= kHistoryNeeded;
}

void EasyLooper::NoteIdleEnd(bool post_within_spin) {
  idle_history_ = (idle_history_ << 1) | (post_within_spin ? 1u : 0u);
}

bool EasyLooper::SpinForPost(std::unique_lock<LooperLock>& lock, int64_t spin_ns,
                             int64_t start_ns) {
  const uint64_t seen = shared_.posts.load(std::memory_order_acquire);
  lock.unlock();
  const int64_t until = start_ns + spin_ns;
  bool caught = false;
  for (int i = 0;; ++i) {
    if (shared_.posts.load(std::memory_order_acquire) != seen) {
      caught = true;
      break;
    }
    platform::CpuRelax();
    // The clock is read now and then only.
    if ((i & 63) == 63 && GetTimeNs() >= until) break;
  }
  lock.lock();
  return caught;
}

void EasyLooper::DrainWakeFd() {
  uint64_t counter = 0;
  ssize_t n;
  do {
    n = read(wake_fd_, &counter, sizeof(counter));
  } while (n < 0 && errno == EINTR);
}

int EasyLooper::PollOnce(int timeout_ms) {
  // Handlers let go of at the end: declared before the lock, they are
  // released after it.
  std::shared_ptr<EasyHandler> released[kReleaseBatch];
  std::unique_lock<LooperLock> lock(shared_.mutex);
  const int64_t spin_ns = spin_ns_.load(std::memory_order_relaxed);
  // A Wake() whose wake-up this loop has not yet taken: this call must not
  // block (its counter may be drained already, see below).
  if (wake_requested_.load(std::memory_order_acquire)) timeout_ms = 0;
  // Whether this call waited with the loop idle: how that idle period ended
  // teaches the adaptive watch.
  bool idle = false;
  bool due = HeadDueLocked();
  if (timeout_ms != 0 && !due) {
    idle = true;
    idles_.store(idles_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (spin_ns > 0) {
      idle_since_ns_ = GetTimeNs();
      if (SpinPays()) {
        spins_.store(spins_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (SpinForPost(lock, spin_ns, idle_since_ns_)) {
          caught_.store(caught_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
          NoteIdleEnd(true);
          idle = false;
        }
      }
    }
    due = HeadDueLocked();
  }

  int result = kPollWake;
  bool drain = false;
  // With a message due the wait would be for no time: it is skipped, and a
  // wake-up pending meanwhile ends the next wait at once instead.
  if (!due) {
    QueuedMessage* head = shared_.head;
    if (timeout_ms != 0 && head != nullptr) {
      int due_timeout = ToMillisecondTimeout(GetTimeNs(), head->due_ns);
      if (due_timeout >= 0 &&
          static_cast<unsigned int>(due_timeout) < static_cast<unsigned int>(timeout_ms)) {
        timeout_ms = due_timeout;
      }
    }
    shared_.waiting = timeout_ms != 0;
    lock.unlock();

    struct epoll_event events[kMaxEvents];
    int count = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
    const int wait_errno = errno;

    lock.lock();
    shared_.waiting = false;
    // This call returns now: a Wake() made so far has had its effect.
    wake_requested_.store(false, std::memory_order_relaxed);
    if (count < 0) {
      if (wait_errno != EINTR) {
        RZ_LOGE(kTag, "[%s/%lu] poll failed with an unexpected error %s", name_.c_str(),
                GetThreadId(), strerror(wait_errno));
        result = kPollError;
      }
    } else {
      for (int i = 0; i < count; ++i) {
        if (events[i].data.fd != wake_fd_) continue;
        if (events[i].events & EPOLLIN) {
          drain = true;
        } else {
          RZ_LOGE(kTag, "[%s/%lu] ignore unexpected epoll events 0x%0x on wake event fd",
                  name_.c_str(), GetThreadId(), events[i].events);
        }
      }
    }
    head = shared_.head;
    if (idle && spin_ns > 0) {
      // A post for now carries its time: had it come within the watch, a
      // watch would have caught it.
      NoteIdleEnd(head != nullptr && head->for_now && head->due_ns >= idle_since_ns_ &&
                  head->due_ns - idle_since_ns_ <= spin_ns);
    }
  }

  // The clock is read again whenever the head looks not yet due by the
  // last reading: a run of messages posted for now costs one reading, and
  // a message that comes due while others are delivered is still seen.
  int64_t now = INT64_MIN;
  std::string failure;
  while (shared_.head != nullptr) {
    QueuedMessage* head = shared_.head;
    if (!head->for_now && head->due_ns > now) {
      now = GetTimeNs();
      if (head->due_ns > now) break;
    }
    // Delivered from the entry itself, which is no longer queued: nothing
    // else can reach it until it is recycled.
    UnlinkLocked(nullptr, head);
    // The next entry comes from the poster's cache: fetched while this one
    // is handled, it is here when the loop takes it.
    if (QueuedMessage* next = shared_.head) {
      const char* first = reinterpret_cast<const char*>(next);
      for (size_t at = 0; at < sizeof(QueuedMessage); at += 64) __builtin_prefetch(first + at);
      __builtin_prefetch(first + sizeof(QueuedMessage) - 1);
    }
    HandlerRef* ref = head->ref;
    ++ref->settled;
    EasyHandler* handler = ref->target;
    delivering_ = ref;
    shared_.dispatching = true;
    lock.unlock();
    bool threw = false;
    if (handler != nullptr) {
      try {
        handler->HandleMessage(head->message);
      } catch (const std::exception& e) {
        threw = true;
        failure = e.what();
      } catch (...) {
        threw = true;
        failure = "unknown exception";
      }
    }
    if (threw) ReportHandlerException(handler, head->message, failure);
    // A text on the heap is freed here, not by the post that reuses the
    // entry under the lock.
    if (head->message.str.capacity() > kInlineText) std::string().swap(head->message.str);
    lock.lock();
    delivering_ = nullptr;
    shared_.dispatching = false;
    RecycleLocked(head);
    result = kPollCallback;
  }
  // Drained after the delivery, where its system call no longer delays the
  // message that woke the loop. Until then only a Wake() can write it (a
  // post does only while the loop waits), and a Wake() meanwhile leaves
  // its flag for the next call.
  if (drain) DrainWakeFd();
  while (TakeIdleRefsLocked(released, kReleaseBatch) == kReleaseBatch) {
    lock.unlock();
    for (auto& handler : released) handler.reset();
    lock.lock();
  }
  return result;
}

void EasyLooper::ReportHandlerException(EasyHandler* handler, EasyMessage& message,
                                        const std::string& what) {
  // The loop outlives a handler that throws: a thread that ended here would
  // leave every later post unanswered.
  RZ_LOGE(kTag, "[%s/%lu] handler of msg[%d] threw: %s", name_.c_str(), GetThreadId(), message.what,
          what.c_str());
  try {
    handler->DropMessage(message);
  } catch (...) {
    RZ_LOGE(kTag, "[%s] dropping msg[%d] threw as well", name_.c_str(), message.what);
  }
  try {
    handler->HandleException(message, what.c_str());
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "[%s] failure of msg[%d] threw: %s", name_.c_str(), message.what, e.what());
  } catch (...) {
    RZ_LOGE(kTag, "[%s] failure of msg[%d] threw", name_.c_str(), message.what);
  }
}

void EasyLooper::Wake() {
  wake_requested_.store(true, std::memory_order_release);
  WriteWakeFd();
}

bool EasyLooper::HeadDueLocked() const {
  const QueuedMessage* head = shared_.head;
  return head != nullptr && (head->for_now || head->due_ns <= GetTimeNs());
}

void EasyLooper::WriteWakeFd() {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = write(wake_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) {
    RZ_LOGE(kTag, "cannot write wake signal, err = %s", strerror(errno));
  }
}

void EasyLooper::SetName(const std::string& name) {
  std::lock_guard<LooperLock> lock(shared_.mutex);
  name_ = name;
}

std::string EasyLooper::GetName() const {
  std::lock_guard<LooperLock> lock(shared_.mutex);
  return name_;
}

}  // namespace redezur
