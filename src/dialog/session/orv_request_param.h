#ifndef REDEZUR_DIALOG_SESSION_ORV_REQUEST_PARAM_H
#define REDEZUR_DIALOG_SESSION_ORV_REQUEST_PARAM_H

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace redezur {

// Request parameters of one dialog on the WebSocket chain: every connection
// and dialog setting by text key, the host's extend parameters and extend
// rule, and one operation per protocol command returning its text. The
// protocol modes derive from it.
class IOrvRequestParam {
 public:
  IOrvRequestParam(int protocol_mode, const void* log_id);
  virtual ~IOrvRequestParam();
  IOrvRequestParam(const IOrvRequestParam&) = delete;
  IOrvRequestParam& operator=(const IOrvRequestParam&) = delete;

  // Each pair: the first renews the mode's request identifier, the second
  // builds the same text with the identifiers as they are (for the log).
  virtual std::string getInitializeCommand() = 0;
  virtual std::string getInitializeCommandKeepRequestId() = 0;
  virtual std::string getStartCommand() = 0;
  virtual std::string getStartCommandKeepRequestId() = 0;
  virtual std::string getStopCommand() = 0;
  virtual std::string getStopCommandKeepRequestId() = 0;
  virtual std::string getSendHumanSpeechCommand() = 0;
  virtual std::string getSendHumanSpeechCommandKeepRequestId() = 0;
  virtual std::string getStopHumanSpeechCommand() = 0;
  virtual std::string getStopHumanSpeechCommandKeepRequestId() = 0;
  virtual std::string getCancelHumanSpeechCommand() = 0;
  virtual std::string getCancelHumanSpeechCommandKeepRequestId() = 0;
  virtual std::string getHumanRequestToSpeakCommand() = 0;
  virtual std::string getHumanRequestToSpeakCommandKeepRequestId() = 0;
  virtual std::string getHumanListeningStartedCommand() = 0;
  virtual std::string getHumanListeningStartedCommandKeepRequestId() = 0;
  virtual std::string getHumanListeningEndedCommand() = 0;
  virtual std::string getHumanListeningEndedCommandKeepRequestId() = 0;
  virtual std::string getUpdateInfoCommand(Json::Value attributes, const std::string& text) = 0;
  virtual std::string getAvatarStateChangedCommand() = 0;
  virtual std::string getAvatarStateChangedCommandKeepRequestId() = 0;
  virtual std::string getRequestToRespondCommand() = 0;
  virtual std::string getRequestToRespondCommandKeepRequestId() = 0;
  virtual std::string getCustomMessageCommand() = 0;
  virtual std::string getHeartBeatCommand() = 0;

  // Stores a text nothing reads; kept for callers that set it.
  virtual IOrvRequestParam* setSpareText(const char* text);
  // 0 for a known key, -1 otherwise (the modes accept unknown keys).
  virtual int setParam(const char* key, const char* value);
  virtual int setExtendParam(const char* name, const Json::Value& value);
  virtual int setExtendRule(const Json::Value& value);
  virtual std::string getParam(const char* key);
  virtual void setDnsTimeout(int ms) { dns_timeout_ms_ = ms; }
  virtual void setSendTimeoutOnHttpDns(int ms) { send_timeout_on_httpdns_ms_ = ms; }
  virtual void setSendTimeoutOnLocalDns(int ms) { send_timeout_on_localdns_ms_ = ms; }
  virtual void setRecvTimeout(int ms) { recv_timeout_ms_ = ms; }
  // A command text as it may be logged: each mode masks the secrets its
  // commands carry (the base knows only the token).
  virtual std::string maskCommandForLog(const std::string& text) const {
    return MaskTokenInText(text);
  }

  // Guards every parameter: the driving thread sets them, the receive thread
  // stores the ids on Started and the keep-alive thread builds the heart
  // beat. Callers hold it around a read or a command build; recursive, since
  // the builders go through setParam.
  std::recursive_mutex& mutex() const { return mutex_; }

  // Typed reads for the session and the modes (getParam is mode-specific and
  // answers nothing in modes 1 and 2).
  int protocolMode() const { return protocol_mode_; }
  const void* logId() const { return log_id_; }
  const std::string& token() const { return token_; }
  const std::string& apiKey() const { return api_key_; }
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  // The audio format ("Format"); modes 1 and 2 answer nothing through getParam.
  const std::string& format() const { return format_; }
  bool directHost() const { return direct_host_; }
  int timeOutMs() const { return time_out_ms_; }
  int dnsTimeoutMs() const { return dns_timeout_ms_; }
  int sendTimeoutOnHttpDnsMs() const { return send_timeout_on_httpdns_ms_; }
  int sendTimeoutOnLocalDnsMs() const { return send_timeout_on_localdns_ms_; }
  int recvTimeoutMs() const { return recv_timeout_ms_; }
  uint64_t pingIntervalMs() const { return static_cast<uint64_t>(ping_interval_ms_); }
  uint64_t heartBeatIntervalMs() const { return static_cast<uint64_t>(heart_beat_interval_ms_); }
  const Json::Value& extendParams() const { return extend_params_; }
  const Json::Value& extendRule() const { return extend_rule_; }
  const std::map<std::string, std::string>& customParams() const { return custom_params_; }
  const std::string& spareText() const { return spare_text_; }

  // A secret as it may appear in a log line: never whole.
  static std::string MaskSecret(const std::string& secret);
  // A command text with the value of its "token" member masked.
  static std::string MaskTokenInText(const std::string& text);

 protected:
  // For the modes' setParam: keeps an unknown key among the custom parameters.
  void addCustomParam(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    custom_params_[key] = value;
  }

  // Parameters, in declaration order.
  std::string token_;
  std::string platform_;
  std::string login_type_;
  std::string session_id_;
  std::string request_id_;
  std::string name_space_;
  std::string name_;
  bool keep_context_ = false;
  std::string app_key_;
  std::string message_id_;
  std::string api_key_;
  std::string user_agent_;
  std::string type_ = "AudioOnly";
  int participants_ = 2;
  std::string outbound_format_;
  int outbound_sample_rate_ = 0;
  std::string voice_;
  std::string role_code_;
  std::string task_id_;
  bool voice_detection_enabled_ = true;
  std::string format_;
  int sample_rate_ = 0;
  std::string mode_;
  std::string dialog_id_;
  std::string device_id_;
  std::string app_id_;
  std::string workspace_id_;
  std::string respond_type_;
  std::string respond_text_;
  std::string extra_info_;
  std::string request_to_respond_params_;
  std::string custom_message_;
  std::string url_;
  bool direct_host_ = false;
  std::string host_;
  int time_out_ms_ = -1;
  int dns_timeout_ms_ = 5000;
  int send_timeout_on_httpdns_ms_ = 5000;
  int send_timeout_on_localdns_ms_ = 5000;
  int recv_timeout_ms_ = 12000;
  int protocol_mode_;
  std::string interruption_action_;
  std::string sdk_version_;
  int64_t ping_interval_ms_ = 0;
  int64_t heart_beat_interval_ms_ = 0;
  std::string initialize_name_;
  std::string start_name_;
  std::string stop_name_;
  std::map<std::string, std::string> custom_params_;
  Json::Value extend_params_;
  Json::Value extend_rule_;
  const void* log_id_;
  std::string spare_text_;

 private:
  mutable std::recursive_mutex mutex_;
  using TextMember = std::string IOrvRequestParam::*;
  // The text member a key names (aliases included), or null: the one table
  // setParam and getParam share.
  static TextMember FindTextMember(const std::string& key);
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_REQUEST_PARAM_H
