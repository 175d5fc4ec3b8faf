#ifndef REDEZUR_DIALOG_SESSION_ORV_SESSION_BASE_H
#define REDEZUR_DIALOG_SESSION_ORV_SESSION_BASE_H

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dialog/session/dialog_codes.h"
#include "dialog/session/orv_event.h"
#include "dialog/session/orv_request_param.h"
#include "dialog/session/websocket_frame_result_converter.h"
#include "transport/net/handle_base.h"
#include "transport/websocket/web_socket_agent.h"
#include "transport/websocket/websocket_frame.h"
#include "transport/websocket/websocket_tcp.h"
#include "transport/websocket/websocket_url.h"

namespace redezur {

// Session status (`orvStatus`); only Started admits actions.
enum OrvSessionStatus {
  kOrvStatusBegin = 0,
  kOrvStatusInitialized = 1,
  kOrvStatusStarted = 2,
  kOrvStatusFailed = 3,
  kOrvStatusCancelled = 4,
};

// Numbered actions of sendAction.
enum OrvActionCode {
  kOrvActionSendHumanSpeech = 1,
  kOrvActionStopHumanSpeech = 2,
  kOrvActionCancelHumanSpeech = 3,
  kOrvActionHumanRequestToSpeak = 4,
  kOrvActionHumanListeningStarted = 5,
  kOrvActionHumanListeningEnded = 6,
  kOrvActionAvatarStateChanged = 7,
  kOrvActionRequestToRespond = 8,
  kOrvActionHeartBeat = 9,
  kOrvActionCustomMessage = 10,
};

// The event of one received message (text, binary, close or a local
// receive failure), or null when it gives none; what the session's frame
// handling starts from.
std::unique_ptr<OrvEvent> SessionEventOfFrame(IWebSocketFrameResultConverter* converter,
                                              const util::WebsocketFrame& frame,
                                              const void* log_id);

// One WebSocket connection to the dialog service and the state of the dialog
// over it. Connects in its constructor; the agent's receive thread calls
// Handle for every message; the protocol modes add their opening and closing
// exchanges on top.
class orvSessionBase : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
 public:
  // Connects (URL parse, TCP, TLS, upgrade); throws util::ExceptionWithString
  // on every failure. `options` carries extra trusted roots for TLS.
  orvSessionBase(const std::string& url, IOrvRequestParam* param, const void* log_id,
                 const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~orvSessionBase() override;
  orvSessionBase(const orvSessionBase&) = delete;
  orvSessionBase& operator=(const orvSessionBase&) = delete;

  void Handle(util::WebsocketFrame* frame) override;
  // One binary message; the payload bytes written, or 0 or less.
  virtual int sendAudio(const uint8_t* data, size_t length);
  virtual void setHandler(HandleBaseOneParamWithReturnVoid<OrvEvent>* handler);
  virtual bool initialize();
  virtual bool start();
  virtual bool shutdown();
  virtual int ping();
  virtual bool asyncClose(bool async);
  virtual bool cancel();
  virtual void waitExit();

  bool sendAction(int code);
  bool updateAttributes(const Json::Value& attributes);
  void startPingThread();
  void waitExitPing();
  void addHeartBeatLatency(OrvEvent* event);
  // Stops the keep-alive thread and detaches from the agent, so no other
  // thread calls into the session any more. Owners call it before the
  // session is destroyed: once a destructor runs, the object's dynamic type
  // is changing and no other thread may dispatch on it. Safe to repeat.
  void quiesce();
  // A deleter for shared owners that quiesces first.
  struct QuiescingDeleter {
    void operator()(orvSessionBase* session) const;
  };

  // Parses the service URL, or the direct host text when the URL is empty.
  // Every field is bounded; a malformed or over-long text throws
  // util::ExceptionWithString with kOrvUrlParseError.
  static convtrans::WebSocketUrl parseUrl(const std::string& url, const std::string& host);

  int getStatus();
  bool isConnected() const { return wsa_ && wsa_->IsConnected(); }
  bool isPingThreadRunning() const { return ping_running_.load(); }

 protected:
  // Waits while orvStatus equals `status`, at most timeout_ms (the receive
  // time-out when negative). A service that never answers fails the session:
  // status Failed, one TaskFailed event (51, flagged) to the handler, the
  // connection closed. Returns the status reached.
  int waitWhileStatus(int status, int timeout_ms = -1);
  // The bound of every wait for the service's answer.
  int serviceWaitTimeoutMs() const;
  void setStatus(int status);
  // Hands a locally made event to the handler, serialised with the frames.
  void deliverLocalEvent(const OrvEvent& event);
  void setPingIntervals(uint64_t ping_ms, uint64_t heart_beat_ms) {
    ping_interval_ms_ = ping_ms;
    heart_beat_interval_ms_ = heart_beat_ms;
  }
  // Silence after which a 640-byte keep-alive goes out (15 s).
  void setSilenceKeepAliveMs(uint64_t ms) { silence_keepalive_ms_ = ms; }
  const void* logId() const { return log_id_; }

  // Status, guarded by status_mutex_ and broadcast on status_cond_.
  int orvStatus = kOrvStatusBegin;
  IOrvRequestParam* param_;
  std::unique_ptr<convtrans::engine::webSocketAgent> wsa_;
  std::string url_;
  std::mutex status_mutex_;
  std::condition_variable status_cond_;
  std::atomic<bool> disconnect_flag{false};
  std::mutex wait_exit_mutex_;

 private:
  void pingThreadFunc();
  void closeFromFrame();
  bool sendText(const std::string& text);
  convtrans::LatencyStats* latencyStats();

  int protocol_mode_;
  const void* log_id_;

  std::mutex ping_mutex_;  // start and join of the keep-alive thread
  std::thread ping_thread_;
  std::atomic<bool> ping_running_{false};
  std::atomic<bool> ping_stop_{false};
  std::atomic<uint64_t> ping_interval_ms_{0};
  std::atomic<uint64_t> heart_beat_interval_ms_{0};
  std::atomic<uint64_t> silence_keepalive_ms_{15000};

  std::mutex frame_mutex_;  // held for every Handle and every local delivery
  bool detached_ = false;   // under frame_mutex_: no more frame handling
  HandleBaseOneParamWithReturnVoid<OrvEvent>* handler_ = nullptr;
  std::unique_ptr<IWebSocketFrameResultConverter> converter_;

  std::mutex async_close_mutex_;
  std::thread async_close_thread_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_SESSION_BASE_H
