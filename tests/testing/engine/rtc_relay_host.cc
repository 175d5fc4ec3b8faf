/*
 * Plays the application between a Conversation and the service. Commands raised by the
 * conversation leave through OnEvent and Send, and texts from the service come back through Read
 * on its own thread into GetResponse. Events and audio gather under mutex_, where the Wait calls
 * watch them, while send_mutex_ guards sending and the release of the link. Open comes before any
 * traffic, and Close ends the reader before it deletes the conversation.
 */
#include "testing/engine/rtc_relay_host.h"

#include "dialog/session/orv_session_base.h"
#include "redezur/conv_types.h"

namespace redezur {
namespace testing {

RtcRelayHost::RtcRelayHost()
    : conversation_(Conversation::CreateConversation(&RtcRelayHost::OnEvent, nullptr, this)) {}

RtcRelayHost::~RtcRelayHost() { Close(); }

bool RtcRelayHost::Open(const std::string& url, const std::string& token,
                        const convtrans::WebSocketTcpOptions& options) {
  link_ = convtrans::WebSocketTcp::Connect(orvSessionBase::parseUrl(url, ""), -1, token, 2, 500,
                                           1000, 1000, 600, "", nullptr, options);
  if (link_ == nullptr) return false;
  // The reader starts only once link_ is set, as Read uses it without a lock or a null check.
  reader_ = std::thread([this] { Read(); });
  return true;
}

// Callbacks and the test may send from different threads, so frames go out one at a time. Without
// a link, before Open or after Close, the result is false.
bool RtcRelayHost::Send(const std::string& text) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return link_ != nullptr && link_->SendFrame(1, text, convtrans::kFrameWhole) > 0;
}

void RtcRelayHost::OnEvent(ConvEvent* event, void* user) {
  auto* host = static_cast<RtcRelayHost*>(user);
  RelayedEvent seen;
  seen.type = event->GetMsgType();
  seen.sub_type = event->GetSubMsgType();
  seen.bytes = event->GetBinaryDataSize();
  seen.text = event->GetAllResponse() != nullptr ? event->GetAllResponse() : "";
  if (seen.type == ConvEvent::kDialogStateChanged)
    seen.dialog_state = event->GetDialogStateChanged();
  if (seen.type == ConvEvent::kUserBinary) seen.channel_select = event->GetChannelSelect();
  // Every command goes out over the host's channel, in the order given.
  if (seen.type == ConvEvent::kRTCMessage) host->Send(seen.text);
  std::lock_guard<std::mutex> lock(host->mutex_);
  // Audio is joined into one buffer in order of arrival; the event keeps its byte count but not
  // the data as text.
  if (seen.type == ConvEvent::kUserBinary) {
    const char* data = event->GetBinaryDataInChar();
    host->user_audio_.insert(host->user_audio_.end(), data, data + seen.bytes);
    seen.text.clear();
  }
  host->events_.push_back(std::move(seen));
  host->cv_.notify_all();
}

void RtcRelayHost::Read() {
  for (;;) {
    std::vector<uint8_t> frame;
    convtrans::WsFrameHeader header;
    util::WebsocketFrame message;
    convtrans::WsFrameEvent event = convtrans::WsFrameEvent::kNone;
    int read = -1;
    // An exception leaving the thread's function would end the process, so it is treated as a
    // failed read, which ends the loop.
    try {
      read = link_->ReadFrame(&frame, &header, &message, &event);
    } catch (...) {
      read = -1;
    }
    if (read != 0 || event == convtrans::WsFrameEvent::kClose) return;
    // The service's audio would go to the host's player; only texts return.
    if (event != convtrans::WsFrameEvent::kMessageComplete ||
        message.type != util::WebsocketFrame::kText) {
      continue;
    }
    const std::string text(message.data.begin(), message.data.end());
    // While Disconnect runs (its Stop is what the service answers) the
    // call is refused with 55: the host hands the message over once more.
    int result = conversation_->GetResponse(text.c_str());
    // At most 400 tries 5 ms apart, about 2 s. Another result ends the retries at once, and one
    // that is still not 0 is kept for FailedResponses.
    for (int i = 0; result == kInvalidState && i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      result = conversation_->GetResponse(text.c_str());
    }
    if (result != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_responses_.push_back(result);
    }
  }
}

// Events are never removed, so the count covers the host's whole life: to wait for a second event
// of a type, pass 2. A negative sub_type matches them all.
bool RtcRelayHost::WaitFor(int type, int sub_type, int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const RelayedEvent& e : events_) {
      if (e.type == type && (sub_type < 0 || e.sub_type == sub_type)) ++seen;
    }
    return seen >= count;
  });
}

bool RtcRelayHost::WaitForUserAudio(size_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return user_audio_.size() >= bytes; });
}

std::vector<RelayedEvent> RtcRelayHost::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<uint8_t> RtcRelayHost::UserAudio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_audio_;
}

std::vector<int> RtcRelayHost::FailedResponses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_responses_;
}

// The reader is joined first, so that no GetResponse call is running when the conversation is
// deleted. The link is released last, so a command raised during the deletion still finds it, and
// send_mutex_ is taken only then because such a command locks it in Send. A second call, as from
// the destructor, finds nothing left to do.
void RtcRelayHost::Close() {
  if (reader_.joinable()) {
    link_->StopReading();
    reader_.join();
  }
  delete conversation_;
  conversation_ = nullptr;
  std::lock_guard<std::mutex> lock(send_mutex_);
  link_.reset();
}

}  // namespace testing
}  // namespace redezur
