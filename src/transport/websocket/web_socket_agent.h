#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WEB_SOCKET_AGENT_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WEB_SOCKET_AGENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/net/async_base.h"
#include "transport/net/handle_base.h"
#include "transport/websocket/websocket_frame.h"
#include "transport/websocket/websocket_tcp.h"

namespace convtrans {
namespace engine {

// Owns one upgraded connection: a receive loop on the thread
// "webSocketAgent" that hands each complete message to the handler, and
// sends from any thread under one send mutex.
class webSocketAgent : public AsyncBase {
 public:
  explicit webSocketAgent(std::unique_ptr<WebSocketTcp> connection);
  ~webSocketAgent() override;

  // Stores the handler (the identifier only when non-null) and passes both
  // to the connection for its network-status messages. May be called with
  // null to detach; waits for a message being handed on to finish.
  void SetHandler(HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler,
                  const void* log_id);
  // Starts the receive thread; always 1.
  int Start();
  // A text message, fragmented above WebSocketTcp::kMaxTextFrame bytes.
  // Returns the payload bytes written, or the failed write's result.
  int SendText(const std::string& text);
  int SendBinaryVector(const std::vector<uint8_t>& bytes);
  int SendBinaryBytes(const uint8_t* data, size_t length);
  // One empty ping: 0 on success, negative on failure.
  int Ping();
  // Stops the receive thread (bounded: the socket is shut down first),
  // joins it and closes the socket. Safe to call twice and from two threads.
  void Close();

  // The connection (lives until the agent is destroyed); null when none.
  WebSocketTcp* GetConnection() { return connection_.get(); }
  // True while the connection exists and its socket is open.
  bool IsConnected() const { return connection_ && connection_->IsOpen(); }

 protected:
  void Workloop() override;
  void OnError(const std::string& message) override;

 private:
  void Deliver(util::WebsocketFrame* frame);
  int SendBinaryLocked(const uint8_t* data, size_t length);

  // Routes the connection's network-status messages through Deliver.
  class Forwarder : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
   public:
    explicit Forwarder(webSocketAgent* agent) : agent_(agent) {}
    void Handle(util::WebsocketFrame* frame) override { agent_->Deliver(frame); }

   private:
    webSocketAgent* agent_;
  };

  std::unique_ptr<WebSocketTcp> connection_;
  Forwarder forwarder_{this};
  // Guards the handler against SetHandler(null) while a message is handed
  // on; recursive so the handler may detach itself from inside Handle.
  std::recursive_mutex handler_mutex_;
  HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler_ = nullptr;
  const void* log_id_ = nullptr;
  std::mutex send_mutex_;
  std::mutex close_mutex_;
  // Set once the owner closes: read failures after it are not reported.
  std::atomic<bool> closing_{false};
};

}  // namespace engine
}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WEB_SOCKET_AGENT_H
