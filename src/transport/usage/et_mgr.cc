/*
 * Gathers usage facts in two JSON values, content_ for what happened and context_ for the
 * circumstances, and uploads them with the fixed SDK and hardware facts in the query of a POST.
 * Initialize sets the send mode, and until that is non-zero Update drops its records. Update
 * merges a record, then sends at once in modes 1 and 2 or on request; in mode 3 the facts pile up
 * until ReleaseLocked sends them. SpliceUrl and the methods ending in Locked expect the caller to
 * hold mutex_, which is not recursive.
 */
#include "transport/usage/et_mgr.h"

#include <algorithm>
#include <cstdint>

#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "runtime/util/time_utils.h"
#include "runtime/util/uuid_utils.h"
#include "transport/http/http_url_encode.h"
#include "transport/net/transport_codes.h"
#include "transport/net/version_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "EtMgr";
constexpr const char* kAppName = "ferncloud-api";

// Members are read from objects only; anything else reads as empty.
const Json::Value& Member(const Json::Value& object, const char* name) {
  // One shared null to refer to when a name is absent, so lookups can be chained, as for "keyword"
  // inside "wakeup_info", without a test at each step.
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

// Tests presence alone: a member that holds null counts here, while Member gives the same null for
// it as for an absent one.
bool HasMember(const Json::Value& object, const char* name) {
  return object.isObject() && object.isMember(name);
}

std::string CompactWithNewline(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value) + "\n";
}

// A missing, non-numeric or fractional value reads as 0, and so does one outside the int64 range.
int64_t IntegerOrZero(const Json::Value& value) { return value.isInt64() ? value.asInt64() : 0; }

}  // namespace

EtMgr::EtMgr() : EtMgr(EtMgrSettings()) {}

EtMgr::EtMgr(const EtMgrSettings& settings) : settings_(settings) {
  InitDefaults();
  RZ_LOGD(kTag, "New EtEasyMgr ...");
}

// Fills the parts of the record that stay the same from upload to upload; SendLocked does not
// clear them. It reads settings_, which must be set before. The URL is only a starting value that
// Initialize may replace.
void EtMgr::InitDefaults() {
  sdk_info_ = Json::Value(Json::objectValue);
  sdk_info_["version"] = VersionUtils::GetVersion();
  sdk_info_["appcode"] = VersionUtils::GetAppCode();
  sdk_info_["language"] = "cpp";
  sdk_info_["name"] = settings_.product_name;
  hard_info_ = Json::Value(Json::objectValue);
  hard_info_["platform"] = "Android";
  hard_info_["arch"] = "arm64-v8a";
  url_ = settings_.upload_url;
}

EtMgr::~EtMgr() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    RZ_LOGD(kTag, "now Release ->");
    ReleaseLocked();
  }
  RZ_LOGD(kTag, "destruct EtEasyMgr done.");
}

bool EtMgr::initialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

int EtMgr::send_mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_mode_;
}

Json::Value EtMgr::content() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_;
}

// Compares the new configuration with the active one. An initialized tracker with nothing changed
// is left alone; otherwise pending facts are released under the old settings and the new ones are
// taken over. The result is 0 even when the tracker stays off.
int EtMgr::Initialize(int work_mode, const Json::Value& config, const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGD(kTag, "Initialize ->");
  bool changed = false;
  // There is something to compare only after an earlier call has stored a device id and a mode. A
  // missing member reads as "" or 0 here, so a configuration without send_mode counts as changed,
  // although the stored mode is then kept below.
  if (!device_id_.empty() && send_mode_ != 0) {
    const Json::Value& dev = Member(config, "device_id");
    const Json::Value& mode = Member(config, "send_mode");
    const std::string new_device = dev.isString() ? dev.asString() : std::string();
    const int new_mode = mode.isInt() ? mode.asInt() : 0;
    if (new_device != device_id_ || new_mode != send_mode_) {
      RZ_LOGD(kTag, "Should init later ... device_id(%s/%s), work_mode(%d/%d)", device_id_.c_str(),
              new_device.c_str(), send_mode_, new_mode);
      changed = true;
    }
  }
  // For keyword spotting a new mode type or voice counts as a change too, but only if context_
  // already holds a value. After SendLocked has emptied context_ there is nothing to compare. The
  // second name of each pair is just the label for the log.
  if (work_mode == 1) {
    for (const auto& key :
         {std::make_pair("mode_type", "mode_type"), std::make_pair("voice", "voice_name")}) {
      const Json::Value& wanted = Member(config, key.first);
      const Json::Value& current = Member(context_, key.first);
      if (wanted.isString() && current.isString() && wanted.asString() != current.asString()) {
        RZ_LOGD(kTag, "Should init later ... %s(%s/%s)", key.second, current.asCString(),
                wanted.asCString());
        changed = true;
      }
    }
  }
  if (!changed && initialized_) {
    RZ_LOGD(kTag, "Initialized, skip ...");
    return 0;
  }
  // Must come before the assignments below: the pending facts belong to the old device id, key and
  // URL.
  if (changed) ReleaseLocked();
  service_ = work_mode;
  if (!url.empty()) url_ = url;
  app_name_ = kAppName;
  // Only members of the expected type replace a stored value; absent ones leave the earlier value
  // in force.
  if (Member(config, "app_key").isString()) app_key_ = Member(config, "app_key").asString();
  if (Member(config, "device_id").isString()) device_id_ = Member(config, "device_id").asString();
  if (Member(config, "send_mode").isInt()) send_mode_ = Member(config, "send_mode").asInt();
  // Send mode 0 means off, which is also the outcome of a first configuration without send_mode.
  initialized_ = send_mode_ != 0;
  RZ_LOGD(kTag, "%s", initialized_ ? "Initialize done!" : "Without initialize.");
  return 0;
}

int EtMgr::Update(const Json::Value& record, bool send_now) {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGI(kTag, "Update with initialized(%s) and send(%s) ->", initialized_ ? "true" : "false",
          send_now ? "true" : "false");
  // Records that arrive before the tracker is on are dropped, not kept for later.
  if (!initialized_) return 0;
  if (Member(record, "device_id").isString()) device_id_ = Member(record, "device_id").asString();
  for (const char* key : {"model", "model_basename"}) {
    if (Member(record, key).isString()) context_[key] = Member(record, key).asString();
  }
  const Json::Value& service = Member(record, "service");
  if (service.isInt()) {
    service_ = service.asInt();
    if (service_ == 2) {
      context_["service"] = "AuthRegister";
    } else if (service_ == 1) {
      context_["service"] = "KeywordSpotting";
      for (const char* key : {"voice", "mode_type"}) {
        if (Member(record, key).isString()) context_[key] = Member(record, key).asString();
      }
    }
  }
  const Json::Value& status = Member(record, "status_code");
  // Kept as an unsigned 32-bit number, so a negative code wraps: -1 is stored as 4294967295.
  if (status.isInt64())
    content_["status_code"] = Json::UInt(static_cast<uint32_t>(status.asInt64()));
  for (const char* key : {"error_code", "error_message", "all_response", "all_extend", "task_id"}) {
    if (Member(record, key).isString()) content_[key] = Member(record, key).asString();
  }
  for (const char* key : {"usage_characters", "usage_duration"}) {
    const Json::Value& value = Member(record, key);
    if (!value.isInt64()) continue;
    int64_t v = value.asInt64();
    // A reported number replaces the stored one and is not added to it. In send mode 2 the stored
    // one is subtracted first: 100 stored and 130 reported give 30. With nothing stored the number
    // passes unchanged.
    if (send_mode_ == 2) v -= IntegerOrZero(Member(content_, key));
    content_[key] = Json::Int64(v);
  }
  const Json::Value& calls = Member(record, "call_count");
  // A count of zero or less leaves the stored count as it was.
  if (calls.isInt64() && calls.asInt64() > 0) content_["call_count"] = calls.asInt64();

  if (service_ == 1) {
    // The total over all keywords, kept beside a count for each keyword in the list. If the words
    // A, B and A arrive before a send, the total is 3, with A at 2 and B at 1.
    int64_t count = IntegerOrZero(Member(content_, "wakeup_count"));
    const Json::Value& wakeup = Member(record, "wakeup_info");
    const Json::Value& keyword = Member(wakeup, "keyword");
    if (keyword.isString() && !keyword.asString().empty()) {
      const std::string word = keyword.asString();
      Json::Value& list = content_["wakeup_info"];
      if (!list.isArray()) list = Json::Value(Json::arrayValue);
      ++count;
      bool found = false;
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        Json::Value& entry = list[i];
        if (Member(entry, "keyword").isString() && entry["keyword"].asString() == word) {
          entry["wakeup_count"] = Json::Int64(IntegerOrZero(Member(entry, "wakeup_count")) + 1);
          found = true;
          break;
        }
      }
      if (!found) {
        Json::Value entry(Json::objectValue);
        entry["keyword"] = word;
        entry["wakeup_count"] = 1;
        list.append(entry);
      }
    }
    // Written only when positive, so a record without wake-ups does not gain a zero member.
    if (count > 0) content_["wakeup_count"] = Json::Int64(count);
  }

  if (send_now || send_mode_ == 1 || send_mode_ == 2) {
    const int result = SendLocked();
    // Cleared whatever the result, also where SendLocked returned early and left it filled. Facts
    // of a failed upload are therefore not sent again with the next record.
    content_ = Json::Value();
    return result;
  }
  return 0;
}

void EtMgr::ReleaseLocked() {
  RZ_LOGI(kTag, "ReleaseLocked ->");
  // Only mode 3 has facts to flush at this point. The upload result is ignored, and initialized_
  // stays as it is for Initialize to set anew.
  if (initialized_ && send_mode_ == 3) SendLocked();
}

Json::Value EtMgr::BuildRecordLocked() const {
  Json::Value record(Json::objectValue);
  record["content"] = content_;
  record["context"] = context_;
  record["hard_info"] = hard_info_;
  record["sdk_info"] = sdk_info_;
  // The record holds copies, so removing nulls from it does not alter content_ or context_.
  RemoveNullMembers(record);
  return record;
}

std::string EtMgr::MaskToken(const std::string& text) const {
  const std::string& token = settings_.upload_token;
  // An empty token would match at every position and the loop below would not end.
  if (token.empty()) return text;
  std::string out = text;
  for (size_t pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos)) {
    // As many stars as the token has characters, so the logged text keeps its length.
    out.replace(pos, token.size(), std::string(token.size(), '*'));
    pos += token.size();
  }
  return out;
}

// Joins the query to url_ as it stands, so url_ must not have a query of its own. Each call makes
// a new request id, and the result is 1 in every case.
int EtMgr::SpliceUrl(std::string* out) {
  // Key and device id come from the configuration: encoded, so that they
  // cannot add query members or break the request line.
  *out = url_ + "?app=" + app_name_ +
         "&app_key=" + (app_key_.empty() ? std::string("default") : UrlEncode(app_key_)) +
         "&token=" + settings_.upload_token + "&request_id=" + GenerateUuidText() +
         "&device_id=" + UrlEncode(device_id_);
  RZ_LOGV(kTag, "SpliceUrl url=%s", MaskToken(*out).c_str());
  return 1;
}

int EtMgr::SendLocked() {
  RZ_LOGI(kTag, "SendLocked ->");
  if (!initialized_) return 0;
  const char* kCounters[] = {"usage_characters", "usage_duration", "call_count"};
  int64_t counters[3];
  for (int i = 0; i < 3; ++i) counters[i] = IntegerOrZero(Member(content_, kCounters[i]));
  // Without a positive counter the record goes out only if there is a context and an error
  // message, a status code or wake-up facts. A task id alone is not enough. Returning here leaves
  // content_ and context_ filled.
  if (counters[0] <= 0 && counters[1] <= 0 && counters[2] <= 0) {
    const bool worth_sending = !context_.isNull() && (HasMember(content_, "error_message") ||
                                                      HasMember(content_, "status_code") ||
                                                      HasMember(content_, "wakeup_info"));
    if (!worth_sending) {
      RZ_LOGW(kTag, "Nothing should send. %s", CompactWithNewline(BuildRecordLocked()).c_str());
      return 0;
    }
  }
  // A counter that was never reported stays out of the record instead of showing up as 0.
  for (int i = 0; i < 3; ++i) {
    if (HasMember(content_, kCounters[i]) || counters[i] > 0) {
      // A negative counter (a decrement in send mode 2) is sent as 0, not
      // as a wrapped unsigned number.
      content_[kCounters[i]] =
          Json::UInt64(static_cast<uint64_t>(std::max<int64_t>(counters[i], 0)));
    }
  }
  // Built after the counters are adjusted, because it copies content_.
  const std::string record_text = CompactWithNewline(BuildRecordLocked());
  std::string url;
  SpliceUrl(&url);
  // The JSON has quotes, braces and a final newline, which would break the request line if sent
  // raw; the newline travels as %0A.
  url += "&extend=" + UrlEncode(record_text);

  convtrans::TransferOptions options = settings_.transfer;
  // The smaller limit wins: 10000 against a bound of 3000 gives 3000, while 2000 stays 2000.
  options.total_timeout_ms = std::min(options.total_timeout_ms, settings_.upload_timeout_ms);
  convtrans::Transfer transfer(true);
  transfer.SetOptions(options);
  const bool connected = transfer.Connect(url, "", false);
  RZ_LOGD(kTag, "host=%s", transfer.GetHost().c_str());
  if (!connected) {
    RZ_LOGI(kTag, "url illegal");
    // This return skips the clearing at the end. Update then still drops content_, whereas after
    // ReleaseLocked both values remain.
    return kUsageUploadFailed;
  }
  std::string request;
  BuildHttpPostRequest(&request, transfer.GetHost(), transfer.GetPath());
  RZ_LOGD(kTag, "get_cmd (%zu)%s", request.size(), MaskToken(request).c_str());
  int result = 0;
  if (transfer.Send(request.c_str()) < 0) {
    RZ_LOGE(kTag, "send data to server fail");
    result = kUsageUploadFailed;
  }
  const char* response = transfer.ReadResponse();
  RZ_LOGD(kTag, "response:%s", response ? response : "");
  if (response == nullptr) {
    RZ_LOGE(kTag, "resp read fail");
    result = kUsageUploadFailed;
  }
  transfer.Disconnect();
  RZ_LOGV(kTag, "Send result:%d", result);
  // Emptied after a failed send or read too, since the server may have taken the record already.
  // As context_ goes as well, later records must bring the model, voice and service again.
  content_ = Json::Value();
  context_ = Json::Value();
  return result;
}

// Nothing is encoded here: host and path must already be free of blanks and line breaks.
void EtMgr::BuildHttpPostRequest(std::string* out, const std::string& host,
                                 const std::string& path) {
  *out = "POST /" + path + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" +
         "Content-Type:application/json\r\n" + "Accept:*/*\r\n" + "Content-Length:" + "0" + "\r\n" +
         "\r\n";
}

std::string EtMgr::UrlEncode(const std::string& text) { return convtrans::HttpUrlEncode(text); }

}  // namespace redezur
