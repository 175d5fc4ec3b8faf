#ifndef REDEZUR_RUNTIME_EASY_LOOPER_H
#define REDEZUR_RUNTIME_EASY_LOOPER_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_message.h"

namespace redezur {

// One entry of a looper's queue. It holds the handler strongly, so a handler
// lives until its last queued message is delivered or dropped.
struct QueuedMessage {
  int64_t due_ns;
  std::shared_ptr<EasyHandler> handler;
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

 private:
  void RebuildEpollLocked();
  void DrainWakeFd();

  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  mutable std::mutex mutex_;
  std::list<QueuedMessage> queue_;
  // Nodes of handled messages, reused by later posts so that a steady
  // stream of messages allocates nothing.
  std::list<QueuedMessage> spare_;
  bool dispatching_ = false;
  int64_t next_due_ns_ = INT64_MAX;
  std::string name_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_EASY_LOOPER_H
