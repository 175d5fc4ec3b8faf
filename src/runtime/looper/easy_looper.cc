#include "runtime/looper/easy_looper.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/log/log_macros.h"
#include "runtime/log/log_stamp.h"
#include "runtime/looper/looper_clock.h"
#include "runtime/util/time_utils.h"

namespace redezur {

namespace {
// Upper bound of reused nodes a looper keeps.
constexpr size_t kMaxSpareNodes = 64;
}  // namespace
namespace {

constexpr const char* kTag = "EasyLooper";
constexpr int kMaxEvents = 16;
constexpr int kEpollSizeHint = 8;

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

EasyLooper::EasyLooper() {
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
    for (auto& entry : queue_) {
      if (entry.handler) entry.handler->DropMessage(entry.message);
    }
    queue_.clear();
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
  SendMessageAtTime(GetTimeNs(), handler, message);
}

void EasyLooper::SendMessageAtTime(int64_t due_ns, const std::shared_ptr<EasyHandler>& handler,
                                   const EasyMessage& message) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Insert after the last entry due no later than this one: equal due
    // times keep posting order. Searching from the back makes the usual
    // "now" post O(1).
    auto it = queue_.end();
    while (it != queue_.begin()) {
      auto prev = std::prev(it);
      if (prev->due_ns <= due_ns) break;
      it = prev;
    }
    std::list<QueuedMessage>::iterator inserted;
    if (!spare_.empty()) {
      queue_.splice(it, spare_, spare_.begin());
      inserted = std::prev(it);
      inserted->due_ns = due_ns;
      inserted->handler = handler;
      inserted->message = message;
    } else {
      inserted = queue_.insert(it, QueuedMessage{due_ns, handler, message});
    }
    wake = inserted == queue_.begin() && !dispatching_;
  }
  if (wake) Wake();
}

void EasyLooper::RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                                const Visitor& visitor) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->handler.get() == handler.get() && (what < 0 || it->message.what == what)) {
      if (visitor) {
        visitor(it->message);
      } else if (it->handler) {
        it->handler->DropMessage(it->message);
      }
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void EasyLooper::DrainWakeFd() {
  uint64_t counter = 0;
  ssize_t n;
  do {
    n = read(wake_fd_, &counter, sizeof(counter));
  } while (n < 0 && errno == EINTR);
}

int EasyLooper::PollOnce(int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timeout_ms != 0 && next_due_ns_ != INT64_MAX) {
      int due_timeout = ToMillisecondTimeout(GetTimeNs(), next_due_ns_);
      if (due_timeout >= 0 &&
          static_cast<unsigned int>(due_timeout) < static_cast<unsigned int>(timeout_ms)) {
        timeout_ms = due_timeout;
      }
    }
  }

  struct epoll_event events[kMaxEvents];
  int count = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  const int wait_errno = errno;

  std::unique_lock<std::mutex> lock(mutex_);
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

  next_due_ns_ = INT64_MAX;
  while (!queue_.empty()) {
    const int64_t now = GetTimeNs();
    QueuedMessage& head = queue_.front();
    if (head.due_ns > now) {
      next_due_ns_ = head.due_ns;
      break;
    }
    std::shared_ptr<EasyHandler> handler = std::move(head.handler);
    EasyMessage message = std::move(head.message);
    if (spare_.size() < kMaxSpareNodes) {
      spare_.splice(spare_.end(), queue_, queue_.begin());
    } else {
      queue_.pop_front();
    }
    dispatching_ = true;
    lock.unlock();
    try {
      handler->HandleMessage(message);
    } catch (...) {
      handler->DropMessage(message);
      handler.reset();
      lock.lock();
      dispatching_ = false;
      throw;
    }
    handler.reset();
    lock.lock();
    dispatching_ = false;
    result = kPollCallback;
  }
  return result;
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
