#ifndef REDEZUR_ENGINE_PROTOCOL_WS_INTERACTION_PROTOCOL_H
#define REDEZUR_ENGINE_PROTOCOL_WS_INTERACTION_PROTOCOL_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dialog/orv_callback.h"
#include "dialog/orv_request.h"
#include "engine/protocol/base_interaction_protocol.h"
#include "redezur/conv_event.h"
#include "runtime/looper/answer_slots.h"
#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_looper.h"
#include "runtime/looper/handler_thread.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

class ConvEvent;
class OrvEvent;
class WsInteractionProtocol;

// Messages of "ws_int_pro_thread".
enum WsIntProCommand : int32_t {
  MSG_INT_PRO_CMD_CONNECT = 0,
  MSG_INT_PRO_CMD_EXIT = 1,
  MSG_INT_PRO_CMD_START = 2,
  MSG_INT_PRO_CMD_STOP = 3,
  MSG_INT_PRO_CMD_AUDIO = 4,
  MSG_INT_PRO_CMD_SEND_HUMAN_SPEECH = 5,
  MSG_INT_PRO_CMD_STOP_HUMAN_SPEECH = 6,
  MSG_INT_PRO_CMD_CANCEL_HUMAN_SPEECH = 7,
  MSG_INT_PRO_CMD_REQUEST_TO_SPEAK = 8,
  MSG_INT_PRO_CMD_LISTENING_STARTED = 9,
  MSG_INT_PRO_CMD_LISTENING_ENDED = 10,
  MSG_INT_PRO_CMD_AVATAR_STATE_CHANGED = 11,
  MSG_INT_PRO_CMD_REQUEST_TO_RESPOND = 12,
};

// The avatar state change that message 11 owns.
struct AvatarStateTexts {
  std::string seq_id;
  std::string from_state;
  std::string to_state;
};

class WsIntProHandler : public EasyHandler {
 public:
  explicit WsIntProHandler(WsInteractionProtocol* protocol) : protocol_(protocol) {}
  ~WsIntProHandler() override { protocol_ = nullptr; }
  void HandleMessage(EasyMessage& message) override;
  void DropMessage(EasyMessage& message) override;

 private:
  WsInteractionProtocol* protocol_;
};

// The WebSocket chain: one worker thread that owns at most one dialog
// request of the configured protocol mode; the caller waits for its answer.
class WsInteractionProtocol : public BaseInteractionProtocol {
 public:
  // `options` reaches every request's connection (extra trusted roots).
  explicit WsInteractionProtocol(
      const void* log_handle,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions());
  ~WsInteractionProtocol() override;

  void Init(const ProtocolEventCallback& sink, const OrvConfig& config,
            ConvEngine* engine) override;
  void Release(bool force) override;
  int Connect(const OrvConfig& config, int conv_mode) override;
  int Start(const OrvConfig& config, int conv_mode) override;
  int Stop() override;
  int SendAudioData(const void* data, int bytes) override;
  int SendHumanSpeech() override;
  int StopHumanSpeech() override;
  int CancelHumanSpeech() override;
  int SendHumanRequestToSpeak(std::string action) override;
  int SendHumanListeningStarted() override;
  int SendHumanListeningEnded() override;
  int RequestToRespond(std::string json) override;
  int SendAvatarStateChanged(std::string json) override;
  int UpdateResponseData(std::string text) override;
  int SetExtendParams(std::string json) override;
  int SetCustomParams(std::string json) override;
  int SetParam(std::string key, std::string value) override;
  int UpdateInfo(std::string json) override;
  int SendCustomMessage(std::string json) override;

  // The dialog session's event entry (every slot of the callback table).
  static void OnOrvEvent(OrvEvent* event, void* user);
  // The ConvEvent of a session event, built in *out: Binary events from
  // the bytes, texts that are JSON from the text (read once: a reading the
  // event carries is used), other texts as failures. Takes the event's
  // bytes, text and reading where it can: the event is not read after.
  static void BuildConvEvent(OrvEvent* event, std::string task_id, std::string local_task_id,
                             std::optional<ConvEvent>* out);

  int32_t GetSessionState() const { return session_state_.load(); }

  // Wait limits.
  static constexpr std::chrono::milliseconds kWaitLimit{4000};
  static constexpr std::chrono::milliseconds kStopWaitLimit{3000};

 private:
  friend class WsIntProHandler;

  // The answer slot a waited message's poster waits on; kWakeNone: none.
  enum WakeUp { kWakeNone = -1, kWakeConnect, kWakeStart, kWakeStop, kWakeRelease, kWakeSlots };

  // One waited operation: posts under the protocol mutex and waits for the
  // worker's answer to this very message, at most `limit`.
  int PostAndWait(EasyMessage message, WakeUp wake, std::chrono::milliseconds limit,
                  const char* finish_line, const char* timeout_line, bool info_finish);
  // Runs one message of the worker; the result it stored. `deliver`: hand
  // over the events deferred meanwhile (not when the worker runs a message
  // inside that hand-over: the outer hand-over goes on with them).
  int Dispatch(EasyMessage& message, bool deliver = true);
  int HandleIntProCmdConnect(int conv_mode);
  int HandleIntProCmdExit(bool force);
  int HandleIntProCmdStart();
  int HandleIntProCmdStop();
  int HandleIntProCmdAudio(const uint8_t* data, int bytes);
  int HandleAction(int action, const char* failure_line);
  int HandleIntProCmdRequestToSpeak(const std::string& action);
  int HandleIntProCmdAvatarStateChanged(AvatarStateTexts* texts);
  void SetRequestParameters(int conv_mode);
  void SetRequestExtendParameters();
  void DeleteRequest(const char* line);
  bool Connected() const;
  void DeliverDeferred();
  void SetConnecting(bool connecting);
  void AwaitConnectAnswer();
  // With defer_mutex_ held: a session event of `type` came in.
  void NoteConnectAnswer(int type);
  // Runs a request call that waits for the service without the protocol
  // mutex: the session's receive thread may be inside the sink, whose
  // policy calls back into the protocol. Worker only, inside a message.
  int WithoutProtocolMutex(const std::function<int()>& call);
  static WakeUp WakeUpOf(int code);

  const void* log_handle_;
  convtrans::WebSocketTcpOptions options_;
  OrvCallback callback_table_;
  std::unique_ptr<OrvRequest> request_;
  std::shared_ptr<HandlerThread> worker_;
  std::shared_ptr<EasyLooper> looper_;
  std::shared_ptr<WsIntProHandler> handler_;
  std::mutex request_mutex_;
  // Answers of the worker, by message serial (param4): taken and posted
  // under the protocol mutex, waited for without it.
  AnswerSlots answers_{kWakeSlots};
  // Set by Release (guarded by the protocol mutex).
  bool releasing_ = false;
  // Session events that arrive while the worker holds the protocol mutex
  // (on any thread) wait here, in order, and the worker hands them to the
  // sink once it has let go: the policy's event handling calls back into
  // the protocol, so the sink never runs while that mutex is taken.
  // Also those that arrive while the worker's connect waits without the
  // mutex: they belong before the connect's ConversationConnected.
  std::mutex defer_mutex_;
  bool worker_in_message_ = false;
  bool connecting_ = false;
  bool connect_answered_ = false;
  std::condition_variable connect_answer_cv_;
  static constexpr std::chrono::milliseconds kConnectAnswerWait{2000};
  bool flushing_ = false;
  std::deque<std::unique_ptr<ConvEvent>> deferred_events_;
  // The connected event of the current connect (worker only).
  std::unique_ptr<ConvEvent> connected_event_;
  // The worker's hold on the protocol mutex during a message.
  std::unique_lock<std::mutex>* held_lock_ = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_WS_INTERACTION_PROTOCOL_H
