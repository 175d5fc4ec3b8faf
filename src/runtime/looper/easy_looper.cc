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
EasyLooper::EasyLooper() : spin_ns_(platform::SpinWaitCanPay() ? kDefaultSpinNs : 0) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_fd_ >= 0) RebuildEpollLocked();
  }
  if (epoll_fd_ < 0) {
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
    throw std::runtime_error("cannot initialize looper polling");
  }
}

EasyLooper::~EasyLooper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (QueuedMessage* entry = head_; entry != nullptr;) {
      QueuedMessage* next = entry->next;
      if (entry->handler) entry->handler->DropMessage(entry->message);
      delete entry;
      entry = next;
    }
    head_ = tail_ = nullptr;
    while (free_ != nullptr) {
      QueuedMessage* next = free_->next;
      delete free_;
      free_ = next;
    }
    free_tail_ = nullptr;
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
  Enqueue(GetTimeNs(), true, handler, message);
}

QueuedMessage* EasyLooper::NewEntryLocked() {
  if (free_ == nullptr) return new QueuedMessage;
  QueuedMessage* entry = free_;
  free_ = entry->next;
  if (free_ == nullptr) free_tail_ = nullptr;
  entry->next = nullptr;
  --free_count_;
  return entry;
}

void EasyLooper::RecycleLocked(QueuedMessage* entry) {
  entry->handler.reset();
  if (free_count_ >= kMaxFreeEntries) {
    delete entry;
    return;
  }
  // Reused oldest first: the entry the loop has just let go is still in its
  // cache, and a poster taking it at once would pull it across under the
  // lock.
  entry->prev = nullptr;
  entry->next = nullptr;
  (free_tail_ ? free_tail_->next : free_) = entry;
  free_tail_ = entry;
  ++free_count_;
}

void EasyLooper::UnlinkLocked(QueuedMessage* entry) {
  (entry->prev ? entry->prev->next : head_) = entry->next;
  (entry->next ? entry->next->prev : tail_) = entry->prev;
  entry->prev = entry->next = nullptr;
}

void EasyLooper::SendMessageAtTime(int64_t due_ns, const std::shared_ptr<EasyHandler>& handler,
                                   const EasyMessage& message) {
  Enqueue(due_ns, false, handler, message);
}

void EasyLooper::Enqueue(int64_t due_ns, bool for_now, const std::shared_ptr<EasyHandler>& handler,
                         const EasyMessage& message) {
  // The copies are made before the lock is taken, so that the loop and
  // other posters wait only for moves and the linking.
  std::shared_ptr<EasyHandler> handler_copy = handler;
  EasyMessage message_copy = message;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    QueuedMessage* entry = NewEntryLocked();
    entry->due_ns = due_ns;
    entry->for_now = for_now;
    entry->handler = std::move(handler_copy);
    entry->message = std::move(message_copy);
    // Insert after the last entry due no later than this one: equal due
    // times keep posting order. Searching from the back makes the usual
    // "now" post O(1).
    QueuedMessage* after = tail_;
    while (after != nullptr && after->due_ns > due_ns) after = after->prev;
    entry->prev = after;
    entry->next = after ? after->next : head_;
    (entry->next ? entry->next->prev : tail_) = entry;
    (after ? after->next : head_) = entry;
    // Written under the lock only: no read-modify-write needed.
    posts_.store(posts_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // A loop that is not waiting looks at the queue before it waits.
    wake = entry == head_ && !dispatching_ && waiting_;
  }
  if (wake) Wake();
}

void EasyLooper::RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                                const Visitor& visitor) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (QueuedMessage* entry = head_; entry != nullptr;) {
    QueuedMessage* next = entry->next;
    if (entry->handler.get() == handler.get() && (what < 0 || entry->message.what == what)) {
      if (visitor) {
        visitor(entry->message);
      } else if (entry->handler) {
        entry->handler->DropMessage(entry->message);
      }
      UnlinkLocked(entry);
      RecycleLocked(entry);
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

void EasyLooper::SpinForPost(std::unique_lock<std::mutex>& lock) {
  const int64_t spin_ns = spin_ns_.load(std::memory_order_relaxed);
  if (spin_ns <= 0) return;
  const uint64_t seen = posts_.load(std::memory_order_acquire);
  lock.unlock();
  const int64_t until = GetTimeNs() + spin_ns;
  for (int i = 0;; ++i) {
    if (posts_.load(std::memory_order_acquire) != seen) break;
    platform::CpuRelax();
    // The clock is read now and then only.
    if ((i & 63) == 63 && GetTimeNs() >= until) break;
  }
  lock.lock();
}

void EasyLooper::DrainWakeFd() {
  uint64_t counter = 0;
  ssize_t n;
  do {
    n = read(wake_fd_, &counter, sizeof(counter));
  } while (n < 0 && errno == EINTR);
}

int EasyLooper::PollOnce(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeout_ms != 0 && (head_ == nullptr || (!head_->for_now && head_->due_ns > GetTimeNs()))) {
    // Nothing due: watch a moment for a post before blocking.
    SpinForPost(lock);
  }
  if (timeout_ms != 0 && head_ != nullptr) {
    int due_timeout = head_->for_now ? 0 : ToMillisecondTimeout(GetTimeNs(), head_->due_ns);
    if (due_timeout >= 0 &&
        static_cast<unsigned int>(due_timeout) < static_cast<unsigned int>(timeout_ms)) {
      timeout_ms = due_timeout;
    }
  }
  waiting_ = timeout_ms != 0;
  lock.unlock();

  struct epoll_event events[kMaxEvents];
  int count = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  const int wait_errno = errno;

  lock.lock();
  waiting_ = false;
  int result = kPollWake;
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
        DrainWakeFd();
      } else {
        RZ_LOGE(kTag, "[%s/%lu] ignore unexpected epoll events 0x%0x on wake event fd",
                name_.c_str(), GetThreadId(), events[i].events);
      }
    }
  }

  // The clock is read again whenever the head looks not yet due by the
  // last reading: a run of messages posted for now costs one reading, and
  // a message that comes due while others are delivered is still seen.
  int64_t now = INT64_MIN;
  while (head_ != nullptr) {
    QueuedMessage* head = head_;
    if (!head->for_now && head->due_ns > now) {
      now = GetTimeNs();
      if (head->due_ns > now) break;
    }
    std::shared_ptr<EasyHandler> handler = std::move(head->handler);
    EasyMessage message = std::move(head->message);
    UnlinkLocked(head);
    RecycleLocked(head);
    dispatching_ = true;
    lock.unlock();
    std::string failure;
    bool threw = false;
    try {
      handler->HandleMessage(message);
    } catch (const std::exception& e) {
      threw = true;
      failure = e.what();
    } catch (...) {
      threw = true;
      failure = "unknown exception";
    }
    if (threw) ReportHandlerException(handler, message, failure);
    handler.reset();
    lock.lock();
    dispatching_ = false;
    result = kPollCallback;
  }
  return result;
}

void EasyLooper::ReportHandlerException(const std::shared_ptr<EasyHandler>& handler,
                                        EasyMessage& message, const std::string& what) {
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
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

std::string EasyLooper::GetName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

}  // namespace redezur
