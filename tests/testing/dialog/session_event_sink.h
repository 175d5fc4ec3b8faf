#ifndef REDEZUR_TESTS_TESTING_DIALOG_SESSION_EVENT_SINK_H
#define REDEZUR_TESTS_TESTING_DIALOG_SESSION_EVENT_SINK_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dialog/session/orv_event.h"
#include "transport/net/handle_base.h"

namespace redezur {
namespace testing {

// What a dialog session hands to its handler: a copy of every event, in
// order, with bounded waits.
class SessionEventSink : public HandleBaseOneParamWithReturnVoid<OrvEvent> {
 public:
  struct Event {
    int type;
    int status;
    int flag;
    std::string text;
    size_t bytes;  // binary payload
  };

  // skip_network_status: leave out the connection's own NetworkStatus
  // reports, so that only what the service said is kept.
  explicit SessionEventSink(bool skip_network_status = false)
      : skip_network_status_(skip_network_status) {}

  void Handle(OrvEvent* event) override;

  // Waits until `count` events arrived.
  bool WaitCount(size_t count, int timeout_ms = 5000);
  // Waits for an event of `type`; the first of them is copied to `first`.
  bool WaitType(int type, int timeout_ms = 5000, Event* first = nullptr);
  // Waits for an event that `match` accepts.
  bool WaitMatch(const std::function<bool(const Event&)>& match, int timeout_ms);

  std::vector<Event> All();
  std::vector<int> Types();
  int Count(int type);
  size_t BinaryBytes();
  void Reset();

 private:
  const bool skip_network_status_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Event> events_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_SESSION_EVENT_SINK_H
