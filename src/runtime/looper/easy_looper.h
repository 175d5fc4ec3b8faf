#ifndef REDEZUR_RUNTIME_LOOPER_EASY_LOOPER_H
#define REDEZUR_RUNTIME_LOOPER_EASY_LOOPER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_message.h"
#include "runtime/looper/looper_lock.h"

namespace redezur {

// The looper's strong reference to one handler, shared by all of its queued
// entries: a post and a delivery count under the looper's lock instead of
// each touching the handler's reference count, a cache line that poster and
// loop would pass back and forth once per message. It holds the handler
// while entries of it are queued or one is being delivered, so a handler
// still lives until its last queued message is delivered or dropped; the
// loop lets go of idle ones before each PollOnce returns.
struct HandlerRef {
  EasyHandler* handler = nullptr;
  std::shared_ptr<EasyHandler> strong;
  HandlerRef* next = nullptr;
  // Entries of it posted, and entries delivered or removed: posters write
  // the one, the loop the other, each on a cache line of its own.
  uint64_t posted = 0;
  alignas(64) uint64_t settled = 0;
  // The loop's copy of `handler`, beside its own counter: a delivery reads
  // no line that posters write.
  EasyHandler* target = nullptr;
  bool Idle() const { return posted == settled; }
};

// One entry of a looper's queue, linked forward only, in due order, so
// taking the head writes nothing in the entries the posters link to.
// Entries are reused, so posting allocates nothing once the looper has seen
// its largest queue.
struct QueuedMessage {
  QueuedMessage* next = nullptr;
  int64_t due_ns = 0;
  HandlerRef* ref = nullptr;
  // Posted for the time of posting (SendMessage): due once it is queued, so
  // the loop needs no clock reading to see that the head is due.
  bool for_now = false;
  EasyMessage message;
};

// A per-thread message queue with a wait primitive (epoll on an eventfd).
class EasyLooper {
 public:
  using Visitor = std::function<void(EasyMessage&)>;

  // Results of PollOnce.
  static constexpr int kPollWake = -1;
  static constexpr int kPollCallback = -2;
  static constexpr int kPollError = -4;

  // What the idle watch for posts did so far (see SetSpinWaitUs).
  struct SpinStats {
    uint64_t idles = 0;   // times the loop found nothing due and was to wait
    uint64_t spins = 0;   // of those, times it watched for a post first
    uint64_t caught = 0;  // of those, times a post came within the watch
  };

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
  // The same for a handler held by its own class. Converting its pointer
  // would count a reference up and down on every post, on the line that
  // holds the handler's own first fields, which its loop reads meanwhile;
  // a post takes a reference of its own only when its looper holds none.
  template <class H, typename std::enable_if<std::is_base_of<EasyHandler, H>::value &&
                                                 !std::is_same<EasyHandler, H>::value,
                                             int>::type = 0>
  void SendMessage(const std::shared_ptr<H>& handler, const EasyMessage& message) {
    PostNow(SourceOf(handler), message);
  }
  template <class H, typename std::enable_if<std::is_base_of<EasyHandler, H>::value &&
                                                 !std::is_same<EasyHandler, H>::value,
                                             int>::type = 0>
  void SendMessageAtTime(int64_t due_ns, const std::shared_ptr<H>& handler,
                         const EasyMessage& message) {
    Enqueue(due_ns, false, SourceOf(handler), message);
  }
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
  // Adaptive (the default): the loop watches only while posts have lately
  // come within the watch, as they do back to back; at a slower pace (a
  // post per audio frame) the watch would never catch one and only burn the
  // CPU, so it blocks at once and watches again as soon as posts come close
  // together. Not adaptive: it watches before every wait.
  void SetSpinAdaptive(bool adaptive);
  SpinStats GetSpinStats() const;

 private:
  // A posted handler: its address, and how to take a strong reference to
  // it from the caller's pointer.
  struct HandlerSource {
    EasyHandler* raw;
    const void* owner;
    std::shared_ptr<EasyHandler> (*strong)(const void* owner);
  };
  template <class H>
  static HandlerSource SourceOf(const std::shared_ptr<H>& handler) {
    return {handler.get(), &handler, [](const void* owner) -> std::shared_ptr<EasyHandler> {
              return *static_cast<const std::shared_ptr<H>*>(owner);
            }};
  }
  void PostNow(const HandlerSource& handler, const EasyMessage& message);
  void Enqueue(int64_t due_ns, bool for_now, const HandlerSource& handler,
               const EasyMessage& message);
  explicit EasyLooper(bool spin_can_pay);
  void RebuildEpollLocked();
  void DrainWakeFd();
  void WriteWakeFd();
  bool HeadDueLocked() const;
  QueuedMessage* NewEntryLocked();
  void RecycleLocked(QueuedMessage* entry);
  // Unlinks the entry after `prev` (the head when null).
  void UnlinkLocked(QueuedMessage* prev, QueuedMessage* entry);
  // Fills in and queues an entry; true when the loop must be woken.
  bool LinkLocked(QueuedMessage* entry, int64_t due_ns, bool for_now, const HandlerSource& handler);
  HandlerRef* RefLocked(const HandlerSource& handler);
  // Takes up to `capacity` references to handlers that no queued entry and
  // no delivery needs, for the caller to let go of without the lock (the
  // last reference may go there). Returns how many it took.
  size_t TakeIdleRefsLocked(std::shared_ptr<EasyHandler>* out, size_t capacity);
  // Whether the loop should watch for a post before it waits, from how
  // the last idle periods ended.
  bool SpinPays() const;
  void NoteIdleEnd(bool post_within_spin);
  // Watches for a post for up to the spin wait; the lock is released
  // meanwhile. True when one came.
  bool SpinForPost(std::unique_lock<LooperLock>& lock, int64_t spin_ns, int64_t start_ns);
  // Logs a handler's exception with its text, drops the message and lets
  // the handler fail what it served; runs without the lock held.
  void ReportHandlerException(EasyHandler* handler, EasyMessage& message, const std::string& what);

  // What posters and the loop share, on one cache line: a lock transfer
  // brings all of it along.
  struct alignas(64) Shared {
    mutable LooperLock mutex;
    QueuedMessage* head = nullptr;
    QueuedMessage* tail = nullptr;
    QueuedMessage* free = nullptr;  // reusable entries, oldest first, linked through next
    QueuedMessage* free_tail = nullptr;
    std::atomic<uint64_t> posts{0};
    HandlerRef* refs = nullptr;  // most recently used first
    uint32_t free_count = 0;
    bool dispatching = false;
    // Set while the loop is in (or about to enter) epoll_wait: only then
    // does a post need the wake descriptor.
    bool waiting = false;
  };
  Shared shared_;
  HandlerRef* delivering_ = nullptr;
  std::atomic<bool> wake_requested_{false};
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  // The loop's own: how the last idle periods ended, newest in bit 0 (1: a
  // post came within the spin wait).
  uint32_t idle_history_ = ~0u;
  int64_t idle_since_ns_ = 0;
  std::atomic<int64_t> spin_ns_;
  std::atomic<bool> spin_adaptive_{true};
  std::atomic<uint64_t> idles_{0};
  std::atomic<uint64_t> spins_{0};
  std::atomic<uint64_t> caught_{0};
  std::string name_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_EASY_LOOPER_H
