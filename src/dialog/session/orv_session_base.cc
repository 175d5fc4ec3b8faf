/*
 * Runs one dialog over a WebSocket: it connects in the constructor, turns incoming frames into
 * events for a handler, and sends audio and the commands built by the request parameters. Handle
 * converts a frame, stores the service's ids, moves the status that waitWhileStatus sleeps on,
 * starts a close where needed and delivers the event. A keep-alive thread sends pings, heart beats
 * and zero bytes beside it. frame_mutex_ is taken before status_mutex_, not the other way round.
 * Teardown stops the keep-alive thread and the frames before it closes the connection.
 */
#include "dialog/session/orv_session_base.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "dialog/session/orv_protocol_mode.h"
#include "platform/thread_name.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "transport/net/exception_with_string.h"
#include "transport/websocket/latency_stats.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvSessionBase";
constexpr size_t kKeepAliveBytes = 640;
constexpr size_t kMaxLoggedAttributes = 1023;

const char kUrlError[] = "ERROR: Could not parse WebSocket url: ";
const char kIpError[] = "ERROR: Could not parse WebSocket ip: ";

// Does not return, so a failed check that calls it needs no return of its own.
[[noreturn]] void ThrowParse(const char* what, const std::string& text) {
  throw util::ExceptionWithString(std::string(what) + text, kOrvUrlParseError);
}

// Characters that must never reach the request line or the Host header.
bool HasControlOrBlank(const std::string& text) {
  // The bytes are read as unsigned to let UTF-8 text pass: 0xC3 is 195 here, while a signed char
  // would be negative and count as below a blank.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decimal port at *pos: digits only, 1..65535.
bool ReadPort(const std::string& text, size_t* pos, int* port) {
  // The caller's position and port change only on success, so a failed read leaves both as they
  // were.
  size_t p = *pos;
  long value = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    value = value * 10 + (text[p] - '0');
    // Checked after each digit, so value cannot overflow however long the text is: 70000 goes 7,
    // 70, 700, 7000, 70000 and is refused there.
    if (value > 65535) return false;
    ++p;
  }
  // A missing number and port 0 are both refused. Leading zeros pass, so 0080 reads as 80.
  if (p == *pos || value < 1) return false;
  *pos = p;
  *port = static_cast<int>(value);
  return true;
}

// The address part of a direct host text ("a.b.c.d" or "a.b.c.d:port").
std::string DirectAddress(const std::string& host) {
  return host.substr(0, host.find_first_of(":/"));
}

}  // namespace

// Throws on a text it cannot accept, so a returned target has passed MakeWebSocketUrl. With an
// empty URL the host text alone gives address and port, and scheme and path stay empty; otherwise
// the URL decides and host is not looked at. If both are empty it throws, since an empty URL has
// no scheme.
convtrans::WebSocketUrl orvSessionBase::parseUrl(const std::string& url, const std::string& host) {
  convtrans::WebSocketUrl result;
  int port = 80;
  if (url.empty() && !host.empty()) {
    const size_t end = host.find_first_of(":/");
    const std::string address = host.substr(0, end);
    if (address.empty() || HasControlOrBlank(address)) ThrowParse(kIpError, host);
    if (end != std::string::npos && host[end] == ':') {
      size_t p = end + 1;
      // The port must reach the end of the text: 8080 passes, 8080x does not. After a slash, by
      // contrast, the rest of the host text is ignored.
      if (!ReadPort(host, &p, &port) || p != host.size()) ThrowParse(kIpError, host);
    }
    if (!convtrans::MakeWebSocketUrl("", address, port, "", &result)) ThrowParse(kIpError, host);
    return result;
  }

  // The scheme ends at the first colon or slash, and "://" must stand right there. A text that
  // begins with host and port, such as h:80/x, stops at the colon, finds ":80" and is refused.
  const size_t scheme_end = url.find_first_of(":/");
  if (scheme_end == std::string::npos || scheme_end == 0 ||
      url.compare(scheme_end, 3, "://") != 0) {
    ThrowParse(kUrlError, url);
  }
  const std::string scheme = url.substr(0, scheme_end);
  const size_t host_begin = scheme_end + 3;
  // When neither port nor path follows, host_end is npos, and the length computed from it is large
  // enough for substr to take the whole rest.
  const size_t host_end = url.find_first_of(":/", host_begin);
  const std::string host_name = url.substr(host_begin, host_end - host_begin);
  if (host_name.empty() || HasControlOrBlank(scheme) || HasControlOrBlank(host_name)) {
    ThrowParse(kUrlError, url);
  }
  // Only the default; a port written in the URL replaces it below.
  port = (scheme == "wss" || scheme == "https") ? 443 : 80;
  size_t p = host_end;
  if (p != std::string::npos && url[p] == ':') {
    ++p;
    if (!ReadPort(url, &p, &port)) ThrowParse(kUrlError, url);
    if (p < url.size() && url[p] != '/') ThrowParse(kUrlError, url);
  }
  std::string path;
  if (p != std::string::npos && p < url.size()) {
    // The path is one word: leading blanks skipped, trailing blanks allowed,
    // nothing else after it.
    size_t begin = p + 1;
    while (begin < url.size() && IsBlank(url[begin])) ++begin;
    size_t end = begin;
    while (end < url.size() && !IsBlank(url[end])) ++end;
    for (size_t rest = end; rest < url.size(); ++rest) {
      if (!IsBlank(url[rest])) ThrowParse(kUrlError, url);
    }
    // Kept without its leading slash: /v1 gives v1, and a lone slash gives an empty path.
    path = url.substr(begin, end - begin);
    // A blank has already ended the word, so this catches the other control characters, such as
    // 0x01 or 0x7f.
    if (HasControlOrBlank(path)) ThrowParse(kUrlError, url);
  }
  if (!convtrans::MakeWebSocketUrl(scheme, host_name, port, path, &result)) {
    ThrowParse(kUrlError, url);
  }
  return result;
}

// param must not be null: its protocol mode is read in the initializer list already. The mode is
// checked before the URL is parsed or a connection is tried, so an unsupported one causes no
// network traffic.
orvSessionBase::orvSessionBase(const std::string& url, IOrvRequestParam* param, const void* log_id,
                               const convtrans::WebSocketTcpOptions& options)
    : param_(param), url_(url), protocol_mode_(param->protocolMode()), log_id_(log_id) {
  if (protocol_mode_ < ORV || protocol_mode_ > KESTRUM) {
    RZ_LOGE(kTag, "[%p] not support mode(%d)", log_id_, protocol_mode_);
    throw util::ExceptionWithString("not support mode", kOrvModeNotSupported);
  }
  const std::string& host = param_->host();
  convtrans::WebSocketUrl target = parseUrl(url_, host);
  // With a service URL the direct host is only the address to connect to:
  // scheme, host name (TLS, SNI, certificate check) and port stay the URL's.
  std::string direct_host = DirectAddress(host);
  if (!url_.empty() && !host.empty() && HasControlOrBlank(direct_host)) {
    ThrowParse(kIpError, host);
  }
  // KESTRUM presents the API key and the other modes the token; Connect takes either in the same
  // argument.
  const std::string& token = protocol_mode_ == KESTRUM ? param_->apiKey() : param_->token();
  std::unique_ptr<convtrans::WebSocketTcp> connection = convtrans::WebSocketTcp::Connect(
      target, param_->timeOutMs(), token, protocol_mode_, param_->dnsTimeoutMs(),
      param_->sendTimeoutOnHttpDnsMs(), param_->sendTimeoutOnLocalDnsMs(), param_->recvTimeoutMs(),
      direct_host, log_id_, options);
  wsa_ = std::make_unique<convtrans::engine::webSocketAgent>(std::move(connection));
  converter_ = std::make_unique<IWebSocketFrameResultConverter>("UTF-8", protocol_mode_);
  // Comes last, since from here on frames can reach Handle, which needs the converter.
  wsa_->SetHandler(this, log_id_);
}

// The order matters: the keep-alive thread and the frames stop first, then the connection is
// closed and the closing thread joined. The agent goes last, because that thread calls Close on
// it.
orvSessionBase::~orvSessionBase() {
  RZ_LOGD(kTag, "[%p] \t\torvSessionBase destructor", log_id_);
  quiesce();
  disconnect_flag = false;
  // Close before the agent's destructor joins, so an idle connection cannot
  // hold the teardown.
  if (wsa_) wsa_->Close();
  std::thread closer;
  {
    // The thread is moved out under the lock and joined outside it, so the lock is not held while
    // the thread finishes.
    std::lock_guard<std::mutex> lock(async_close_mutex_);
    closer = std::move(async_close_thread_);
  }
  if (closer.joinable()) closer.join();
  converter_.reset();
  RZ_LOGI(kTag, "[%p] \t\torvSessionBase destructor done, WebsocketAgent will destrutor ...",
          log_id_);
  wsa_.reset();
}

// Once this returns, no further event reaches the handler. A second call finds nothing left to
// stop, which is why both the deleter and the destructor can make it. A handler must not call it,
// because frame_mutex_ is held during delivery and is not recursive.
void orvSessionBase::quiesce() {
  waitExitPing();
  // No frame may be inside Handle once the converter and handler go: the
  // agent waits for a message being handed on, then the flag stops late ones.
  if (wsa_) wsa_->SetHandler(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(frame_mutex_);
  detached_ = true;
  handler_ = nullptr;
}

// A base destructor runs after the parts of a derived class are gone. Quiescing before the delete
// lets the keep-alive thread and a frame in progress finish while the whole object still exists.
void orvSessionBase::QuiescingDeleter::operator()(orvSessionBase* session) const {
  if (session == nullptr) return;
  session->quiesce();
  delete session;
}

int orvSessionBase::getStatus() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return orvStatus;
}

// The change and its broadcast happen under the lock, so a thread in waitWhileStatus cannot miss
// it between its check and its sleep.
void orvSessionBase::setStatus(int status) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  orvStatus = status;
  status_cond_.notify_all();
}

// Waits for an event being delivered, so the earlier handler is no longer running in one when this
// returns. For the same reason a handler must not call it.
void orvSessionBase::setHandler(HandleBaseOneParamWithReturnVoid<OrvEvent>* handler) {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  handler_ = handler;
}

// These defaults send nothing and leave the status as it is, so true from start() does not mean
// that the service has answered.
bool orvSessionBase::initialize() { return true; }
bool orvSessionBase::start() { return true; }
bool orvSessionBase::shutdown() { return false; }

// The statistics belong to the connection, so the pointer must not be used after the connection is
// gone; it is null when there is none.
convtrans::LatencyStats* orvSessionBase::latencyStats() {
  convtrans::WebSocketTcp* connection = wsa_ ? wsa_->GetConnection() : nullptr;
  return connection ? &connection->latency_stats() : nullptr;
}

// Runs inside Handle with frame_mutex_ held. asyncClose waits for the keep-alive thread, which
// takes the status and parameter locks in sendAction, so the caller must have released both by
// now.
void orvSessionBase::closeFromFrame() {
  // The receive loop ends once this Handle returns instead of reading again;
  // the socket is closed from "async_wsa_close" (the receive thread cannot
  // join itself).
  wsa_->SetStatus(convtrans::engine::AsyncBase::Status_Failed);
  asyncClose(true);
}

namespace {

// A close that ends the dialog without an error.
bool IsNormalClose(int close_code) {
  return close_code == util::WebsocketFrame::kCloseNormal ||
         close_code == util::WebsocketFrame::kCloseGoingAway ||
         close_code == util::WebsocketFrame::kCloseNoStatus;
}

}  // namespace

// The caller owns the result; null means there is nothing to handle. A frame that cannot be
// converted is not dropped: the exception becomes a TaskFailed event with its text and code.
std::unique_ptr<OrvEvent> SessionEventOfFrame(IWebSocketFrameResultConverter* converter,
                                              const util::WebsocketFrame& frame,
                                              const void* log_id) {
  std::unique_ptr<OrvEvent> event;
  if (frame.type != util::WebsocketFrame::kClose) {
    try {
      event.reset(converter->convertResult(frame));
    } catch (const util::ExceptionWithString& e) {
      event =
          std::make_unique<OrvEvent>(e.what(), e.getErrorCode(), ToInt(OrvEventType::TaskFailed));
    }
    if (!event) RZ_LOGE(kTag, "[%p] should never happen.. event null", log_id);
    return event;
  }
  std::string reason(frame.data.begin(), frame.data.end());
  RZ_LOGW(kTag, "[%p] recv CLOSED: %s", log_id, reason.c_str());
  if (frame.close_code == util::WebsocketFrame::kLocalFailure) {
    return std::make_unique<OrvEvent>(reason, kOrvConnectionFailure,
                                      ToInt(OrvEventType::TaskFailed), 1);
  }
  if (!IsNormalClose(frame.close_code)) {
    // The service ended the dialog with an error: a failure that ends the
    // session, with the close code and the service's reason.
    if (reason.empty())
      reason = "closed by the service with code " + std::to_string(frame.close_code);
    RZ_LOGW(kTag, "[%p] the service closed the connection with code %d.", log_id, frame.close_code);
    return std::make_unique<OrvEvent>(reason, frame.close_code, ToInt(OrvEventType::TaskFailed), 1);
  }
  // The converter may shape the final event itself; if it gives none, a plain Stopped event
  // carries the reason and the close code.
  event.reset(converter->convertCloseResult(frame));
  if (!event) {
    event = std::make_unique<OrvEvent>(reason, frame.close_code, ToInt(OrvEventType::Stopped));
  }
  return event;
}

// Holds frame_mutex_ to the end, so events are handled one at a time and quiesce waits for the
// current one. The stages keep their order: ids, status, close, then delivery.
void orvSessionBase::Handle(util::WebsocketFrame* frame) {
  std::lock_guard<std::mutex> frame_lock(frame_mutex_);
  // Empty text and binary messages carry nothing; a close without a reason
  // still ends the session.
  if (detached_ || frame == nullptr) return;
  if (frame->data.empty() && frame->type != util::WebsocketFrame::kClose) return;

  std::unique_ptr<OrvEvent> event = SessionEventOfFrame(converter_.get(), *frame, log_id_);
  if (!event) return;

  const int kind = event->getMsgType();
  // Done before delivery, so the handler finds the latency already in the message.
  if (protocol_mode_ == KESTRUM && kind == ToInt(OrvEventType::OtherMessage)) {
    addHeartBeatLatency(event.get());
  }

  if (kind == ToInt(OrvEventType::Started)) {
    // Stored before the status change is broadcast, so a start that wakes
    // on Started already sends its next commands with these ids.
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    if (protocol_mode_ == DUPLEX) {
      const std::string& session_id = converter_->getSessionId();
      param_->setParam("SessionId", session_id.c_str());
      RZ_LOGI(kTag, "[%p] get session_id %s from server in duplex mode when STARTED.", log_id_,
              session_id.c_str());
    } else {
      const std::string& dialog_id = converter_->getDialogId();
      param_->setParam("DialogId", dialog_id.c_str());
      RZ_LOGI(kTag, "[%p] get dialog_id %s from server when STARTED.", log_id_, dialog_id.c_str());
    }
  }

  const bool ends = kind == ToInt(OrvEventType::TaskFailed) || kind == ToInt(OrvEventType::Stopped);
  // NetworkStatus events leave the status alone, so they cannot end a wait for the service.
  if (kind != ToInt(OrvEventType::NetworkStatus)) {
    std::lock_guard<std::mutex> lock(status_mutex_);
    // One event moves the status by one step at most: the first turns Begin into Initialized, or
    // into Failed if it ends the dialog, and a later Started leads from Initialized to Started.
    // Other statuses, such as Cancelled, are not changed here.
    if (orvStatus == kOrvStatusBegin) {
      orvStatus = ends ? kOrvStatusFailed : kOrvStatusInitialized;
      status_cond_.notify_all();
    } else if (orvStatus == kOrvStatusInitialized) {
      if (ends) {
        orvStatus = kOrvStatusFailed;
        status_cond_.notify_all();
      } else if (kind == ToInt(OrvEventType::Started)) {
        orvStatus = kOrvStatusStarted;
        status_cond_.notify_all();
      } else {
        RZ_LOGI(kTag, "[%p] msg type:%d, current orvStatus:%d", log_id_, kind, orvStatus);
        RZ_LOGI(kTag, "[%p] waiting Started ...", log_id_);
      }
    }
  }

  bool deliver = true;
  // The close is started before delivery, yet the event still reaches the handler: deliver stays
  // true for Stopped and TaskFailed, even after a disconnect.
  if (kind == ToInt(OrvEventType::Stopped)) {
    RZ_LOGI(kTag, "[%p] orvSessionBase will close after completed event.", log_id_);
    closeFromFrame();
  } else if (kind == ToInt(OrvEventType::TaskFailed)) {
    // A failure without the flag, while disconnect_flag is not set, is only reported, and the
    // connection stays open.
    if (event->getFlag() != 0) {
      RZ_LOGW(kTag,
              "[%p] orvSessionBase will close in ConvEngine before handlerframe because of "
              "terminate.",
              log_id_);
      closeFromFrame();
    } else if (disconnect_flag) {
      RZ_LOGW(kTag,
              "[%p] orvSessionBase will close before handlerframe and after StopConveration with "
              "Error event.",
              log_id_);
      closeFromFrame();
    }
  } else if (kind == ToInt(OrvEventType::Started)) {
    // Ids were stored before the status moved (above).
  } else if (disconnect_flag) {
    RZ_LOGW(kTag, "[%p] disconnect_flag is %s, should ignore msg_type:%d(39:NetworkStatus) ...",
            log_id_, "true", kind);
    deliver = false;
  }

  // The handler is the event's last reader: it may take the text, its
  // reading and the bytes instead of copying them.
  if (deliver && handler_ != nullptr) handler_->Handle(event.get());
}

// For events that come from no frame. It shares frame_mutex_ with Handle, so the two do not
// deliver at the same time, and it hands over a copy because the handler may take the contents of
// what it receives.
void orvSessionBase::deliverLocalEvent(const OrvEvent& event) {
  std::lock_guard<std::mutex> frame_lock(frame_mutex_);
  if (detached_ || handler_ == nullptr) return;
  OrvEvent copy(event);
  handler_->Handle(&copy);
}

// With TimeOut at its default of -1 and the receive timeout at 12000 the result is 12000; a
// TimeOut of 3000 takes precedence and gives 3000. The fixed value applies when neither is
// positive.
int orvSessionBase::serviceWaitTimeoutMs() const {
  if (param_->timeOutMs() > 0) return param_->timeOutMs();
  if (param_->recvTimeoutMs() > 0) return param_->recvTimeoutMs();
  return 12000;
}

// Returns as soon as the status differs from the given one, at once if it already does. A negative
// timeout selects serviceWaitTimeoutMs, while 0 only checks. It must not run on the thread that
// calls Handle, since that thread brings the change it waits for.
int orvSessionBase::waitWhileStatus(int status, int timeout_ms) {
  const int bound = timeout_ms < 0 ? serviceWaitTimeoutMs() : timeout_ms;
  std::unique_lock<std::mutex> lock(status_mutex_);
  if (status_cond_.wait_for(lock, std::chrono::milliseconds(bound),
                            [&] { return orvStatus != status; })) {
    return orvStatus;
  }
  // Still under the lock, so no frame can move the status between the timeout and this line. A
  // Started that arrives later finds Failed and leaves it.
  orvStatus = kOrvStatusFailed;
  status_cond_.notify_all();
  // Released before the event is delivered: Handle takes frame_mutex_ and then status_mutex_, so
  // asking for the first while holding the second could deadlock.
  lock.unlock();
  RZ_LOGE(kTag, "[%p] the service did not answer within %d ms, session failed.", log_id_, bound);
  deliverLocalEvent(OrvEvent("the service did not answer within " + std::to_string(bound) + " ms",
                             kOrvConnectionFailure, ToInt(OrvEventType::TaskFailed), 1));
  waitExitPing();
  if (wsa_) wsa_->Close();
  return kOrvStatusFailed;
}

int orvSessionBase::sendAudio(const uint8_t* data, size_t length) {
  return wsa_->SendBinaryBytes(data, length);
}

bool orvSessionBase::sendText(const std::string& text) {
  if (text.empty()) {
    // Nothing the service could read; the mode has no such command.
    RZ_LOGW(kTag, "[%p] empty command text, nothing sent", log_id_);
    return false;
  }
  int count = wsa_->SendText(text);
  RZ_LOGD(kTag, "[%p] Send action command done, text len:%dbytes", log_id_, count);
  return count > 0;
}

// Commands go out only in the Started state. True means the agent took the text for sending, not
// that the service accepted the command.
bool orvSessionBase::sendAction(int code) {
  RZ_LOGD(kTag, "[%p] orvSessionBase send action", log_id_);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (orvStatus != kOrvStatusStarted) {
      RZ_LOGE(kTag, "[%p] orvSessionBase send action with illegal state[%d]", log_id_, orvStatus);
      return false;
    }
  }
  std::string text;
  // Held while the text is built, one-time values are cleared and the log line is written, then
  // released before the send, so a slow network does not block other users of the parameters.
  std::unique_lock<std::recursive_mutex> params(param_->mutex());
  switch (code) {
    case kOrvActionSendHumanSpeech: text = param_->getSendHumanSpeechCommand(); break;
    case kOrvActionStopHumanSpeech: text = param_->getStopHumanSpeechCommand(); break;
    case kOrvActionCancelHumanSpeech: text = param_->getCancelHumanSpeechCommand(); break;
    case kOrvActionHumanRequestToSpeak: text = param_->getHumanRequestToSpeakCommand(); break;
    case kOrvActionHumanListeningStarted: text = param_->getHumanListeningStartedCommand(); break;
    case kOrvActionHumanListeningEnded: text = param_->getHumanListeningEndedCommand(); break;
    case kOrvActionAvatarStateChanged: text = param_->getAvatarStateChangedCommand(); break;
    case kOrvActionRequestToRespond:
      text = param_->getRequestToRespondCommand();
      // These values belong to a single request; cleared here, they cannot slip into the next one.
      // The custom message below is treated the same way.
      for (const char* key :
           {"RespondType", "RespondText", "ExtraInfo", "RequestToRespondParams"}) {
        param_->setParam(key, "");
      }
      break;
    case kOrvActionHeartBeat: text = param_->getHeartBeatCommand(); break;
    case kOrvActionCustomMessage:
      text = param_->getCustomMessageCommand();
      param_->setParam("CustomMessage", "");
      break;
    default:
      RZ_LOGE(kTag, "[%p] unknown action code %d, nothing sent", log_id_, code);
      return false;
  }
  // Logs the text already built, because building it again would renew the request identifier and
  // show one that was not sent.
  RZ_LOGI(kTag, "[%p] Send action command with header(%zu): %s", log_id_, text.size(),
          TextForLog(param_->maskCommandForLog(text)).c_str());
  params.unlock();
  return sendText(text);
}

// Follows the same steps as sendAction: check the status, build under the parameter lock, send
// without it.
bool orvSessionBase::updateAttributes(const Json::Value& attributes) {
  RZ_LOGD(kTag, "[%p] orvSessionBase update attributes", log_id_);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (orvStatus != kOrvStatusStarted) {
      RZ_LOGE(kTag, "[%p] orvSessionBase update attributes with illegal state[%d]", log_id_,
              orvStatus);
      return false;
    }
  }
  std::unique_lock<std::recursive_mutex> params(param_->mutex());
  std::string text = param_->getUpdateInfoCommand(attributes, std::string());
  // A text of 1023 bytes is still logged with its content, one of 1024 only with its size.
  if (text.size() <= kMaxLoggedAttributes) {
    RZ_LOGI(kTag, "[%p] Update attributes command with header(%zu): %s", log_id_, text.size(),
            param_->maskCommandForLog(text).c_str());
  } else {
    RZ_LOGI(kTag, "[%p] Update attributes command with header(%zu)", log_id_, text.size());
  }
  params.unlock();
  if (text.empty()) return false;
  int count = wsa_->SendText(text);
  RZ_LOGD(kTag, "[%p] Update attributes command done, text len:%dbytes", log_id_, count);
  return count > 0;
}

int orvSessionBase::ping() {
  int result = wsa_->Ping();
  RZ_LOGV(kTag, "[%p] PING result %d", log_id_, result);
  return result;
}

// Looks for a payload.output.event equal to HeartBeat and adds payload.heart_beat_latency to that
// message. A message of another name or shape leaves the event untouched.
void orvSessionBase::addHeartBeatLatency(OrvEvent* event) {
  // The reading the event carries, else a reading of its own.
  Json::Value own;
  Json::Value* root = event->document();
  if (root == nullptr) {
    if (config_json::ParseText(event->allResponse(), &own) != config_json::kJsonParsed) return;
    root = &own;
  }
  const Json::Value* payload = config_json::FindObject(*root, "payload");
  const Json::Value* output =
      payload != nullptr ? config_json::FindObject(*payload, "output") : nullptr;
  const Json::Value* event_name =
      output != nullptr ? config_json::FindMember(*output, "event") : nullptr;
  if (event_name == nullptr || !event_name->isString()) return;
  const std::string name = event_name->asString();
  RZ_LOGD(kTag, "[%p] name:%s", log_id_, name.c_str());
  if (name != "HeartBeat") return;
  // Without a connection there are no statistics, and the latency written is 0.
  convtrans::LatencyStats* stats = latencyStats();
  (*root)["payload"]["heart_beat_latency"] =
      Json::Value::UInt64(stats != nullptr ? stats->HeartBeatLatencyMs() : 0);
  // The event's reading becomes that of the new text: the text is written
  // from it, and the member written is read as it was set.
  std::string text = config_json::WriteCompact(*root);
  // The document is taken only after the text has been written, since root may point into it.
  // Passing both to the event together keeps its text and its reading in step.
  std::unique_ptr<Json::Value> document =
      root == &own ? IWebSocketFrameResultConverter::ReadWhole(text) : event->takeDocument();
  event->setAllResponse(std::move(text), std::move(document));
}

// An earlier keep-alive thread must have ended or been told to stop: the join waits for it, and
// nothing here asks it to leave.
void orvSessionBase::startPingThread() {
  std::lock_guard<std::mutex> lock(ping_mutex_);
  // A keep-alive thread that ended by itself is reclaimed here.
  if (ping_thread_.joinable()) ping_thread_.join();
  // Both flags are set before the thread exists. Set later, the thread could find the old stop
  // flag and leave at once, or its final clearing of ping_running_ could be overwritten.
  ping_stop_ = false;
  ping_running_ = true;
  RZ_LOGV(kTag, "[%p] pthread create ping_thread_func ->", log_id_);
  ping_thread_ = std::thread(&orvSessionBase::pingThreadFunc, this);
  RZ_LOGV(kTag, "[%p] pthread detach id:0x%lx", log_id_,
          static_cast<unsigned long>(ping_thread_.native_handle()));
}

void orvSessionBase::waitExitPing() {
  // Set before the lock is taken, so the thread begins to leave even while another caller holds
  // ping_mutex_.
  ping_stop_ = true;
  std::lock_guard<std::mutex> lock(ping_mutex_);
  const bool self = ping_thread_.joinable() && ping_thread_.get_id() == std::this_thread::get_id();
  if (!ping_thread_.joinable() || (!ping_running_ && !self)) {
    // Ended by itself (failed pings or a lost connection): only reclaimed.
    RZ_LOGI(kTag, "[%p] ping thread has exit", log_id_);
    if (ping_thread_.joinable()) ping_thread_.join();
    return;
  }
  if (self) {
    // Never join oneself; the thread ends on its stop flag.
    ping_thread_.detach();
    return;
  }
  RZ_LOGI(kTag, "[%p] waitExitPing ping thread id:%ld", log_id_,
          static_cast<long>(ping_thread_.native_handle()));
  ping_thread_.join();
  RZ_LOGI(kTag, "[%p] waitExitPing ping thread done.", log_id_);
}

// Each round waits out the ping interval in ticks of 100 ms and then sends one ping; the ticks
// also look after heart beats and pauses in sending. The thread ends on the stop flag, a lost
// connection or repeated ping failures. It must not take frame_mutex_ or ping_mutex_, since a
// thread joining it may hold them.
void orvSessionBase::pingThreadFunc() {
  RZ_LOGD(kTag, "[Key Thread] (ping_thread_func) begin ...");
  platform::SetCurrentThreadOsName("ping_thread");
  const unsigned long self = static_cast<unsigned long>(pthread_self());
  RZ_LOGI(kTag,
          "[%p] enter ping_thread with id(0x%lx) with interval %llums, and heart beat interval "
          "%llums.",
          log_id_, self, static_cast<unsigned long long>(ping_interval_ms_.load()),
          static_cast<unsigned long long>(heart_beat_interval_ms_.load()));
  static const uint8_t kZeros[kKeepAliveBytes] = {0};
  int err_cnt = 0;
  auto must_exit = [this]() {
    if (ping_stop_ || !wsa_->IsConnected()) {
      ping_stop_ = true;
      RZ_LOGE(kTag, "[%p] ping_thread has exited, break.", log_id_);
      return true;
    }
    return false;
  };
  // Fetched once for the thread's whole life, so the connection must outlast the thread. With no
  // connection the loop is skipped.
  convtrans::LatencyStats* stats = latencyStats();
  bool running = stats != nullptr;
  while (running && !ping_stop_) {
    const uint64_t interval = ping_interval_ms_;
    // An interval of 25000 gives 250 ticks, or 25 s; one below 1000, 0 included, gives 100 ticks,
    // or 10 s. The division rounds down, so 1050 gives 10 ticks. Time spent in sends comes on top.
    const uint64_t ticks = interval >= 1000 ? interval / 100 : 100;
    for (uint64_t tick = 0; tick < ticks && running; ++tick) {
      if (must_exit()) {
        running = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Asked again after the sleep, so that a stop or a lost connection during it is noticed
      // before anything is sent.
      if (must_exit()) {
        running = false;
        break;
      }
      // Read in each tick, so a new value counts almost at once, while a new ping interval waits
      // for the next round. 0 turns heart beats off.
      const uint64_t heart_beat = heart_beat_interval_ms_;
      if (heart_beat != 0 && stats->MsSinceHeartBeat() > heart_beat) {
        sendAction(kOrvActionHeartBeat);
        // Marked whether or not the command went out; sendAction refuses it when the status is not
        // Started.
        stats->MarkHeartBeat(true);
      }
      if (stats->MsSinceLastSend() > silence_keepalive_ms_) {
        wsa_->SendBinaryBytes(kZeros, kKeepAliveBytes);
        RZ_LOGD(kTag, "[%p] send empty binary for keepalive", log_id_);
      }
    }
    if (!running || must_exit()) break;
    int result = ping();
    if (result >= 0) {
      stats->AddPingSent(convtrans::LatencyStats::NowMs());
      err_cnt = 0;
    } else {
      RZ_LOGW(kTag, "[%p] ping failed with %d, err_cnt:%d!!!", log_id_, result, err_cnt);
      // Compared before it is raised: three failures in a row bring the counter to 3, and the
      // fourth ends the thread. One good ping sets it back to 0.
      if (err_cnt == 3) {
        ping_stop_ = true;
        break;
      }
      ++err_cnt;
    }
  }
  RZ_LOGI(kTag, "[%p] exit ping_thread with id(0x%lx)", log_id_, self);
  // From here on waitExitPing only reclaims the thread.
  ping_running_ = false;
  RZ_LOGD(kTag, "[Key Thread] (ping_thread_func) done");
}

// The keep-alive thread is stopped first in both cases, because it sends on the connection.
// Without async the close is made on the calling thread; with it, true may mean only that a close
// has been started.
bool orvSessionBase::asyncClose(bool async) {
  waitExitPing();
  if (!async) {
    wsa_->Close();
    return true;
  }
  std::lock_guard<std::mutex> lock(async_close_mutex_);
  // The thread object stays joinable after its work is done, until the destructor takes it, so a
  // later call does not start another close.
  if (async_close_thread_.joinable()) return true;  // one close is enough
  // Joinable, not detached: the destructor joins it, so it never outlives the
  // agent it closes.
  try {
    async_close_thread_ = std::thread([this]() {
      RZ_LOGD(kTag, "[Key Thread] (async_wsa_close) begin ...");
      RZ_LOGI(kTag, "[%p] aync close wsa ->", log_id_);
      platform::SetCurrentThreadOsName("async_wsa_close");
      wsa_->Close();
      RZ_LOGD(kTag, "[Key Thread] (async_wsa_close) done");
    });
  } catch (const std::system_error& e) {
    // The close may not wait for a thread the process cannot start: here on
    // the receive thread it shuts the socket without joining, and the loop
    // ends once this frame is handled.
    RZ_LOGW(kTag, "[%p] cannot start async_wsa_close (%s), close here.", log_id_, e.what());
    wsa_->Close();
  }
  return true;
}

// The status is set last: frames handled before the agent is joined may still change it, and
// Cancelled replaces what they left. It must not be called on the receive thread, which cannot
// join itself.
bool orvSessionBase::cancel() {
  RZ_LOGI(kTag, "[%p] cancel start", log_id_);
  waitExitPing();
  wsa_->Close();
  RZ_LOGD(kTag, "[%p] Send cancel", log_id_);
  waitExit();
  setStatus(kOrvStatusCancelled);
  return true;
}

// Only waits and closes nothing, so cancel closes the connection before it comes here.
void orvSessionBase::waitExit() {
  RZ_LOGI(kTag, "[%p] orvSessionBase ready exit", log_id_);
  RZ_LOGI(kTag, "[%p] orvSessionBase start waiting exit", log_id_);
  wsa_->Join();
  RZ_LOGI(kTag, "[%p] orvSessionBase waiting exit done", log_id_);
  RZ_LOGI(kTag, "[%p] waitExit done", log_id_);
}

}  // namespace redezur
