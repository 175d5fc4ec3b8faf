/*
 * Runs the receive thread of one WebSocket connection and puts writes to it in sequence. Workloop
 * reads frames, hands complete messages and closes to the handler under handler_mutex_, and
 * answers pings under send_mutex_, which the send methods share. Shutdown has a fixed order: set
 * closing_, stop the loop, wake the reader, join it, and only then release the connection. On the
 * receive thread itself Close leaves out the join.
 */
#include "transport/websocket/web_socket_agent.h"

#include <algorithm>

#include "runtime/log/log_macros.h"
#include "transport/net/exception_with_string.h"

namespace convtrans {
namespace engine {

namespace {
const char kTag[] = "WebSocketAgent";
}

webSocketAgent::webSocketAgent(std::unique_ptr<WebSocketTcp> connection)
    : AsyncBase("webSocketAgent"), connection_(std::move(connection)) {}

webSocketAgent::~webSocketAgent() {
  RZ_LOGD(kTag, "[%p] \t\t\twebSocketAgent destructor, join ...", log_id_);
  // Bounded even without Close: wake the reader before waiting for it.
  closing_ = true;
  Stop();
  if (connection_) connection_->StopReading();
  Join();
  // Only after the join, because Workloop uses connection_ without checking it.
  connection_.reset();
  {
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    handler_ = nullptr;
  }
  RZ_LOGD(kTag, "[%p] \t\t\twebSocketAgent destructor done", log_id_);
}

void webSocketAgent::SetHandler(HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler,
                                const void* log_id) {
  // Waits for a Handle call running on another thread, so once the handler has been replaced the
  // old one is no longer being called from here.
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  handler_ = handler;
  if (log_id != nullptr) log_id_ = log_id;
  if (connection_) connection_->SetHandler(handler ? &forwarder_ : nullptr, log_id);
}

int webSocketAgent::Start() {
  AsyncBase::Start();
  return 1;
}

void webSocketAgent::Deliver(util::WebsocketFrame* frame) {
  // Held during the callback. The mutex is recursive so that a handler may call SetHandler from
  // inside Handle.
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  if (handler_ == nullptr) {
    RZ_LOGW(kTag, "[%p] The handler of ws frame is nullptr, may lose event!!!", log_id_);
    return;
  }
  handler_->Handle(frame);
}

void webSocketAgent::Workloop() {
  RZ_LOGD(kTag, "[Key Thread] (webSocketAgent) begin ...");
  RZ_LOGI(kTag, "[%p] webSocketAgent::Workloop enter with id 0x%lx.", log_id_,
          static_cast<unsigned long>(pthread_self()));
  // Buffers live for the whole loop so steady-state frames allocate nothing.
  std::vector<uint8_t> frame;
  frame.reserve(256);
  WsFrameHeader header;
  util::WebsocketFrame message;
  util::WebsocketFrame delivered;
  while (ShouldContinue()) {
    WsFrameEvent event = WsFrameEvent::kNone;
    int rc;
    try {
      rc = connection_->ReadFrame(&frame, &header, &message, &event);
    } catch (const util::ExceptionWithString&) {
      // A deliberate close wakes the reader this way; only a failure the
      // owner did not ask for is reported.
      if (closing_) break;
      throw;
    }
    if (rc != 0) {
      if (closing_) break;
      RZ_LOGW(kTag, "[%p] webSocketAgent::Workloop found error. ret:%d", log_id_, rc);
      // The loop is marked as stopped before the handler hears of the failure, so a handler that
      // reacts at once finds the agent already stopping.
      Stop();
      run_ = false;
      joinable_ = false;
      OnError("recv websocket frame failed socket may closed");
      break;
    }
    switch (event) {
      case WsFrameEvent::kMessageComplete:
      case WsFrameEvent::kClose:
        // Hand the message over by swapping buffers; both keep capacity.
        delivered.type = message.type;
        delivered.close_code = message.close_code;
        delivered.data.swap(message.data);
        Deliver(&delivered);
        delivered.data.clear();
        message.data.clear();
        break;
      case WsFrameEvent::kPing: {
        // Echo the ping's payload in a pong, like any other write under the
        // send mutex.
        std::lock_guard<std::mutex> lock(send_mutex_);
        // The frame buffer starts with the frame header. With a header of 2 bytes and a frame of
        // 7, the pong carries the last 5.
        const size_t hs = static_cast<size_t>(header.header_size);
        connection_->SendFrame(kWsOpPong, frame.data() + hs, frame.size() - hs, kFrameWhole);
        break;
      }
      case WsFrameEvent::kPong: break;
      case WsFrameEvent::kNone:
        if (!header.fin) {
          RZ_LOGW(kTag, "[%p] The fin of ws frame is FALSE, may lose event!!!", log_id_);
        }
        break;
    }
    if (!run_) break;
  }
  RZ_LOGI(kTag, "[%p] webSocketAgent::Workloop exit with id:0x%lx.", log_id_,
          static_cast<unsigned long>(pthread_self()));
  MarkLoopEnded();
  RZ_LOGD(kTag, "[Key Thread] (webSocketAgent) done");
}

// Reports a local failure as a close frame, so the handler learns of it the same way as of a close
// by the peer. The code kLocalFailure marks it, and the data holds the message text. Without a
// handler the report is dropped.
void webSocketAgent::OnError(const std::string& message) {
  util::WebsocketFrame frame;
  frame.type = util::WebsocketFrame::kClose;
  frame.data.assign(message.begin(), message.end());
  frame.close_code = util::WebsocketFrame::kLocalFailure;
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  if (handler_ != nullptr) handler_->Handle(&frame);
}

// Text above kMaxTextFrame bytes is split: two and a half times the limit goes out as a first, a
// middle and a last fragment. send_mutex_ is held for the whole text, so no other message or pong
// from this agent lands between the fragments.
int webSocketAgent::SendText(const std::string& text) {
  if (!connection_) return -1;
  std::lock_guard<std::mutex> lock(send_mutex_);
  const size_t kChunk = WebSocketTcp::kMaxTextFrame;
  if (text.size() <= kChunk) return connection_->SendFrame(kWsOpText, text, kFrameWhole);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
  size_t offset = 0;
  int total = 0;
  while (offset < text.size()) {
    size_t n = std::min(kChunk, text.size() - offset);
    FrameFragment kind =
        offset == 0 ? kFrameFirst : (offset + n == text.size() ? kFrameLast : kFrameMiddle);
    int rc = connection_->SendFrame(kWsOpText, data + offset, n, kind);
    // A failure part way returns its own code, not the bytes sent so far.
    if (rc <= 0) return rc;
    offset += static_cast<size_t>(rc);
    total += rc;
  }
  return total;
}

// The caller holds send_mutex_. The time of the last send is marked only when bytes were written,
// so a failed write does not count as activity.
int webSocketAgent::SendBinaryLocked(const uint8_t* data, size_t length) {
  int rc = connection_->SendFrame(kWsOpBinary, data, length, kFrameWhole);
  if (rc > 0) connection_->latency_stats().MarkDataSent();
  return rc;
}

int webSocketAgent::SendBinaryVector(const std::vector<uint8_t>& bytes) {
  return SendBinaryBytes(bytes.data(), bytes.size());
}

int webSocketAgent::SendBinaryBytes(const uint8_t* data, size_t length) {
  if (!connection_) return -1;
  std::lock_guard<std::mutex> lock(send_mutex_);
  return SendBinaryLocked(data, length);
}

int webSocketAgent::Ping() {
  if (!connection_) return -1;
  std::lock_guard<std::mutex> lock(send_mutex_);
  RZ_LOGV(kTag, "[%p] do PING ->", log_id_);
  return connection_->Ping();
}

void webSocketAgent::Close() {
  // Makes concurrent calls wait in line; a later one finds the connection closed and returns.
  std::lock_guard<std::mutex> close_lock(close_mutex_);
  if (!connection_ || !connection_->IsOpen()) {
    RZ_LOGW(kTag, "[%p] websocket has closed.", log_id_);
    return;
  }
  // Set before the reader is woken, or Workloop would take the shutdown for a failure and report
  // it through OnError.
  closing_ = true;
  Stop();
  // Shut the socket down first: a reader blocked on a silent peer wakes at
  // once, so the join below is bounded.
  connection_->StopReading();
  // A handler may call Close from inside Handle, which runs on the receive thread, and a thread
  // that joins itself would never return.
  if (IsWorkerThread()) {
    RZ_LOGW(kTag, "[%p] Close called on the receive thread, not joining.", log_id_);
  } else {
    // send_mutex_ must not be held yet: the reader may be waiting for it to send a pong, and the
    // join would then never end.
    Join();
  }
  {
    // No write may be using the descriptor while it is released.
    std::lock_guard<std::mutex> lock(send_mutex_);
    connection_->Close();
  }
  RZ_LOGI(kTag, "[%p] websocket close done.", log_id_);
}

}  // namespace engine
}  // namespace convtrans
