#ifndef REDEZUR_TESTS_TESTING_ENGINE_RTC_RELAY_HOST_H
#define REDEZUR_TESTS_TESTING_ENGINE_RTC_RELAY_HOST_H

// A host of the RTC chain: a public Conversation whose every RTCMessage is
// sent over the host's own WebSocket connection to the service, and every
// text the service sends back is handed to Conversation::GetResponse, from
// a thread of the host's own (never from inside a callback).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {
namespace testing {

struct RelayedEvent {
  int type = 0;
  int sub_type = 0;
  int dialog_state = -1;  // DialogStateChanged only
  int channel_select = -1;
  int bytes = 0;
  std::string text;
};

class RtcRelayHost {
 public:
  RtcRelayHost();
  ~RtcRelayHost();

  // Opens the host's link to the service at url.
  bool Open(const std::string& url, const std::string& token,
            const convtrans::WebSocketTcpOptions& options);
  Conversation* conversation() { return conversation_; }
  // Sends a text of the host's own (what its real-time channel would say).
  bool Send(const std::string& text);
  // Waits until an event of the type (and sub type, when not negative) has
  // arrived count times.
  bool WaitFor(int type, int sub_type = -1, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least bytes of UserBinary audio have arrived.
  bool WaitForUserAudio(size_t bytes, std::chrono::milliseconds timeout);
  std::vector<RelayedEvent> Events();
  std::vector<uint8_t> UserAudio();
  // Results of the GetResponse calls that were not 0.
  std::vector<int> FailedResponses();
  // Stops the reader and deletes the conversation.
  void Close();

 private:
  static void OnEvent(ConvEvent* event, void* user);
  void Read();

  Conversation* conversation_ = nullptr;
  std::unique_ptr<convtrans::WebSocketTcp> link_;
  std::thread reader_;
  std::mutex send_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RelayedEvent> events_;
  std::vector<uint8_t> user_audio_;
  std::vector<int> failed_responses_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_RTC_RELAY_HOST_H
