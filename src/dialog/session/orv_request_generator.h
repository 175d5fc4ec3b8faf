#ifndef REDEZUR_DIALOG_SESSION_ORV_REQUEST_GENERATOR_H
#define REDEZUR_DIALOG_SESSION_ORV_REQUEST_GENERATOR_H

#include <json/json.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "dialog/session/decimal_text.h"

namespace redezur {

// Builds the dialog commands of the RTC chain, where the host application
// carries every command over its own channel. Holds what every protocol mode
// shares: the command names, the extend parameters, the extend rule and the
// values set by key. Each request operation builds its whole text anew from
// the current values; an empty text means the mode has no such command. Not
// thread-safe: its owner calls it under its own lock.
class OrvRequestGenerator {
 public:
  // Index into the command-name table.
  enum Command {
    kStart = 0,
    kStop,
    kSendSpeech,
    kStopSpeech,
    kRequestToSpeak,
    kRequestToRespond,
    kLocalRespondingStarted,
    kLocalRespondingEnded,
    kAvatarStateChanged,
    kStartedReceived,
    kUpdateInfo,
    kHeartBeat,
    kCommandCount,
  };

  OrvRequestGenerator();
  virtual ~OrvRequestGenerator();
  OrvRequestGenerator(const OrvRequestGenerator&) = delete;
  OrvRequestGenerator& operator=(const OrvRequestGenerator&) = delete;

  // Stores a copy of value as extend parameter `name`, replacing an earlier
  // one. 0; -1 for a null name.
  virtual int setExtendParam(const char* name, const Json::Value& value);
  // Replaces the extend rule with a copy of rule (any value; only an object
  // maps command members to extend parameter names). 0.
  virtual int setExtendRule(const Json::Value& rule);
  // Text keys RequestId, NameSpace, Name, DialogId, TaskId, UserAgent,
  // RespondType, RespondText, SdkVersion, DeviceId, Mode; integer keys
  // FromState, SeqId, ToState (read as by atoi). 0 when stored; -1 for a null
  // argument or a key the generator does not take (nothing stored).
  virtual int setParam(const char* key, const char* value);

  virtual std::string getStartRequest() = 0;
  virtual std::string getStopRequest() = 0;
  virtual std::string getSendSpeechRequest() = 0;
  virtual std::string getStopSpeechRequest() = 0;
  virtual std::string getRequestToSpeakRequest() = 0;
  // params: the host's JSON text of the request.
  virtual std::string getRequestToRespondRequest(const std::string& params) = 0;
  virtual std::string getLocalRespondingStartedRequest() = 0;
  virtual std::string getLocalRespondingEndedRequest() = 0;
  virtual std::string getAvatarStateChangedRequest() = 0;
  virtual std::string getStartedReceivedRequest() = 0;
  // Copies info's member `key` into the header (when key is not empty).
  virtual std::string getUpdateInfoRequest(const Json::Value& info, const std::string& key) = 0;
  // message: the host's parsed JSON message.
  virtual std::string getCustomRequest(const Json::Value& message) = 0;
  virtual std::string getHeartBeatRequest() = 0;

  // The command name a command carries, also the prefix of its
  // command-specific extend parameter names ("Start" of Start_dialog_attributes).
  const std::string& commandName(Command command) const;
  const Json::Value& extendParams() const { return extend_params_; }
  const Json::Value& extendRule() const { return extend_rule_; }

 protected:
  // A setParam key and the member of generator class G that it sets.
  template <typename G, typename T>
  struct ParamMember {
    const char* key;
    T G::*member;
  };

  // Stores value in the member the table names for key: a text as it is, an
  // integer as ReadClampedInt of it. False when the table has no such key.
  template <typename G, typename T, size_t kCount>
  static bool StoreByTable(G* generator, const char* key, const char* value,
                           const ParamMember<G, T> (&table)[kCount]) {
    for (const auto& entry : table) {
      if (std::strcmp(key, entry.key) == 0) {
        Assign(&(generator->*entry.member), value);
        return true;
      }
    }
    return false;
  }

  std::string command_names_[kCommandCount];
  Json::Value extend_params_;
  Json::Value extend_rule_;

  // The values set by key.
  std::string request_id_;
  std::string task_id_;
  std::string name_space_;
  std::string name_;
  std::string dialog_id_;
  std::string user_agent_;
  std::string sdk_version_;
  std::string device_id_;
  std::string mode_;
  std::string respond_type_;
  std::string respond_text_;
  int from_state_ = 0;
  int seq_id_ = 0;
  int to_state_ = 0;

 private:
  static void Assign(std::string* member, const char* value) { *member = value; }
  static void Assign(int* member, const char* value) { *member = ReadClampedInt(value); }
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_REQUEST_GENERATOR_H
