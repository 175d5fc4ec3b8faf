/*
 * Runs a speech conversation over a WebSocket session. Public commands become messages to one
 * worker thread: PostAndWait posts them, Dispatch runs them under the protocol mutex, and answer
 * slots carry the result back to the waiting caller. Audio and parameter setters skip that queue
 * and reach the request on the caller's own thread. Session events enter through OnOrvEvent, which
 * passes them on directly or queues them while the worker is busy, so that their order holds. The
 * protocol mutex is taken before the request or the defer mutex. Init comes first, then Connect,
 * then Start; after Release, commands are refused.
 */
#include "engine/protocol/ws_interaction_protocol.h"

#include <chrono>
#include <utility>

#include "dialog/session/dialog_codes.h"
#include "dialog/session/orv_event.h"
#include "dialog/session/orv_session_base.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/protocol/protocol_codes.h"
#include "redezur/conv_event.h"
#include "redezur/conv_types.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "transport/net/transport_codes.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "WsIntPro";
constexpr int kConnectedTriggerLine = 975;

// The host reads the statuses of failed connections by their public names.
static_assert(kFailureConnection == kTransportConnectFailed &&
                  kFailureConnection == kOrvConnectionFailure,
              "connection failure status");
static_assert(kFailureUpgradeRefused == kWsUpgradeRefused, "upgrade status");
static_assert(kFailureTlsSetup == kWsTlsSetupFailed, "TLS set-up status");
static_assert(kFailureTlsHandshake == kWsTlsHandshakeFailed, "TLS handshake status");
static_assert(kFailureHandshake == kWsHandshakeFailed, "handshake status");
static_assert(kFailureNameResolution == kWsNameNotResolved, "name resolution status");

// Whether the root must be an object is left to the caller: most check isObject afterwards, while
// SendCustomMessage takes whatever parses.
bool ParseJson(const std::string& text, Json::Value* out) {
  return config_json::ParseDocument(text, out, true);
}

std::string Compact(const Json::Value& value) { return config_json::WriteCompact(value); }

// Several modes share a name, for example kModeMixKwsDuplex and kModeMixDuplex both give "duplex".
// An unlisted mode gives null, on which SetRequestParameters leaves "Mode" unset.
const char* ModeName(int conv_mode) {
  switch (conv_mode) {
    case kModeTapToTalk:
    case kModeTapToTalkOnce: return "tap2talk";
    case kModeMixDuplex:
    case kModeMixKwsDuplex: return "duplex";
    case kModePushToTalk: return "push2talk";
    default: return nullptr;
  }
}

// Reads seq_id, from_state and to_state as texts, at the top level or
// from the payload of an "AvatarStateChanged" message.
bool ReadAvatarTexts(const Json::Value& root, AvatarStateTexts* out) {
  // All three members must be present, as strings or as integers that fit an int: seq_id 7,
  // from_state "idle" and to_state "busy" give "7", "idle" and "busy", while a null, a boolean or
  // 2147483648 fails the read. A failure can leave earlier fields filled, so the caller has to
  // drop the whole result.
  auto read = [out](const Json::Value& object) {
    static const char* const kNames[] = {"seq_id", "from_state", "to_state"};
    std::string* fields[] = {&out->seq_id, &out->from_state, &out->to_state};
    for (int i = 0; i < 3; ++i) {
      const Json::Value* member = config_json::FindMember(object, kNames[i]);
      if (member == nullptr || member->isNull()) return false;
      if (member->isString()) {
        *fields[i] = member->asString();
      } else if (member->isInt()) {
        *fields[i] = std::to_string(member->asInt());
      } else {
        return false;
      }
    }
    return true;
  };
  if (!root.isObject()) return false;
  // One of the three names at the top level settles the form: the read then succeeds or fails
  // there, and a header and payload in the same text are not looked at.
  if (root.isMember("seq_id") || root.isMember("from_state") || root.isMember("to_state")) {
    return read(root);
  }
  const Json::Value* header = config_json::FindObject(root, "header");
  const Json::Value* payload = config_json::FindObject(root, "payload");
  if (header == nullptr || payload == nullptr) return false;
  const Json::Value* name = config_json::FindMember(*header, "name");
  if (name == nullptr || !name->isString() || name->asString() != "AvatarStateChanged")
    return false;
  return read(*payload);
}

}  // namespace

// Without a protocol nobody runs the message, so the texts that an avatar message owns are freed
// here. With one, ownership passes to Dispatch.
void WsIntProHandler::HandleMessage(EasyMessage& message) {
  if (protocol_ != nullptr) {
    protocol_->Dispatch(message);
  } else if (message.what == MSG_INT_PRO_CMD_AVATAR_STATE_CHANGED) {
    delete static_cast<AvatarStateTexts*>(message.obj);
    message.obj = nullptr;
  }
}

// Frees what a message owns without running it. Only the avatar message owns something through
// obj; a new message kind that does so needs a branch here, in HandleMessage and in the refusal
// path of PostAndWait.
void WsIntProHandler::DropMessage(EasyMessage& message) {
  if (message.what == MSG_INT_PRO_CMD_AVATAR_STATE_CHANGED) {
    delete static_cast<AvatarStateTexts*>(message.obj);
    message.obj = nullptr;
  }
}

// Creates the worker but does not start it; Init does that. The handler is given a bare pointer to
// this object and calls Dispatch through it, so the worker has to be joined before the object goes
// away.
WsInteractionProtocol::WsInteractionProtocol(const void* log_handle,
                                             const convtrans::WebSocketTcpOptions& options)
    : log_handle_(log_handle),
      options_(options),
      worker_(std::make_shared<HandlerThread>("ws_int_pro_thread")),
      handler_(std::make_shared<WsIntProHandler>(this)) {}

// After a Release the worker is already joined and this only drops what remains. Otherwise the
// join comes first, because a message still running uses the request, the looper and the handler
// that are freed below it.
WsInteractionProtocol::~WsInteractionProtocol() {
  RZ_LOGI(kTag, "[%p] WsInteractionProtocol destructor", log_handle_);
  if (worker_ != nullptr && worker_->IsRunning()) {
    // Released without Release: the worker must not outlive the protocol.
    worker_->RequestExit();
    worker_->Join();
  }
  // The request is moved into a local under the mutex and destroyed after the mutex is free, since
  // its teardown may wait for a callback that wants the same mutex.
  std::unique_ptr<OrvRequest> request;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (request_ != nullptr) {
      RZ_LOGW(kTag, "[%p] \torv_request_ should deleted", log_handle_);
      request = std::move(request_);
    }
  }
  // Outside the request mutex, as in DeleteRequest.
  request.reset();
  RZ_LOGI(kTag, "[%p] \tdestructing IntProLooper", log_handle_);
  looper_.reset();
  RZ_LOGI(kTag, "[%p] \tdestructing IntProHandler", log_handle_);
  handler_.reset();
  worker_.reset();
  engine_ = nullptr;
  RZ_LOGI(kTag, "[%p] WsInteractionProtocol destructor done", log_handle_);
}

// Takes no lock, so it has to finish before another thread uses the protocol. Until it has stored
// the looper, the posted commands are answered with kIntProWaitTimeout.
void WsInteractionProtocol::Init(const ProtocolEventCallback& sink, const OrvConfig& config,
                                 ConvEngine* engine) {
  engine_ = engine;
  event_callback_ = sink;
  config_ = config;
  // Set before a request is created: each connect passes options_ on, and Release calls Abort on
  // this same shared object to end a connect that is still waiting.
  options_.abort = std::make_shared<convtrans::ConnectAbort>();
  const int started = worker_->Start(worker_);
  RZ_LOGD(kTag, "[%p] interaction protocol thread start, ret:%d", log_handle_, started);
  // Fetched only after Start, because the looper belongs to the running thread.
  looper_ = worker_->GetLooper();
  session_state_ = kAcSessionStateInitialized;
}

// Maps a message code to the slot its poster waits on. Exit, start and stop have their own; the
// other commands up to MSG_INT_PRO_CMD_REQUEST_TO_RESPOND share kWakeConnect and are told apart by
// serial. The wake value passed to PostAndWait must agree with this mapping, or the poster waits
// until its limit.
WsInteractionProtocol::WakeUp WsInteractionProtocol::WakeUpOf(int code) {
  switch (code) {
    case MSG_INT_PRO_CMD_EXIT: return kWakeRelease;
    case MSG_INT_PRO_CMD_START: return kWakeStart;
    case MSG_INT_PRO_CMD_STOP: return kWakeStop;
    case MSG_INT_PRO_CMD_AUDIO: return kWakeNone;
    default:
      // The range test relies on MSG_INT_PRO_CMD_REQUEST_TO_RESPOND being the highest command
      // code: a command numbered above it would get kWakeNone and its poster would never be woken.
      return code >= 0 && code <= MSG_INT_PRO_CMD_REQUEST_TO_RESPOND ? kWakeConnect : kWakeNone;
  }
}

// Posts a message to the worker and blocks until its answer or the limit. A time-out does not
// withdraw the message: the worker may still run it later, and its result then reaches nobody. The
// message must not be posted with the protocol mutex already held by the caller, since it is taken
// here and is not recursive.
int WsInteractionProtocol::PostAndWait(EasyMessage message, WakeUp wake,
                                       std::chrono::milliseconds limit, const char* finish_line,
                                       const char* timeout_line, bool info_finish) {
  std::unique_lock<std::mutex> lock(protocol_mutex_);
  // A message posted once the release has begun queues behind "MSG EXIT":
  // no request is left to serve it and the worker may end before it runs.
  // Answer as after the release, without waiting on the worker's teardown.
  if (looper_ == nullptr || releasing_) {
    RZ_LOGE(kTag, timeout_line, log_handle_);
    // A refused message never reaches Dispatch, so the texts it owns are freed here.
    if (message.what == MSG_INT_PRO_CMD_AVATAR_STATE_CHANGED) {
      delete static_cast<AvatarStateTexts*>(message.obj);
    }
    return kIntProWaitTimeout;
  }
  // The serial travels in param4 and comes back through Answer, so the wait can ask for this very
  // message and not for an earlier one that timed out on the same slot.
  const int64_t serial = answers_.TakeTicket();
  message.param4 = serial;
  if (EasyLooper::GetForThread() == looper_) {
    // Asked on the worker itself, by the handling of an event it hands over
    // after a message: a post would wait for this very loop until the
    // bound. The message runs here and now instead.
    lock.unlock();
    // Delivery is switched off because this call already runs inside an outer Dispatch that is
    // handing events over; a second delivery nested in it could overtake the first.
    const int result = Dispatch(message, false);
    if (info_finish) {
      RZ_LOGI(kTag, finish_line, log_handle_, result);
    } else {
      RZ_LOGD(kTag, finish_line, log_handle_);
    }
    return result;
  }
  // Taken before the post, so that time spent queued behind other messages counts towards the
  // limit.
  const auto begin = std::chrono::steady_clock::now();
  looper_->SendMessage(handler_, message);
  // The worker takes the mutex to run the message.
  lock.unlock();
  int result = 0;
  const bool answered = answers_.Wait(wake, serial, static_cast<int>(limit.count()), &result) ==
                        AnswerSlots::kAnswered;
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // An answer that arrives too late counts as a time-out as well: with a limit of 100 ms, one seen
  // after 101 ms is logged as such and its result is dropped.
  if (answered && elapsed < limit) {
    if (info_finish) {
      RZ_LOGI(kTag, finish_line, log_handle_, result);
    } else {
      RZ_LOGD(kTag, finish_line, log_handle_);
    }
    return result;
  }
  RZ_LOGE(kTag, timeout_line, log_handle_);
  return kIntProWaitTimeout;
}

// The config is stored in its own scope because PostAndWait takes the same mutex. It is stored
// before the post, as the worker reads config_ when it builds the request.
int WsInteractionProtocol::Connect(const OrvConfig& config, int conv_mode) {
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    config_ = config;
  }
  EasyMessage message(MSG_INT_PRO_CMD_CONNECT);
  message.param1 = conv_mode;
  return PostAndWait(message, kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol connect finish with ret:%d.",
                     "[%p] wait WS interaction protocol connect timeout", true);
}

// Replaces config_ as Connect does, but the request keeps the parameters it got at connect time:
// the start handler only calls start() on it. The new config matters to later calls that read
// config_, such as SetExtendParams.
int WsInteractionProtocol::Start(const OrvConfig& config, int conv_mode) {
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    config_ = config;
  }
  EasyMessage message(MSG_INT_PRO_CMD_START);
  message.param1 = conv_mode;
  return PostAndWait(message, kWakeStart, kWaitLimit,
                     "[%p] WS interaction protocol start(connect) finish with ret:%d.",
                     "[%p] wait WS interaction protocol start timeout", true);
}

// Waits on its own slot and with its own limit, kStopWaitLimit, because stopping a session takes a
// different time from the other commands.
int WsInteractionProtocol::Stop() {
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_STOP), kWakeStop, kStopWaitLimit,
                     "[%p] WS interaction protocol stop finish",
                     "[%p] wait WS interaction protocol stop timeout", false);
}

// This and the other short turn commands carry no result of their own design: what the caller gets
// is the value of sendAction on the worker, kIntProNotConnected, or kIntProWaitTimeout.
int WsInteractionProtocol::SendHumanSpeech() {
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_SEND_HUMAN_SPEECH), kWakeConnect, kWaitLimit,
                     "[%p] Ws interaction protocol send human speech finish",
                     "[%p] wait WS interaction protocol send human speech timeout", false);
}

int WsInteractionProtocol::StopHumanSpeech() {
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_STOP_HUMAN_SPEECH), kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol stop human speech finish",
                     "[%p] wait WS interaction protocol stop human speech timeout", false);
}

int WsInteractionProtocol::CancelHumanSpeech() {
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_CANCEL_HUMAN_SPEECH), kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol cancel human speech finish",
                     "[%p] wait WS interaction protocol cancel human speech timeout", false);
}

int WsInteractionProtocol::SendHumanRequestToSpeak(std::string action) {
  EasyMessage message(MSG_INT_PRO_CMD_REQUEST_TO_SPEAK);
  message.str = std::move(action);
  return PostAndWait(message, kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol send human request to speak finish",
                     "[%p] wait WS interaction protocol send human request to speak timeout",
                     false);
}

int WsInteractionProtocol::SendHumanListeningStarted() {
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_LISTENING_STARTED), kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol send human listening started finish",
                     "[%p] wait WS interaction protocol send human listening started timeout",
                     false);
}

int WsInteractionProtocol::SendHumanListeningEnded() {
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_LISTENING_ENDED), kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol send human listening ended finish",
                     "[%p] wait WS interaction protocol send human listening ended timeout", false);
}

// The text is parsed on the caller's thread, so malformed input is refused with kIntProInvalidJson
// before anything is posted.
int WsInteractionProtocol::SendAvatarStateChanged(std::string json) {
  Json::Value root;
  auto texts = std::make_unique<AvatarStateTexts>();
  if (!ParseJson(json, &root) || !ReadAvatarTexts(root, texts.get())) {
    RZ_LOGE(kTag, "[%p] wrong json format", log_handle_);
    return kIntProInvalidJson;
  }
  EasyMessage message(MSG_INT_PRO_CMD_AVATAR_STATE_CHANGED);
  // From here the message owns the texts. They are freed by Dispatch when it runs, by PostAndWait
  // when it refuses the message, or by the handler when it is dropped.
  message.obj = texts.release();
  return PostAndWait(message, kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol send avatar state changed finish",
                     "[%p] wait WS interaction protocol send avatar state changed timeout", false);
}

// Works in two steps: the parameters are set on the request from the caller's thread, under both
// mutexes, and then the action is posted. The scope ends before the post because PostAndWait locks
// the protocol mutex itself.
int WsInteractionProtocol::RequestToRespond(std::string json) {
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    Json::Value root;
    if (!ParseJson(json, &root) || !root.isObject()) {
      RZ_LOGE(kTag, "[%p] wrong json format", log_handle_);
      return kIntProInvalidJson;
    }
    std::lock_guard<std::mutex> request_lock(request_mutex_);
    // Without a request nothing is set here, and the posted action then answers
    // kIntProNotConnected. An absent or empty type or text is skipped, not cleared, so this code
    // leaves the value of an earlier call in place. The whole input text goes along as
    // RequestToRespondParams in either case.
    if (request_ != nullptr) {
      const Json::Value* type = config_json::FindMember(root, "type");
      if (type != nullptr && type->isString() && !type->asString().empty()) {
        request_->setParam("RespondType", type->asCString());
      }
      const Json::Value* text = config_json::FindMember(root, "text");
      if (text != nullptr && text->isString() && !text->asString().empty()) {
        request_->setParam("RespondText", text->asCString());
      }
      const Json::Value* extra = config_json::FindObject(root, "extra_info");
      if (extra != nullptr) request_->setParam("ExtraInfo", Compact(*extra).c_str());
      request_->setParam("RequestToRespondParams", json.c_str());
    }
  }
  return PostAndWait(EasyMessage(MSG_INT_PRO_CMD_REQUEST_TO_RESPOND), kWakeConnect, kWaitLimit,
                     "[%p] WS interaction protocol request to respond finish",
                     "[%p] wait WS interaction protocol request to respond timeout", false);
}

// Ends the worker in a fixed order: refuse new commands, abort a waiting connect, post the exit,
// wait for its answer, join, and only then drop the looper. The mutex is given up for both waits,
// because the worker needs it to run its messages.
void WsInteractionProtocol::Release(bool force) {
  std::unique_lock<std::mutex> lock(protocol_mutex_);
  RZ_LOGD(kTag, "[%p] InteractionProtocol release, removeMessage of audio_conv_looper.",
          log_handle_);
  // Set under the protocol mutex, which PostAndWait holds while it tests the flag and posts. A
  // command is therefore either queued before this point and removed below, or refused.
  releasing_ = true;
  // A connect still waiting on a silent peer would hold the worker for its
  // read time-outs: end it now, so the worker can take the exit.
  if (options_.abort != nullptr) options_.abort->Abort();
  if (looper_ != nullptr) {
    // Queued commands are taken out first, so that the exit runs right after the message in
    // progress instead of behind all of them.
    looper_->RemoveMessages(handler_, -1);
    const int64_t serial = answers_.TakeTicket();
    EasyMessage exit(MSG_INT_PRO_CMD_EXIT);
    exit.param1 = force ? 1 : 0;
    exit.param4 = serial;
    looper_->SendMessage(handler_, exit);
    // The worker takes the mutex to run the exit.
    lock.unlock();
    int result = 0;
    const bool answered = answers_.Wait(kWakeRelease, serial, static_cast<int>(kWaitLimit.count()),
                                        &result) == AnswerSlots::kAnswered;
    lock.lock();
    // The exit message has not been answered in time, so the loop is told to end directly; the
    // join below still waits for the message in progress.
    if (!answered) {
      worker_->RequestExit();
      RZ_LOGW(kTag, "[%p] wait WS interaction protocol release timeout", log_handle_);
    }
  }
  RZ_LOGI(kTag, "[%p] wait WS interaction protocol worker exit", log_handle_);
  lock.unlock();
  // The worker's current message is bounded by the session's own waits, so
  // the join is too.
  if (worker_ != nullptr && worker_->IsRunning()) worker_->Join();
  RZ_LOGI(kTag, "[%p] WS interaction protocol worker exit", log_handle_);
  lock.lock();
  // With the looper gone, PostAndWait refuses later commands at its first test.
  looper_.reset();
  RZ_LOGI(kTag, "[%p] WS interaction protocol looper exit", log_handle_);
  session_state_ = kAcSessionStateReleased;
}

// Runs one message on the worker and returns its answer. The order is fixed: handle under the
// protocol mutex, free it, wake the poster, reopen the direct event path, then hand over the
// events held back. Handlers may free the mutex for a while through WithoutProtocolMutex, so they
// cannot assume that state guarded by it stays unchanged across such a call.
int WsInteractionProtocol::Dispatch(EasyMessage& message, bool deliver) {
  int answer = 0;
  {
    std::unique_lock<std::mutex> lock(protocol_mutex_);
    // Lets WithoutProtocolMutex reach this lock from deep inside a handler. It points to a local,
    // so it is reset before the scope ends.
    held_lock_ = &lock;
    {
      std::lock_guard<std::mutex> defer_lock(defer_mutex_);
      // From now on OnOrvEvent queues events: handing them over directly could call into the
      // protocol from the host while this thread holds the mutex.
      worker_in_message_ = true;
    }
    // Starts from the previous result, so a message that stores nothing is answered with the last
    // one that did.
    int result = last_result_;
    bool store = true;
    switch (message.what) {
      case MSG_INT_PRO_CMD_CONNECT:
        RZ_LOGV(kTag, "[%p] HandleMessage[MSG CONNECT]", log_handle_);
        result = HandleIntProCmdConnect(message.param1);
        break;
      case MSG_INT_PRO_CMD_EXIT:
        RZ_LOGV(kTag, "[%p] HandleMessage[MSG EXIT] with force:%d", log_handle_, message.param1);
        result = HandleIntProCmdExit(message.param1 != 0);
        // Asked for only after the teardown, so that the loop ends behind this message and not
        // before the request is gone.
        worker_->RequestExit();
        RZ_LOGV(kTag, "[%p] HandleMessage[MSG EXIT] done", log_handle_);
        break;
      case MSG_INT_PRO_CMD_START:
        RZ_LOGV(kTag, "[%p] HandleMessage[MSG START]", log_handle_);
        result = HandleIntProCmdStart();
        RZ_LOGV(kTag, "[%p] HandleMessage[MSG START] done", log_handle_);
        break;
      case MSG_INT_PRO_CMD_STOP:
        RZ_LOGD(kTag, "[%p] HandleMessage[ORV AUDIO CONV STOP]", log_handle_);
        result = HandleIntProCmdStop();
        RZ_LOGD(kTag, "[%p] HandleMessage[ORV AUDIO CONV STOP] done", log_handle_);
        break;
      // Audio does not travel as a message; SendAudioData passes it straight to the request. A
      // message with this code leaves the stored result alone.
      case MSG_INT_PRO_CMD_AUDIO: store = false; break;
      case MSG_INT_PRO_CMD_SEND_HUMAN_SPEECH:
        result = HandleAction(kOrvActionSendHumanSpeech, "[%p] send human speech failed.");
        break;
      case MSG_INT_PRO_CMD_STOP_HUMAN_SPEECH:
        result = HandleAction(kOrvActionStopHumanSpeech, "[%p] stop human speech failed.");
        break;
      case MSG_INT_PRO_CMD_CANCEL_HUMAN_SPEECH:
        result = HandleAction(kOrvActionCancelHumanSpeech, "[%p] cancel human speech failed.");
        break;
      case MSG_INT_PRO_CMD_REQUEST_TO_SPEAK:
        result = HandleIntProCmdRequestToSpeak(message.str);
        break;
      case MSG_INT_PRO_CMD_LISTENING_STARTED:
        result =
            HandleAction(kOrvActionHumanListeningStarted, "[%p] human listening started failed.");
        break;
      case MSG_INT_PRO_CMD_LISTENING_ENDED:
        result = HandleAction(kOrvActionHumanListeningEnded, "[%p] human listening ended failed.");
        break;
      case MSG_INT_PRO_CMD_AVATAR_STATE_CHANGED: {
        // Takes ownership, so the texts are freed on every path out of this case; clearing obj
        // keeps the handler from freeing them a second time.
        std::unique_ptr<AvatarStateTexts> texts(static_cast<AvatarStateTexts*>(message.obj));
        message.obj = nullptr;
        result = HandleIntProCmdAvatarStateChanged(texts.get());
        break;
      }
      case MSG_INT_PRO_CMD_REQUEST_TO_RESPOND:
        result = HandleAction(kOrvActionRequestToRespond, "[%p] request to respond failed.");
        break;
      default:
        RZ_LOGW(kTag, "[%p] nothing to do with msg[%d]", log_handle_, message.what);
        store = false;
        break;
    }
    if (store) last_result_ = result;
    answer = last_result_;
    held_lock_ = nullptr;
  }
  // Answered once the mutex is free: the woken poster goes on to use the protocol.
  answers_.Answer(WakeUpOf(message.what), message.param4, answer);
  {
    // Cleared only once the mutex is free: an event in between waits too.
    std::lock_guard<std::mutex> defer_lock(defer_mutex_);
    worker_in_message_ = false;
    // Set in the same locked step that ends worker_in_message_. An event arriving between here and
    // the delivery sees flushing_ and joins the queue instead of overtaking the older events.
    if (!deferred_events_.empty()) flushing_ = true;
  }
  // The policy's event handling calls back into the protocol: what the
  // worker produced under the lock is handed over only now.
  if (deliver) DeliverDeferred();
  return answer;
}

// Runs a call that may block, or that may wait for a thread wanting the protocol mutex, with that
// mutex released. Outside a message there is no lock to release and the call runs as it is.
// Meanwhile worker_in_message_ is false, so events go out directly unless a connect, a flush or a
// filled queue holds them back.
int WsInteractionProtocol::WithoutProtocolMutex(const std::function<int()>& call) {
  if (held_lock_ == nullptr) return call();
  {
    std::lock_guard<std::mutex> lock(defer_mutex_);
    worker_in_message_ = false;
  }
  held_lock_->unlock();
  const int result = call();
  // The mutex is taken back before worker_in_message_ is set again, which keeps the lock order of
  // Dispatch: protocol mutex first, defer mutex second.
  held_lock_->lock();
  std::lock_guard<std::mutex> lock(defer_mutex_);
  worker_in_message_ = true;
  return result;
}

// Both edges clear connect_answered_, so an answer from an earlier connect cannot satisfy the wait
// of the next one.
void WsInteractionProtocol::SetConnecting(bool connecting) {
  std::lock_guard<std::mutex> lock(defer_mutex_);
  connecting_ = connecting;
  connect_answered_ = false;
}

void WsInteractionProtocol::AwaitConnectAnswer() {
  // The session ends the connect's wait on the service's first answer and
  // hands that answer over only afterwards, on its own thread: it is held
  // back (deferred, see OnOrvEvent) and waited for here, so that the connect's
  // ConversationConnected follows it. Bounded: a session that drops the
  // answer (a disconnect meanwhile) does not hold the worker.
  std::unique_lock<std::mutex> lock(defer_mutex_);
  // The predicate is tested before sleeping, so an answer that was noted before this call ends the
  // wait at once.
  connect_answer_cv_.wait_for(lock, kConnectAnswerWait, [this] { return connect_answered_; });
}

// Called with the defer mutex held. A NetworkStatus event can come without the service having
// spoken, so it does not end the wait; every other type does.
void WsInteractionProtocol::NoteConnectAnswer(int type) {
  if (!connecting_ || type == ToInt(OrvEventType::NetworkStatus)) return;
  connect_answered_ = true;
  connect_answer_cv_.notify_all();
}

// Hands over the queued events oldest first, then the connected event. The defer mutex is held
// only to take one event out, not during the callback, so the session's thread can go on queueing
// and the host may call back into the protocol.
void WsInteractionProtocol::DeliverDeferred() {
  for (;;) {
    std::unique_ptr<ConvEvent> event;
    {
      std::lock_guard<std::mutex> lock(defer_mutex_);
      if (deferred_events_.empty()) {
        // Cleared under the same lock as the test for an empty queue. Cleared any later or
        // earlier, a new event could be passed on directly ahead of one still waiting.
        flushing_ = false;
        break;
      }
      event = std::move(deferred_events_.front());
      deferred_events_.pop_front();
    }
    if (event_callback_.fn != nullptr) event_callback_.fn(event.get(), event_callback_.user);
  }
  // Comes after the queue, so what the service answered during the connect precedes
  // ConversationConnected. Moving it out first leaves the member empty in case the handling calls
  // back and runs another message.
  std::unique_ptr<ConvEvent> connected = std::move(connected_event_);
  if (connected != nullptr && engine_ != nullptr) {
    // A copy of the shared pointer keeps the policy alive through the call.
    std::shared_ptr<ConvProcessPolicy> policy = engine_->policy;
    if (policy != nullptr) {
      policy->Trigger(connected.get(), "HandleIntProCmdConnect", kConnectedTriggerLine);
    }
  }
}

// Asks the policy for its connection state, not the session state kept here; without an engine or
// a policy the answer is no. Any nonzero state counts as connected.
bool WsInteractionProtocol::Connected() const {
  if (engine_ == nullptr) return false;
  std::shared_ptr<ConvProcessPolicy> policy = engine_->policy;
  return policy != nullptr && policy->connection_state.load() != 0;
}

// Detaches the request under the request mutex and destroys it afterwards, so an audio call finds
// either the whole request or none. The line, when given, is logged under the same lock.
void WsInteractionProtocol::DeleteRequest(const char* line) {
  std::unique_ptr<OrvRequest> request;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (line != nullptr) RZ_LOGI(kTag, line, log_handle_);
    request = std::move(request_);
  }
  // The session's teardown waits for a frame in progress, and that frame's
  // sink may be waiting for the request or the protocol mutex (audio path,
  // a command of the policy): destroy it holding neither.
  WithoutProtocolMutex([&request] {
    request.reset();
    return 0;
  });
}

// Builds a request for the configured protocol version, sets its parameters, connects it and
// prepares the ConversationConnected event. That event is not sent here: the protocol mutex is
// held, so DeliverDeferred triggers it once the message is over.
int WsInteractionProtocol::HandleIntProCmdConnect(int conv_mode) {
  // Left over from an earlier connect, a failed one included, since failure below keeps the
  // request. It is removed before the new one is stored: overwriting request_ would destroy the
  // old one under the request mutex.
  if (request_ != nullptr) {
    RZ_LOGE(kTag, "[%p] start with non-null request, show destroy first.", log_handle_);
    WithoutProtocolMutex([this] { return request_->cancel(); });
    DeleteRequest(nullptr);
  }
  using Setter = void (OrvCallback::*)(OrvEventFunc, void*);
  // All kinds of event go to the one function OnOrvEvent, which tells them apart by their type. An
  // event kind missing from this list is not registered with the session.
  static const Setter kSetters[] = {
      &OrvCallback::setOnTaskFailed,
      &OrvCallback::setOnInitialized,
      &OrvCallback::setOnStarted,
      &OrvCallback::setOnStopped,
      &OrvCallback::setOnInboundAudioStarted,
      &OrvCallback::setOnInboundAudioReceived,
      &OrvCallback::setOnInboundAudioCompleted,
      &OrvCallback::setOnOutboundAudioStart,
      &OrvCallback::setOnOutboundAudioCompleted,
      &OrvCallback::setOnDialogStateChanged,
      &OrvCallback::setOnBinary,
      &OrvCallback::setOnRequestAccepted,
      &OrvCallback::setOnRequestDenied,
      &OrvCallback::setOnSpeechEnded,
      &OrvCallback::setOnRespondingStarted,
      &OrvCallback::setOnRespondingEnded,
      &OrvCallback::setOnSpeechContent,
      &OrvCallback::setOnRespondingContent,
      &OrvCallback::setOnOtherMessage,
      &OrvCallback::setOnNetworkStatus,
  };
  for (Setter setter : kSetters)
    (callback_table_.*setter)(&WsInteractionProtocol::OnOrvEvent, this);

  // Made in a local and stored under the request mutex, because audio and parameter calls read
  // request_ from other threads. A failed creation leaves request_ null.
  std::unique_ptr<OrvRequest> request;
  switch (config_.GetWsProtocolVersion()) {
    case DUPLEX_V2:
      request = client_.createDuplexV2Request(&callback_table_, nullptr, options_);
      break;
    case KESTRUM:
      request = client_.createKestrumRequest(&callback_table_, nullptr, log_handle_, options_);
      break;
    default: request = client_.createDuplexRequest(&callback_table_, nullptr, options_); break;
  }
  if (request == nullptr) {
    RZ_LOGE(kTag, "[%p] create conversation failed.", log_handle_);
    return kIntProNoRequest;
  }
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    request_ = std::move(request);
  }
  // The parameters go in before connect(), which opens the session with them; the extended ones
  // follow the plain ones.
  SetRequestParameters(conv_mode);
  SetRequestExtendParameters();

  // What the service answers inside the connect (mode 1's Initialized)
  // waits for this message's end, so that it reaches the policy, and the
  // host, before the ConversationConnected of the connect it belongs to.
  SetConnecting(true);
  // connect() blocks on the network, so it runs without the protocol mutex: Release needs that
  // mutex to get to its Abort, and other callers would stall on it.
  const int result = WithoutProtocolMutex([this] {
    const int connected = request_->connect();
    const int version = config_.GetWsProtocolVersion();
    // Only the default protocol waits for a first answer, and only after a successful connect;
    // DUPLEX_V2 and KESTRUM go on at once.
    if (connected == 0 && version != DUPLEX_V2 && version != KESTRUM) AwaitConnectAnswer();
    return connected;
  });
  SetConnecting(false);
  // On failure the session state is left as it was and no connected event is made. The request
  // stays until the next connect, or the exit, cancels and deletes it.
  if (result != 0) {
    RZ_LOGE(kTag, "[%p] orv connect failed with %d, session_state %d", log_handle_, result,
            session_state_.load());
    return result;
  }
  session_state_ = kAcSessionStateConnect;
  const std::string request_task_id = request_->getParam("TaskId");
  std::string engine_task_id;
  std::string local_task_id;
  std::string dialog_id;
  if (engine_ != nullptr) {
    engine_task_id = engine_->config.orv_config.GetTaskId();
    local_task_id = engine_->config.GetLocalTaskId();
    dialog_id = engine_->config.GetDialogId();
  }
  RZ_LOGI(kTag,
          "[%p] session_state kAcSessionStateConnect with task_id(%s) in IntPro and task_id(%s) "
          "local_task_id(%s) in OrvConfig.",
          log_handle_, request_task_id.c_str(), engine_task_id.c_str(), local_task_id.c_str());
  // The request's own task id wins over the engine's. With "r1" in the request and nothing in the
  // engine, "r1" is used and written back to the engine's config; with "r1" and "e1", the event
  // carries "r1" and the config keeps "e1"; with only "e1", that one is used.
  const std::string chosen = request_task_id.empty() ? engine_task_id : request_task_id;
  if (!request_task_id.empty() && engine_task_id.empty() && engine_ != nullptr) {
    RZ_LOGI(kTag,
            "[%p] Update TaskId in OrvConfig from (%s) to (%s), and LocalTaskId in OrvConfig is "
            "(%s).",
            log_handle_, engine_task_id.c_str(), chosen.c_str(), local_task_id.c_str());
    // The mutex belongs to the engine, as its config is shared with code outside this class.
    std::lock_guard<std::mutex> lock(engine_->orv_config_mutex);
    engine_->config.orv_config.SetTaskId(chosen);
  }
  connected_event_ = std::make_unique<ConvEvent>(ConvEvent::kConversationConnected, chosen,
                                                 dialog_id, local_task_id);
  return 0;
}

// Copies the config into the new request, which must already be stored in request_. Most values go
// through set_if, so an empty text is left unset rather than passed as an empty parameter. Numbers
// are passed only when positive or nonzero.
void WsInteractionProtocol::SetRequestParameters(int conv_mode) {
  OrvRequest* r = request_.get();
  auto set_if = [r](const char* key, const std::string& value) {
    if (!value.empty()) r->setParam(key, value.c_str());
  };
  set_if("DeviceId", config_.GetDeviceId());
  if (config_.IsDirectHostEnabled()) {
    r->setParam("DirectHost", "true");
    // A direct host needs an address. Without one the flag set just above is turned back to
    // "false" and the connect uses the URL alone.
    if (!config_.GetHost().empty()) {
      RZ_LOGI(kTag, "[%p] set direct ip to %s", log_handle_, config_.GetHost().c_str());
      r->setParam("Host", config_.GetHost().c_str());
    } else {
      RZ_LOGE(kTag, "[%p] no direct host set, close DirectHost", log_handle_);
      r->setParam("DirectHost", "false");
    }
    // The URL keeps its scheme and host name (TLS, SNI, certificate check);
    // the direct host is only where the TCP connect goes. Without it a
    // wss:// service would be reached in the clear.
    set_if("Url", config_.GetUrl());
  } else {
    // Without a direct host the URL is passed even when it is empty, unlike the optional values
    // around it.
    r->setParam("Url", config_.GetUrl().c_str());
  }
  set_if("Appkey", config_.GetAppKey());
  set_if("ApiKey", config_.GetApiKey());
  set_if("AppId", config_.GetAppId());
  set_if("WorkspaceId", config_.GetWorkspaceId());
  set_if("Token", config_.GetToken());
  set_if("UserAgent", config_.GetUserAgent());
  set_if("Type", config_.GetType());
  r->setParam("SdkVersion", VersionUtils::GetVersion().c_str());
  r->setParam("VoiceDetectionEnabled", config_.GetVoiceDetectionEnabled() ? "true" : "false");
  set_if("Format", config_.GetFormat());
  if (config_.GetSampleRate() > 0) {
    r->setParam("SampleRate", std::to_string(config_.GetSampleRate()).c_str());
  }
  set_if("RoleCode", config_.GetRoleCode());
  set_if("OutboundFormat", config_.GetOutboundFormat());
  if (config_.GetOutboundSampleRate() > 0) {
    r->setParam("OutboundSampleRate", std::to_string(config_.GetOutboundSampleRate()).c_str());
  }
  // The mode comes from the Connect call and not from the config; a mode without a name is left
  // out.
  const char* mode = ModeName(conv_mode);
  if (mode != nullptr) r->setParam("Mode", mode);
  if (!config_.GetSessionId().empty()) {
    RZ_LOGI(kTag, "[%p] set session_id %s by user.", log_handle_, config_.GetSessionId().c_str());
    r->setParam("SessionId", config_.GetSessionId().c_str());
  }
  if (!config_.GetDialogId().empty()) {
    RZ_LOGI(kTag, "[%p] set dialog_id %s by user.", log_handle_, config_.GetDialogId().c_str());
    r->setParam("DialogId", config_.GetDialogId().c_str());
  }
  // The time-outs and intervals are read from the engine's config, not from config_, so they are
  // skipped when there is no engine. The heartbeat interval is passed for KESTRUM only.
  if (engine_ != nullptr) {
    if (engine_->config.GetRecvTimeout() > 0) r->setRecvTimeout(engine_->config.GetRecvTimeout());
    const uint64_t ping = static_cast<uint64_t>(engine_->config.GetPingIntervalMs());
    if (ping != 0) r->setParam("PingIntervalMs", std::to_string(ping).c_str());
    const uint64_t beat = static_cast<uint64_t>(engine_->config.GetHeartBeatIntervalMs());
    if (config_.GetWsProtocolVersion() == KESTRUM && beat != 0) {
      r->setParam("HeartBeatIntervalMs", std::to_string(beat).c_str());
    }
  }
  // Only KESTRUM takes a task id from the user here. The connect handler later reads the id back
  // from the request with getParam.
  if (config_.GetWsProtocolVersion() == KESTRUM && !config_.GetTaskId().empty()) {
    RZ_LOGI(kTag, "[%p] set task_id %s by user.", log_handle_, config_.GetTaskId().c_str());
    r->setParam("TaskId", config_.GetTaskId().c_str());
  }
}

// Passes on the rule, if there is one, and then the stored values under each registered name. A
// name can stand for several keys; each key with an object or a string value is set, and other
// types are skipped.
void WsInteractionProtocol::SetRequestExtendParameters() {
  const Json::Value rule = config_.GetRule();
  if (!rule.isNull()) {
    RZ_LOGD(kTag, "[%p] \torv set extend params rule: %s", log_handle_, Compact(rule).c_str());
    request_->setExtendRule(rule);
  }
  for (const std::string& name : config_.GetExtendParamsNames()) {
    RZ_LOGD(kTag, "[%p] \torv get extend params name: %s ", log_handle_, name.c_str());
    for (const std::string& key : config_.GetExtendParamsKeys(name)) {
      const Json::Value value = config_.GetExtendParams(key);
      if (value.isObject()) {
        RZ_LOGD(kTag, "[%p] \torv set extend params %s : %s", log_handle_, key.c_str(),
                Compact(value).c_str());
      } else if (value.isString()) {
        RZ_LOGD(kTag, "[%p] \torv set extend params %s : %s", log_handle_, key.c_str(),
                value.asCString());
      } else {
        continue;
      }
      request_->setExtendParam(key.c_str(), value);
    }
  }
}

// A failed start deletes the request, so another Start gives kIntProNotConnected until a Connect
// has built a new one.
int WsInteractionProtocol::HandleIntProCmdStart() {
  if (request_ == nullptr) {
    // Start without a connected request: nothing to start.
    RZ_LOGE(kTag, "[%p] start ORV failed! ret:%d.", log_handle_, kIntProNotConnected);
    return kIntProNotConnected;
  }
  const int result = WithoutProtocolMutex([this] { return request_->start(); });
  if (result == 0) {
    session_state_ = kAcSessionStateStart;
    RZ_LOGI(kTag, "[%p] session_state kAcSessionStateStart", log_handle_);
  } else {
    RZ_LOGW(kTag, "[%p] start ORV failed! ret:%d.", log_handle_, result);
    DeleteRequest(nullptr);
  }
  return result;
}

// Needs both a connected policy and a request. The request is kept after the stop; it is deleted
// at the exit or by the next connect.
int WsInteractionProtocol::HandleIntProCmdStop() {
  if (!Connected() || request_ == nullptr) return kIntProNotConnected;
  const int result = WithoutProtocolMutex([this] { return request_->stop(false); });
  if (result != 0) {
    RZ_LOGE(kTag, "[%p] orv stop failed.", log_handle_);
  } else {
    // From this state on OnOrvEvent drops what the session still sends. It is set only after
    // stop() has returned, so events that arrive during the stop are still passed on.
    session_state_ = kAcSessionStateStop;
    RZ_LOGI(kTag, "[%p] session_state kAcSessionStateStop", log_handle_);
  }
  return result;
}

// Tears the request down for a release. A session that got as far as connecting is stopped first,
// but only when the policy's state is exactly 1, and then deleted; one in a state outside that
// range is cancelled instead. The result is that of stop(), or 0 when no stop was made.
int WsInteractionProtocol::HandleIntProCmdExit(bool force) {
  if (request_ == nullptr) return 0;
  const int state = session_state_.load();
  RZ_LOGV(kTag, "[%p] HandleIntProCmdExit with session state:%d", log_handle_, state);
  int result = 0;
  // The range test relies on the numeric order of the session states, from connect to stop.
  if (state >= kAcSessionStateConnect && state <= kAcSessionStateStop) {
    std::shared_ptr<ConvProcessPolicy> policy = engine_ != nullptr ? engine_->policy : nullptr;
    if (policy != nullptr && policy->connection_state.load() == 1) {
      result = WithoutProtocolMutex([this, force] { return request_->stop(force); });
      session_state_ = kAcSessionStateStop;
    }
    DeleteRequest("[%p] HandleIntProCmdExit delete ORV request");
  } else {
    RZ_LOGW(kTag,
            "[%p] HandleIntProCmdExit: unexpected ORV session state(%d), force cleaning up "
            "orv_request_ to prevent resource leak",
            log_handle_, state);
    WithoutProtocolMutex([this] { return request_->cancel(); });
    DeleteRequest(nullptr);
  }
  return result;
}

// Runs on the caller's thread under the request mutex only, so audio does not wait for a command
// that holds the protocol mutex, and the request cannot be deleted during the send. A missing
// request or a failed send is logged and still gives 0; only an unconnected policy gives
// kIntProNotConnected.
int WsInteractionProtocol::HandleIntProCmdAudio(const uint8_t* data, int bytes) {
  std::lock_guard<std::mutex> lock(request_mutex_);
  if (request_ == nullptr) {
    RZ_LOGE(kTag, "[%p] send voice with null ORV request", log_handle_);
    return 0;
  }
  if (!Connected()) return kIntProNotConnected;
  if (request_->sendAudio(data, bytes) < 0) RZ_LOGW(kTag, "[%p] send audio failed", log_handle_);
  return 0;
}

int WsInteractionProtocol::SendAudioData(const void* data, int bytes) {
  // An empty or null buffer counts as sent, and neither the lock nor the request is touched.
  if (data == nullptr || bytes <= 0) return 0;
  // The request reads the bytes before it returns, so no copy is needed.
  return HandleIntProCmdAudio(static_cast<const uint8_t*>(data), bytes);
}

// Shared by the commands that need no data beyond the action code. It runs on the worker, the only
// thread that replaces request_ while it runs, so the pointer is read here without the request
// mutex. The failure line must contain one %p for the log handle.
int WsInteractionProtocol::HandleAction(int action, const char* failure_line) {
  if (!Connected()) return kIntProNotConnected;
  if (request_ == nullptr) return kIntProNotConnected;
  const int result = request_->sendAction(action);
  if (result != 0) RZ_LOGE(kTag, failure_line, log_handle_);
  return result;
}

int WsInteractionProtocol::HandleIntProCmdRequestToSpeak(const std::string& action) {
  if (!Connected() || request_ == nullptr) return kIntProNotConnected;
  // Stored before sendAction, so that the request has the action at hand when it handles the
  // command.
  request_->setParam("InterruptionAction", action.c_str());
  const int result = request_->sendAction(kOrvActionHumanRequestToSpeak);
  if (result != 0) RZ_LOGE(kTag, "[%p] human request to speak failed.", log_handle_);
  return result;
}

int WsInteractionProtocol::HandleIntProCmdAvatarStateChanged(AvatarStateTexts* texts) {
  if (request_ == nullptr) return kIntProNotConnected;
  // The three texts are set as extended parameters, as JSON strings even when the input had
  // integers, and have to be in place before the action is sent.
  request_->setExtendParam("seq_id", Json::Value(texts->seq_id));
  request_->setExtendParam("from_state", Json::Value(texts->from_state));
  request_->setExtendParam("to_state", Json::Value(texts->to_state));
  const int result = request_->sendAction(kOrvActionAvatarStateChanged);
  if (result != 0) RZ_LOGE(kTag, "[%p] avatar state changed failed.", log_handle_);
  return result;
}

// Does nothing: on this protocol the service's messages arrive from the session through
// OnOrvEvent.
int WsInteractionProtocol::UpdateResponseData(std::string text) {
  (void)text;
  return 0;
}

// Goes straight to the live request and is not kept in config_, so a request built by a later
// connect does not have the value. An empty key or value is refused before the lock is taken.
int WsInteractionProtocol::SetParam(std::string key, std::string value) {
  if (key.empty() || value.empty()) return kIntProEmptyKeyValue;
  std::lock_guard<std::mutex> lock(request_mutex_);
  if (request_ == nullptr) return kIntProNotConnected;
  return request_->setParam(key.c_str(), value.c_str());
}

// Accepts only names already registered in the config, and of those only members that are objects.
// With "a" registered, an input with objects "a" and "b" stores "a" and ignores "b" without an
// error. Values last in config_ until the next Connect or Start replaces it.
int WsInteractionProtocol::SetExtendParams(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "[%p] wrong json format", log_handle_);
    return kIntProInvalidJson;
  }
  std::lock_guard<std::mutex> request_lock(request_mutex_);
  for (const std::string& name : config_.GetExtendParamsNames()) {
    const Json::Value* member = config_json::FindObject(root, name.c_str());
    if (member == nullptr) continue;
    RZ_LOGD(kTag, "[%p] set extend params(%s: %s)", log_handle_, name.c_str(),
            Compact(*member).c_str());
    config_.SetExtendParams(name, *member);
    // Read back from the config, so the request gets what the config holds now and not the raw
    // input. Without a request the value waits in config_ for the next connect to pass it on.
    const Json::Value stored = config_.GetExtendParams(name);
    if (!stored.isNull() && request_ != nullptr) request_->setExtendParam(name.c_str(), stored);
  }
  return 0;
}

// Differs from SetExtendParams in two ways: it can replace the rule, and it registers new names.
// Both "orv_rule" and "orv_params" are optional, so an object with neither gives 0 and changes
// nothing.
int WsInteractionProtocol::SetCustomParams(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "[%p] wrong json format", log_handle_);
    return kIntProInvalidJson;
  }
  std::lock_guard<std::mutex> request_lock(request_mutex_);
  const Json::Value* rule = config_json::FindObject(root, "orv_rule");
  if (rule != nullptr) {
    config_.SetRule(*rule);
    if (request_ != nullptr) request_->setExtendRule(*rule);
  }
  const Json::Value* params = config_json::FindObject(root, "orv_params");
  if (params != nullptr) {
    // Names are registered first because the loop below walks the config's list. A name whose
    // value is not an object gets registered too, but no value is stored for it.
    for (const std::string& name : params->getMemberNames()) config_.AddExtendParamsName(name);
    for (const std::string& name : config_.GetExtendParamsNames()) {
      const Json::Value* member = config_json::FindObject(*params, name.c_str());
      if (member == nullptr) continue;
      RZ_LOGD(kTag, "[%p] set extend params(%s: %s)", log_handle_, name.c_str(),
              Compact(*member).c_str());
      config_.SetExtendParams(name, *member);
      const Json::Value stored = config_.GetExtendParams(name);
      if (!stored.isNull() && request_ != nullptr) request_->setExtendParam(name.c_str(), stored);
    }
  }
  return 0;
}

// Runs on the caller's thread under both mutexes. It first updates the registered extended
// parameters, here of any type but null, and then sends the attributes. Refusals before that point
// leave last_result_ as it was.
int WsInteractionProtocol::UpdateInfo(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  if (!Connected()) return kIntProNotConnected;
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "[%p] wrong json format", log_handle_);
    return kIntProInvalidJson;
  }
  // Long inputs stay out of the log: 1023 bytes are still written, 1024 are not. The loop below
  // uses the same bound, and logs only the size above it.
  if (json.size() <= 1023) RZ_LOGV(kTag, "[%p] Input: %s", log_handle_, json.c_str());
  std::lock_guard<std::mutex> request_lock(request_mutex_);
  if (request_ == nullptr) return kIntProNotConnected;
  for (const std::string& name : config_.GetExtendParamsNames()) {
    const Json::Value* member = config_json::FindMember(root, name.c_str());
    if (member == nullptr || member->isNull()) continue;
    const std::string text = Compact(*member);
    if (text.size() > 1023) {
      RZ_LOGD(kTag, "[%p] set extend params(%s) %zubytes.", log_handle_, name.c_str(), text.size());
    } else {
      RZ_LOGD(kTag, "[%p] set extend params(%s: %s)", log_handle_, name.c_str(), text.c_str());
    }
    config_.SetExtendParams(name, *member);
    const Json::Value stored = config_.GetExtendParams(name);
    if (!stored.isNull()) request_->setExtendParam(name.c_str(), stored);
  }
  int result = 0;
  // KESTRUM gets a null value, as the extended parameters set above are its update. The other
  // versions need an "attributes" object in the input; by the time that is checked, the extended
  // parameters have already been stored.
  if (config_.GetWsProtocolVersion() == KESTRUM) {
    result = request_->updateAttributes(Json::Value());
  } else {
    const Json::Value* attributes = config_json::FindMember(root, "attributes");
    if (attributes == nullptr) {
      RZ_LOGE(kTag, "[%p] Update invalid parameters.", log_handle_);
      last_result_ = kIntProInvalidJson;
      return kIntProInvalidJson;
    }
    if (!attributes->isObject()) {
      RZ_LOGE(kTag, "[%p] Update invalid attributes.", log_handle_);
      last_result_ = kIntProInvalidJson;
      return kIntProInvalidJson;
    }
    result = request_->updateAttributes(*attributes);
  }
  if (result != 0) RZ_LOGE(kTag, "[%p] update info failed %d.", log_handle_, result);
  // Written under the protocol mutex, like in Dispatch, because a message that stores nothing
  // answers with this value.
  last_result_ = result;
  return last_result_;
}

// Any JSON value is accepted, not only an object. The parse is just a check: the request gets the
// caller's text unchanged, set before the action that sends it.
int WsInteractionProtocol::SendCustomMessage(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  if (!Connected()) return kIntProNotConnected;
  Json::Value root;
  if (!ParseJson(json, &root)) {
    RZ_LOGE(kTag, "[%p] wrong json format", log_handle_);
    return kIntProInvalidJson;
  }
  std::lock_guard<std::mutex> request_lock(request_mutex_);
  if (request_ == nullptr) return kIntProNotConnected;
  request_->setParam("CustomMessage", json.c_str());
  last_result_ = request_->sendAction(kOrvActionCustomMessage);
  return last_result_;
}

// Entry for every session event, with the protocol as user data. It drops events after a stop,
// converts the rest, and then either queues the result or calls the host from the session's
// thread. The protocol mutex is not taken here, since the worker may hold it while it waits for
// the session.
void WsInteractionProtocol::OnOrvEvent(OrvEvent* event, void* user) {
  if (event == nullptr) {
    RZ_LOGE(kTag, "OrvEvent ptr is null");
    return;
  }
  auto* self = static_cast<WsInteractionProtocol*>(user);
  if (self == nullptr) {
    RZ_LOGE(kTag, "int_pro is nullptr, OrvEvent:%s", TextForLog(event->allResponse()).c_str());
    return;
  }
  // A reference into the event: BuildConvEvent may take the text out of it, so it is not to be
  // used after that call.
  const std::string& text = event->allResponse();
  if (!text.empty()) RZ_LOGV(kTag, "[%p] recv OrvEvent:%s", self->log_handle_, text.c_str());
  // A connect after a stop still runs in this state until it succeeds, so events that arrive
  // during it are dropped too. They are noted all the same, or AwaitConnectAnswer would wait out
  // its whole limit.
  if (self->session_state_.load() == kAcSessionStateStop) {
    RZ_LOGE(kTag, "[%p] ws_int_pro has stopped, skip callback.", self->log_handle_);
    // Nothing to wait for then (a connect after a stop).
    std::lock_guard<std::mutex> lock(self->defer_mutex_);
    self->NoteConnectAnswer(event->getMsgType());
    return;
  }
  std::string local_task_id;
  std::string task_id;
  if (self->engine_ != nullptr) {
    local_task_id = self->engine_->config.GetLocalTaskId();
    task_id = self->engine_->config.orv_config.GetTaskId();
  }
  std::optional<ConvEvent> conv_event;
  BuildConvEvent(event, std::move(task_id), std::move(local_task_id), &conv_event);
  {
    std::lock_guard<std::mutex> lock(self->defer_mutex_);
    // An event is passed on directly only if the worker is outside a locked message, no connect is
    // running and nothing older is waiting. The test for a filled queue covers events queued while
    // the flags were set but not yet delivered.
    if (self->worker_in_message_ || self->connecting_ || self->flushing_ ||
        !self->deferred_events_.empty()) {
      // The queued event outlives this callback and the OrvEvent, so it is moved to the heap and
      // goes without the reading that direct delivery lends below.
      self->deferred_events_.push_back(
          std::make_unique<ConvEvent>(std::move(*conv_event), std::string(), std::string()));
      // Held back in the same step as the connect learns of it.
      self->NoteConnectAnswer(event->getMsgType());
      return;
    }
  }
  if (self->event_callback_.fn != nullptr) {
    // The converter's reading, with the local task id the event wrote into
    // it, is what the event's text was written from.
    const bool read =
        conv_event->GetMsgType() != ConvEvent::kBinary && event->document() != nullptr;
    ServiceReadingScope reading(read ? event->document() : nullptr);
    // Called with the defer mutex already free, so the host may call back into the protocol from
    // here.
    self->event_callback_.fn(&*conv_event, self->event_callback_.user);
  }
}

// Converts a session event in one of four ways: binary data, a document already parsed, a text
// parsed here, or, for text that is empty or no JSON, an event made from the status code and error
// message. Afterwards it adjusts failures and Initialized. It fills out on every path, which
// OnOrvEvent relies on when it reads the value unchecked.
void WsInteractionProtocol::BuildConvEvent(OrvEvent* event, std::string task_id,
                                           std::string local_task_id,
                                           std::optional<ConvEvent>* out) {
  const int type = event->getMsgType();
  if (type == ToInt(OrvEventType::Binary)) {
    // The binary data is moved out of the event, so it cannot be read from it a second time.
    out->emplace(event->takeBinaryData(), event->allResponse(), local_task_id);
    return;
  }
  // Declared at this level because reading may point to it until the function ends.
  Json::Value root;
  const Json::Value* reading = event->document();
  if (Json::Value* document = event->document()) {
    // Read by the converter as one whole JSON object: the reading that
    // ParseJson and the event's own parse would both make.
    out->emplace(event->takeAllResponse(), document, std::move(task_id), std::move(local_task_id));
  } else {
    const std::string& text = event->allResponse();
    if (!text.empty() && ParseJson(text, &root)) {
      out->emplace(text, task_id, local_task_id);
      reading = &root;
    } else {
      out->emplace(text, event->getErrorMessage(), event->getStatusCode(), event->getFlag() != 0,
                   local_task_id);
      return;
    }
  }
  // The code is passed even when the header has no status_text; the cause is then empty.
  if (type == ToInt(OrvEventType::TaskFailed)) {
    // A failure made on this side (a connect that failed) names its cause
    // in the header, where the event does not look; the session event
    // carries its code.
    std::string cause;
    if (const Json::Value* header = config_json::FindObject(*reading, "header")) {
      config_json::GetString(*header, "status_text", &cause);
    }
    (*out)->FillFailureCause(event->getStatusCode(), cause);
  }
  // The service's Initialized carries its choice of mode and outbound
  // format; the policies read it as a ConversationInitialized.
  if (type == ToInt(OrvEventType::Initialized) &&
      (*out)->GetMsgType() == ConvEvent::kOtherMessage) {
    (*out)->SetMsgType(ConvEvent::kConversationInitialized);
  }
}

}  // namespace redezur
