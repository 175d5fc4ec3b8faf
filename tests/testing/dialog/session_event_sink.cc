/*
 * Keeps a copy of each event a session hands over, unless it is filtered out, and lets tests wait
 * for events with a time limit. Handle appends under the mutex and then notifies. The waits test
 * the whole stored list, so events that came earlier satisfy them as well, until Reset empties it.
 */
#include "testing/dialog/session_event_sink.h"

#include <chrono>

namespace redezur {
namespace testing {

void SessionEventSink::Handle(OrvEvent* event) {
  // Filtered before storing, so skipped reports never count towards WaitCount or match in
  // WaitType.
  if (skip_network_status_ && event->getMsgType() == ToInt(OrvEventType::NetworkStatus)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event->getMsgType(), event->getStatusCode(), event->getFlag(),
                       event->allResponse(), event->binaryData().size()});
  }
  // Notified after the lock is released, so a woken waiter need not block on this thread for the
  // mutex.
  cond_.notify_all();
}

bool SessionEventSink::WaitCount(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return events_.size() >= count; });
}

bool SessionEventSink::WaitType(int type, int timeout_ms, Event* first) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto find = [&]() -> const Event* {
    for (const auto& e : events_) {
      if (e.type == type) return &e;
    }
    return nullptr;
  };
  if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return find() != nullptr; })) {
    return false;
  }
  // The wait returns with the mutex held, so the list cannot change and this second search finds
  // the event again.
  if (first != nullptr) *first = *find();
  return true;
}

bool SessionEventSink::WaitMatch(const std::function<bool(const Event&)>& match, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : events_) {
      // `match` runs with the mutex held and must not call back into this sink.
      if (match(e)) return true;
    }
    return false;
  });
}

std::vector<SessionEventSink::Event> SessionEventSink::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<int> SessionEventSink::Types() {
  std::vector<int> types;
  for (const auto& e : All()) types.push_back(e.type);
  return types;
}

int SessionEventSink::Count(int type) {
  int n = 0;
  for (const auto& e : All()) n += e.type == type ? 1 : 0;
  return n;
}

size_t SessionEventSink::BinaryBytes() {
  size_t n = 0;
  for (const auto& e : All()) n += e.bytes;
  return n;
}

void SessionEventSink::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

}  // namespace testing
}  // namespace redezur
