/*
 * Client object of a dialog: it owns the request parameters and the current session and passes
 * events to the user's callback. connectOrv creates the session for the parameters' protocol mode,
 * startOrv opens the dialog on it, and the send, stop and cancel calls forward to it. Session
 * events and locally made failures meet in Handle, which calls the registered function.
 * session_mutex_ guards session_ and url_, lock_ guards callback_, and the parameters have their
 * own recursive mutex.
 */
#include "dialog/orv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "dialog/mode1_duplex/orv_session_duplex.h"
#include "dialog/mode2_voicechat/orv_session_duplex_v2.h"
#include "dialog/mode3_kestrum/kestrum_session_duplex.h"
#include "dialog/session/dialog_codes.h"
#include "dialog/session/orv_protocol_mode.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

constexpr const char* kTag = "ORV";
constexpr size_t kHttpDnsTextMax = 127;

bool IsJson(const std::string& text) {
  // An empty text is not JSON, so a failure without any message is still wrapped by reportFailure
  // in the modes that expect JSON.
  if (text.empty()) return false;
  Json::Value root;
  return config_json::ParseText(text, &root) == config_json::kJsonParsed;
}

}  // namespace

// Takes ownership of param but only borrows callback, which must stay valid until this object is
// destroyed. No connection is made here; that is left to connectOrv.
Orv::Orv(const std::string& url, std::unique_ptr<IOrvRequestParam> param, OrvCallback* callback,
         const void* log_handle, const convtrans::WebSocketTcpOptions& options)
    : url_(url),
      param_(std::move(param)),
      callback_(callback),
      log_handle_(log_handle),
      options_(options) {}

Orv::~Orv() {
  // Taken out under the lock but released outside it: detaching the handler can wait for a frame
  // whose callback may itself need session_mutex_.
  std::shared_ptr<orvSessionBase> session;
  {
    std::lock_guard<std::mutex> guard(session_mutex_);
    session.swap(session_);
  }
  RZ_LOGD(kTag, "[%p] \tOrv::~Orv session=%p", log_handle_, static_cast<void*>(session.get()));
  if (session) {
    RZ_LOGD(kTag, "[%p] \tdelete _session:%p", log_handle_, static_cast<void*>(session.get()));
    // Waits for a frame in progress; no event reaches this client afterwards.
    session->setHandler(nullptr);
    session.reset();
  }
  // After the session, because the session was given a raw pointer to these parameters.
  if (param_) {
    RZ_LOGD(kTag, "[%p] \tdelete _orvRequest param:%p", log_handle_,
            static_cast<void*>(param_.get()));
    param_.reset();
  }
  RZ_LOGD(kTag, "[%p] \tclear callback handler", log_handle_);
  {
    // Taking lock_ waits for a callback that is still running inside Handle before the pointer is
    // cleared.
    std::lock_guard<std::mutex> guard(lock_);
    callback_ = nullptr;
  }
  RZ_LOGD(kTag, "[%p] \tOrv::~Orv session [done]", log_handle_);
}

// Without parameters the mode counts as ORV, so reportFailure then passes its text on unwrapped.
int Orv::mode() const { return param_ ? param_->protocolMode() : ORV; }

// Returns a copy, since setParam("Url") may replace the string from another thread.
std::string Orv::url() {
  std::lock_guard<std::mutex> guard(session_mutex_);
  return url_;
}

// The returned copy shares ownership, so a caller can finish its call even if another thread
// replaces or drops session_ meanwhile.
std::shared_ptr<orvSessionBase> Orv::session() {
  std::lock_guard<std::mutex> guard(session_mutex_);
  return session_;
}

void Orv::setSession(std::shared_ptr<orvSessionBase> session) {
  std::shared_ptr<orvSessionBase> old;
  {
    std::lock_guard<std::mutex> guard(session_mutex_);
    // After the swap session_ is empty and old holds the previous session, which outlives the
    // locked block.
    old.swap(session_);
    session_ = std::move(session);
  }
  // Outside the lock, as this may wait for a callback in progress. Once it returns, the replaced
  // session no longer reports to this client.
  if (old) old->setHandler(nullptr);
  // `old` ends here, on the driving thread, never on the session's own.
}

// Text "x" with code 5 gives {"header":{"name":"TaskFailed","status":5,"status_text":"x"}}.
std::string Orv::TaskFailedText(const std::string& text, int code) {
  Json::Value header(Json::objectValue);
  header["name"] = "TaskFailed";
  header["status"] = code;
  header["status_text"] = text;
  Json::Value root(Json::objectValue);
  root["header"] = header;
  return config_json::WriteCompact(root);
}

void Orv::reportFailure(const std::string& text, int code) {
  std::string message = text;
  const int m = mode();
  // In these two modes the listener gets JSON for local failures too. A text that already is JSON
  // passes unchanged; in the other modes the plain text is delivered.
  if ((m == DUPLEX_V2 || m == KESTRUM) && !IsJson(message)) {
    message = TaskFailedText(message, code);
  }
  OrvEvent event(message, code, ToInt(OrvEventType::TaskFailed), 1);
  OrvEvent copy(event);
  // The event is a local that ends with this call, so a callback must copy whatever it wants to
  // keep.
  Handle(&copy);
}

std::shared_ptr<orvSessionBase> Orv::makeSession() {
  // Read once, so the session keeps this address even if "Url" is set later; a new address takes
  // effect at the next connectOrv.
  const std::string target = url();
  switch (mode()) {
    case DUPLEX: {
      RZ_LOGD(kTag, "[%p] new orvSessionDuplex enter", log_handle_);
      std::shared_ptr<orvSessionBase> session(new orvSessionDuplex(target, param_.get(), options_),
                                              orvSessionBase::QuiescingDeleter());
      RZ_LOGD(kTag, "[%p] new orvSessionDuplex exit", log_handle_);
      return session;
    }
    case DUPLEX_V2: {
      RZ_LOGD(kTag, "[%p] new orvSessionDuplexV2 enter", log_handle_);
      std::shared_ptr<orvSessionBase> session(
          new orvSessionDuplexV2(target, param_.get(), options_),
          orvSessionBase::QuiescingDeleter());
      RZ_LOGD(kTag, "[%p] new orvSessionDuplexV2 exit", log_handle_);
      return session;
    }
    case KESTRUM: {
      RZ_LOGD(kTag, "[%p] new kestrumSessionDuplex enter", log_handle_);
      std::shared_ptr<orvSessionBase> session(
          new kestrumSessionDuplex(target, param_.get(), log_handle_, options_),
          orvSessionBase::QuiescingDeleter());
      RZ_LOGD(kTag, "[%p] new kestrumSessionDuplex exit", log_handle_);
      return session;
    }
    // Plain ORV and any mode without a case of its own get the base session.
    default:
      return std::shared_ptr<orvSessionBase>(
          new orvSessionBase(target, param_.get(), log_handle_, options_),
          orvSessionBase::QuiescingDeleter());
  }
}

// Failures gather in error_text and error_code and leave through one exit, which reports them. A
// session whose initialize returns false without throwing is reported with an empty text and code
// 0.
bool Orv::connectOrv() {
  RZ_LOGD(kTag, "[%p] connectOrv with mode %d(1:DUPLEX,2:DUPLEX_V2,3:KESTRUM)", log_handle_,
          mode());
  std::string error_text;
  int error_code = 0;
  bool ok = false;
  if (!param_) {
    RZ_LOGE(kTag, "[%p] no request parameters", log_handle_);
  } else {
    try {
      std::shared_ptr<orvSessionBase> session = makeSession();
      setSession(session);
      // Set before initialize, so that events raised during it already reach Handle.
      session->setHandler(this);
      ok = session->initialize();
      RZ_LOGD(kTag, "[%p] orv session initialize %s", log_handle_, ok ? "success" : "failed");
    } catch (const util::ExceptionWithString& e) {
      error_text = e.what();
      error_code = e.getErrorCode();
      RZ_LOGE(kTag, "[%p] orv session set nil, err: %s errcd:%d", log_handle_,
              TextForLog(error_text).c_str(), error_code);
      RZ_LOGE(kTag, "[%p] %s ...", log_handle_, TextForLog(error_text).c_str());
    } catch (const std::exception& e) {
      // Resource failures (threads, memory) end the connect like a transport one.
      error_text = e.what();
      RZ_LOGE(kTag, "[%p] orv session set nil, err: %s errcd:%d", log_handle_,
              TextForLog(error_text).c_str(), error_code);
    }
  }
  if (ok) {
    RZ_LOGI(kTag, "[%p] connectOrv done %s", log_handle_, "true");
    return true;
  }
  RZ_LOGE(kTag, "[%p] err: %s, errcd: %d", log_handle_, TextForLog(error_text).c_str(), error_code);
  reportFailure(error_text, error_code);
  RZ_LOGI(kTag, "[%p] connectOrv done %s", log_handle_, "false");
  return false;
}

// A failed start ends in one of three ways: with a direct host set, an HTTP DNS failure event is
// sent; with the session in status Failed, nothing more is reported; otherwise reportFailure sends
// the gathered text and code.
bool Orv::startOrv() {
  RZ_LOGD(kTag, "[%p] startOrv with mode %d(0:ORV 1:DUPLEX 2:DUPLEX_V2 3:KESTRUM)", log_handle_,
          mode());
  std::string error_text;
  int error_code = 0;
  std::shared_ptr<orvSessionBase> session = this->session();
  if (!session) {
    RZ_LOGE(kTag, "[%p] session is nullptr!", log_handle_);
  } else {
    bool ok = false;
    bool dropped = false;
    try {
      ok = session->start();
      RZ_LOGD(kTag, "[%p] orv session start %s", log_handle_, ok ? "success" : "failed");
    } catch (const util::ExceptionWithString& e) {
      error_text = e.what();
      error_code = e.getErrorCode();
      RZ_LOGE(kTag, "[%p] orv session set nil, err:%s errcd:%d", log_handle_,
              TextForLog(error_text).c_str(), error_code);
      // Only an exception drops the session. A start that merely returns false keeps it, so its
      // status can be read below.
      dropped = true;
    } catch (const std::exception& e) {
      error_text = e.what();
      RZ_LOGE(kTag, "[%p] orv session set nil, err:%s errcd:%d", log_handle_,
              TextForLog(error_text).c_str(), error_code);
      dropped = true;
    }
    if (ok) {
      RZ_LOGI(kTag, "[%p] startOrv %s", log_handle_, "success");
      return true;
    }
    if (dropped) {
      {
        std::lock_guard<std::mutex> guard(session_mutex_);
        // Another thread may have installed a new session during the start, so only the one that
        // threw is removed.
        if (session_ == session) session_.reset();
      }
      session->setHandler(nullptr);
      // With the local pointer empty, the status below becomes -1 and the failure is reported
      // here.
      session.reset();
      RZ_LOGE(kTag, "[%p] %s ...", log_handle_, TextForLog(error_text).c_str());
    }
    // Only a session that was made can have used the direct host.
    std::string host;
    if (param_) {
      // Held just for the copy, so the mutex is free again when Handle runs user code.
      std::lock_guard<std::recursive_mutex> guard(param_->mutex());
      host = param_->host();
    }
    if (!host.empty()) {
      RZ_LOGI(kTag, "[%p] httpdns failed", log_handle_);
      char text[kHttpDnsTextMax + 1];
      // The fixed text takes 16 characters, so a host of up to 111 fits into the 127; a longer one
      // is cut at the end, never written past the buffer.
      std::snprintf(text, sizeof(text), "httpdns[%s] failed", host.c_str());
      OrvEvent event(text, kOrvHttpDnsFailed, ToInt(OrvEventType::TaskFailed), 1);
      Handle(&event);
      {
        std::lock_guard<std::recursive_mutex> guard(param_->mutex());
        // Emptied once the failure is reported, so that a later failed start is not put down to
        // the same host.
        param_->setParam("Host", "");
      }
      RZ_LOGI(kTag, "[%p] startOrv done %s", log_handle_, "false");
      return false;
    }
  }

  // A session in Failed has reported its failure itself.
  const int status = session ? session->getStatus() : -1;
  if (status != kOrvStatusFailed) {
    RZ_LOGE(kTag, "[%p] err: %s, errcd: %d, status: %d", log_handle_,
            TextForLog(error_text).c_str(), error_code, status);
    reportFailure(error_text, error_code);
  }
  RZ_LOGI(kTag, "[%p] startOrv %s", log_handle_, "failed");
  return false;
}

// Without a session there is nothing to stop, which counts as success. The session stays in
// session_ afterwards; the next connectOrv or the destructor releases it.
bool Orv::stopOrv(bool close_only) {
  std::shared_ptr<orvSessionBase> session = this->session();
  if (!session) return true;
  if (close_only) {
    RZ_LOGI(kTag, "[%p] close wsa without StopConversation", log_handle_);
    return session->cancel();
  }
  RZ_LOGI(kTag, "[%p] send Stop cmd and close wsa", log_handle_);
  return session->shutdown();
}

// Can be called while another thread is blocked in startOrv: session_mutex_ is held only to copy
// the pointer, not during the start.
bool Orv::cancelOrv() {
  std::shared_ptr<orvSessionBase> session = this->session();
  if (!session) return true;
  return session->cancel();
}

int Orv::sendAudio(const uint8_t* data, int length) {
  std::shared_ptr<orvSessionBase> session = this->session();
  if (!session) return -1;
  // A negative length must be stopped before the cast to size_t, where -1 would become the largest
  // possible size. Null data is refused even with length 0, while length 0 with valid data is
  // passed on.
  if (data == nullptr || length < 0) return -1;
  return session->sendAudio(data, static_cast<size_t>(length));
}

bool Orv::sendAction(int code) {
  std::shared_ptr<orvSessionBase> session = this->session();
  if (!session) return false;
  return session->sendAction(code);
}

bool Orv::updateAttributes(const Json::Value& attributes) {
  std::shared_ptr<orvSessionBase> session = this->session();
  if (!session) return false;
  return session->updateAttributes(attributes);
}

int Orv::setParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || !param_) return -1;
  // The address is kept twice: url_ for the next session and the copy in the parameters. The two
  // locks are taken one after the other, never nested, so no lock order arises between them.
  if (std::strcmp(key, "Url") == 0) {
    {
      std::lock_guard<std::mutex> guard(session_mutex_);
      url_ = value;
    }
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    return param_->setParam(key, value);
  }
  if (std::strcmp(key, "retry_times") == 0) {
    // strtol reads the leading digits and ignores the rest: "3x" gives 3 and "abc" gives 0. The
    // key is handled here and not passed to the parameters.
    retry_times_ = static_cast<int>(std::strtol(value, nullptr, 10));
    return 0;
  }
  std::lock_guard<std::recursive_mutex> params(param_->mutex());
  return param_->setParam(key, value);
}

std::string Orv::getParam(const char* key) {
  if (key == nullptr || !param_) return std::string();
  // The parameters are also used by the session, so every access from here holds their mutex; the
  // result is copied before it is released.
  std::lock_guard<std::recursive_mutex> params(param_->mutex());
  return param_->getParam(key);
}

int Orv::setExtendParam(const char* name, const Json::Value& value) {
  if (!param_) return -1;
  std::lock_guard<std::recursive_mutex> params(param_->mutex());
  return param_->setExtendParam(name, value);
}

int Orv::setExtendRule(const Json::Value& rule) {
  if (!param_) return -1;
  std::lock_guard<std::recursive_mutex> params(param_->mutex());
  return param_->setExtendRule(rule);
}

void Orv::setRecvTimeout(int ms) {
  if (!param_) return;
  std::lock_guard<std::recursive_mutex> params(param_->mutex());
  param_->setRecvTimeout(ms);
}

std::string Orv::format() {
  if (!param_) return std::string();
  std::lock_guard<std::recursive_mutex> params(param_->mutex());
  return param_->format();
}

// Runs on whichever thread delivers the event, including the caller's own for failures from
// reportFailure. lock_ is held during the user's function, so callbacks run one at a time. As the
// mutex is not recursive, a callback must not do anything on its own thread that leads back into
// Handle or destroys this object.
void Orv::Handle(OrvEvent* event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (callback_ == nullptr) return;
  const int type = event->getMsgType();
  // Types without a slot are turned away before the lookup, so functionFor and userDataFor are
  // asked only about types that have one.
  if (OrvCallback::SlotOfType(type) < 0) {
    RZ_LOGE(kTag, "[%p] get invalid event:%d for orv callback.", log_handle_, type);
    return;
  }
  OrvEventFunc func = callback_->functionFor(type);
  // A type nobody registered for is dropped silently, and so is its failure line in the log.
  if (func == nullptr) return;
  if (type == ToInt(OrvEventType::TaskFailed)) {
    RZ_LOGE(kTag, "[%p] Orv::orv response: %s", log_handle_,
            TextForLog(event->allResponse()).c_str());
  }
  func(event, callback_->userDataFor(type));
}

}  // namespace redezur
