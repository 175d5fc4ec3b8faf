/*
 * Requests an access token over HTTPS and keeps the outcome for the getters. The setters fill in
 * the request's settings; applyOrvToken then checks them, has TaskRequest build a signed query and
 * send it, and passes the reply to parseResponse, which stores the token, its expiry time and the
 * error text. The object has no lock, so setters, applyOrvToken and getters must not run at the
 * same time from different threads.
 */
#include "redezur/orv_token.h"

#include <json/json.h>

#include <memory>

#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "transport/net/transport_codes.h"
#include "transport/token/orv_token_task_request.h"

#ifndef REDEZUR_TOKEN_DEFAULT_DOMAIN
#define REDEZUR_TOKEN_DEFAULT_DOMAIN "token.redezur.example"
#endif
#ifndef REDEZUR_TOKEN_DEFAULT_REGION
#define REDEZUR_TOKEN_DEFAULT_REGION "region-1"
#endif

namespace redezur {
namespace {
constexpr const char* kTag = "OrvToken";
constexpr const char* kDefaultVersion = "2019-02-28";
}  // namespace

// The access key id and secret have no default, so both must be set before applyOrvToken can get
// past its checks.
OrvToken::OrvToken()
    : domain_(REDEZUR_TOKEN_DEFAULT_DOMAIN),
      server_version_(kDefaultVersion),
      server_resource_path_(std::string("/wyx/") + kDefaultVersion + "/tokens"),
      region_id_(REDEZUR_TOKEN_DEFAULT_REGION),
      action_("CreateToken"),
      expire_time_(0) {}

OrvToken::~OrvToken() = default;

void OrvToken::setKeySecret(const std::string& secret) { access_key_secret_ = secret; }
void OrvToken::setAccessKeyId(const std::string& id) { access_key_id_ = id; }
void OrvToken::setSecurityToken(const std::string& token) { security_token_ = token; }
void OrvToken::setDomain(const std::string& domain) { domain_ = domain; }
// Rebuilds the resource path too: "2020-01-01" gives "/wyx/2020-01-01/tokens". A custom path must
// therefore be set after the version, or it is overwritten.
void OrvToken::setServerVersion(const std::string& version) {
  server_version_ = version;
  server_resource_path_ = "/wyx/" + version + "/tokens";
}
void OrvToken::setServerResourcePath(const std::string& path) { server_resource_path_ = path; }
void OrvToken::setRegionId(const std::string& region) { region_id_ = region; }
void OrvToken::setAction(const std::string& action) { action_ = action; }

// The pointers these getters return point into the object's own strings. The next applyOrvToken
// invalidates them, so callers should copy what they want to keep.
const char* OrvToken::getErrorMsg() { return error_msg_.c_str(); }
const char* OrvToken::getToken() { return token_.c_str(); }
int OrvToken::getExpireTime() { return expire_time_; }
const char* OrvToken::getAllResponse() { return reply_.c_str(); }

// Returns the code of the first empty setting, or else the result of the request. 0 means only
// that a reply was obtained; whether it held a token shows in getToken, which is empty if not.
int OrvToken::applyOrvToken() {
  // A failed call must never hand back the token of an earlier one.
  token_.clear();
  expire_time_ = 0;
  error_msg_.clear();
  reply_.clear();
  // The order decides which code is reported: with both secret and id empty, the caller gets 501
  // for the secret. The entries refer to the members, so the secret isn't copied.
  const struct {
    const std::string& value;
    int code;
    const char* message;
  } checks[] = {
      {access_key_secret_, kTokenNoAccessKeySecret, "AccessKeySecret is empty."},
      {access_key_id_, kTokenNoAccessKeyId, "AccessKeyId is empty."},
      {domain_, kTokenNoDomain, "Domain is empty."},
      {server_version_, kTokenNoServerVersion, "ServerVersion is empty."},
      {server_resource_path_, kTokenNoResourcePath, "ServerResourcePath is empty."},
      {action_, kTokenNoAction, "Action is empty."},
      {region_id_, kTokenNoRegionId, "RegionId is empty."},
  };
  for (const auto& check : checks) {
    if (check.value.empty()) {
      error_msg_ = check.message;
      return check.code;
    }
  }
  TaskRequest::Params params;
  params["Action"] = action_;
  params["Version"] = server_version_;
  params["AccessKeyId"] = access_key_id_;
  params["RegionId"] = region_id_;
  // The security token is optional, hence absent from the checks above, and is left out of the
  // query when empty.
  if (!security_token_.empty()) params["SecurityToken"] = security_token_;
  const TaskRequest& request = TaskRequest::Instance();
  // params is moved from here and must not be used afterwards.
  const std::string url =
      "https://" + domain_ + "/?" + request.BuildSignedQuery(std::move(params), access_key_secret_);
  std::string reply;
  const int ret = request.Request(url, &reply);
  // On failure the reply and error text stay empty, and only the returned code tells what
  // happened.
  if (ret == 0) {
    reply_ = reply;
    RZ_LOGI(kTag, "token reply received (%zu bytes)", reply_.size());
    parseResponse(reply_);
  }
  return ret;
}

// Takes each field only if it has the expected type; otherwise the member keeps the cleared value
// from applyOrvToken.
void OrvToken::parseResponse(const std::string& reply) {
  Json::Value root;
  const int parsed = redezur::config_json::ParseText(reply, &root);
  if (parsed != redezur::config_json::kJsonParsed) {
    // The reply may carry a token: its length only.
    RZ_LOGE(kTag, "wrong json format: (%zu bytes, %s)", reply.size(),
            redezur::config_json::ParseResultName(parsed));
    return;
  }
  // JsonCpp raises an error when a member is looked up by name in an array, string or number, so
  // valid JSON of another shape stops here.
  if (!root.isObject()) return;
  const Json::Value& token = root["Token"];
  if (token.isObject()) {
    const Json::Value& id = token["Id"];
    if (id.isString()) token_ = id.asString();
    const Json::Value& expire = token["ExpireTime"];
    // A negative or quoted number fails isUInt and leaves the expiry time at 0.
    if (expire.isUInt()) expire_time_ = static_cast<int32_t>(expire.asUInt());
  }
  const Json::Value& err_msg = root["ErrMsg"];
  if (err_msg.isString()) error_msg_ = err_msg.asString();
  const Json::Value& code = root["Code"];
  // Runs after ErrMsg so that Code wins when both are present: "denied" with code "E1" leaves
  // "E1". The full text is still available from getAllResponse.
  if (code.isString()) error_msg_ = code.asString();
}

}  // namespace redezur
