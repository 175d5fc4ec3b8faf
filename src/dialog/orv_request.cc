/*
 * Each operation is passed to one Orv client, created in the constructor and owned until
 * destruction, so the methods use client_ without a null check. Session steps turn the client's
 * true into 0 and its false into a code per kind of step; connect and start share 352, and the two
 * in-session updates share 361, so the log text tells them apart. Parameter calls and sendAudio
 * hand back the client's own result, the latter after a format check. No call order is enforced
 * here.
 */
#include "dialog/orv_request.h"

#include <string_view>
#include <utility>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvRequest";

std::string UrlOf(const IOrvRequestParam* param) {
  return param != nullptr ? param->url() : std::string();
}

}  // namespace

OrvRequest::OrvRequest(OrvCallback* callback, std::unique_ptr<IOrvRequestParam> param,
                       const void* log_handle, const convtrans::WebSocketTcpOptions& options)
    : log_handle_(log_handle) {
  // Read in its own statement because the next one moves param away: inside a single argument
  // list, the move could be evaluated first and leave UrlOf a null pointer, giving an empty url.
  const std::string url = UrlOf(param.get());
  client_.reset(new Orv(url, std::move(param), callback, log_handle, options));
}

OrvRequest::~OrvRequest() {
  RZ_LOGI(kTag, "[%p] OrvRequest destructor", log_handle_);
  // Destroyed explicitly so that the client's teardown falls between the two log lines; a missing
  // second line then points to a teardown that did not finish.
  client_.reset();
  RZ_LOGI(kTag, "[%p] OrvRequest destructor done", log_handle_);
}

bool OrvRequest::IsAcceptedFormat(const std::string& name) {
  // Asked per frame: compared by length first.
  const std::string_view format(name);
  return format == "pcm" || format == "opu" || format == "opus" || format == "speex" ||
         format == "raw-opus";
}

int OrvRequest::setParam(const char* key, const char* value) {
  return client_->setParam(key, value);
}

std::string OrvRequest::getParam(const char* key) { return client_->getParam(key); }

int OrvRequest::setExtendParam(const char* name, const Json::Value& value) {
  return client_->setExtendParam(name, value);
}

int OrvRequest::setExtendRule(const Json::Value& rule) { return client_->setExtendRule(rule); }

void OrvRequest::setRecvTimeout(int ms) { client_->setRecvTimeout(ms); }

int OrvRequest::connect() {
  if (client_->connectOrv()) return kOrvRequestOk;
  RZ_LOGE(kTag, "[%p] connect orv session false", log_handle_);
  return kOrvRequestStartFailed;
}

int OrvRequest::start() {
  if (client_->startOrv()) return kOrvRequestOk;
  RZ_LOGE(kTag, "[%p] start orv session false", log_handle_);
  return kOrvRequestStartFailed;
}

int OrvRequest::stop(bool close_only) {
  // Unlike the other steps, a failed stop returns its code without logging here.
  if (!client_->stopOrv(close_only)) return kOrvRequestStopFailed;
  RZ_LOGD(kTag, "[%p] OrvRequest Stop done.", log_handle_);
  return kOrvRequestOk;
}

int OrvRequest::cancel() {
  if (client_->cancelOrv()) return kOrvRequestOk;
  RZ_LOGE(kTag, "[%p] cancel orv session false", log_handle_);
  return kOrvRequestCancelFailed;
}

int OrvRequest::sendAudio(const uint8_t* data, int length) {
  if (!IsAcceptedFormat(client_->format())) {
    RZ_LOGE(kTag, "[%p] Format is not supported", log_handle_);
    return kOrvRequestFormatRefused;
  }
  return client_->sendAudio(data, length);
}

int OrvRequest::sendAction(int code) {
  if (client_->sendAction(code)) return kOrvRequestOk;
  RZ_LOGE(kTag, "[%p] send action in orv session false", log_handle_);
  return kOrvRequestActionFailed;
}

int OrvRequest::updateAttributes(const Json::Value& attributes) {
  if (client_->updateAttributes(attributes)) return kOrvRequestOk;
  RZ_LOGE(kTag, "[%p] update attributes in orv session false", log_handle_);
  return kOrvRequestActionFailed;
}

}  // namespace redezur
