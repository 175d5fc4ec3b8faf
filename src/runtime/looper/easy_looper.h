#ifndef REDEZUR_RUNTIME_EASY_LOOPER_H
#define REDEZUR_RUNTIME_EASY_LOOPER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_message.h"

namespace redezur {

// One entry of a looper's queue. It holds the handler strongly, so a handler
// lives until its last queued message is delivered or dropped. Entries are
// linked in due order and reused, so posting allocates nothing once the
// looper has seen its largest queue.
struct QueuedMessage {
  int64_t due_ns = 0;
  // Posted for the time of posting (SendMessage): due once it is queued, so
  // the loop needs no clock reading to see that the head is due.
  bool for_now = false;
  std::shared_ptr<EasyHandler> handler;
  EasyMessage message;
  QueuedMessage* prev = nullptr;
  QueuedMessage* next = nullptr;
};

// A per-thread message queue with a wait primitive (epoll on an eventfd).
class EasyLooper {
 public:
  using Visitor = std::function<void(EasyMessage&)>;

  // Results of PollOnce.
  static constexpr int kPollWake = -1;
  static constexpr int kPollCallback = -2;
  static constexpr int kPollError = -4;

  // Throws std::runtime_error("cannot initialize looper polling") when the
  // descriptors cannot be made.
  EasyLooper();
  virtual ~EasyLooper();
  EasyLooper(const EasyLooper&) = delete;
  EasyLooper& operator=(const EasyLooper&) = delete;

  static std::shared_ptr<EasyLooper> Prepare();
  static std::shared_ptr<EasyLooper> GetForThread();
  static void SetForThread(const std::shared_ptr<EasyLooper>& looper);

  void SendMessage(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& message);
  void SendMessageAtTime(int64_t due_ns, const std::shared_ptr<EasyHandler>& handler,
                         const EasyMessage& message);
  // Removes the handler's queued messages: all of them for a negative code,
  // else those with that code. Each goes to the visitor, or without one to
  // the handler's DropMessage.
  void RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                      const Visitor& visitor = Visitor());
  int PollOnce(int timeout_ms);
  void Wake();

  void SetName(const std::string& name);
  std::string GetName() const;

  // How long an idle loop watches for a post before it blocks (default a
  // few microseconds; 0 when the thread that made the looper may run on one
  // CPU only, where the poster cannot run meanwhile): a post that arrives
  // within it is handled without a sleep and a wake-up. 0 turns the watch
  // off.
  void SetSpinWaitUs(int microseconds);
  int GetSpinWaitUs() const;

 private:
  void Enqueue(int64_t due_ns, bool for_now, const std::shared_ptr<EasyHandler>& handler,
               const EasyMessage& message);
  void RebuildEpollLocked();
  void DrainWakeFd();
  QueuedMessage* NewEntryLocked();
  void RecycleLocked(QueuedMessage* entry);
  void UnlinkLocked(QueuedMessage* entry);
  // Watches for a post for up to the spin wait; the lock is released meanwhile.
  void SpinForPost(std::unique_lock<std::mutex>& lock);
  // Logs a handler's exception with its text, drops the message and lets
  // the handler fail what it served; runs without the lock held.
  void ReportHandlerException(const std::shared_ptr<EasyHandler>& handler, EasyMessage& message,
                              const std::string& what);

  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  mutable std::mutex mutex_;
  QueuedMessage* head_ = nullptr;
  QueuedMessage* tail_ = nullptr;
  QueuedMessage* free_ = nullptr;  // reusable entries, oldest first, linked through next
  QueuedMessage* free_tail_ = nullptr;
  size_t free_count_ = 0;
  bool dispatching_ = false;
  // Set while the loop is in (or about to enter) epoll_wait: only then does
  // a post need the wake descriptor.
  bool waiting_ = false;
  std::atomic<uint64_t> posts_{0};
  std::atomic<int64_t> spin_ns_;
  std::string name_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_EASY_LOOPER_H
