#ifndef REDEZUR_DIALOG_ORV_REQUEST_GENERATOR_H
#define REDEZUR_DIALOG_ORV_REQUEST_GENERATOR_H

#include <json/json.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "dialog/session/decimal_text.h"

namespace redezur {

// Builds the dialog commands of the RTC chain, where the host application
// carries every command over its own channel. Holds what every protocol mode
// shares: the command names, the extend parameters and the extend rule. Each
// request operation builds its whole text anew from the current values; an
// empty text means the mode has no such command. Not thread-safe: its owner
// calls it under its own lock.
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
  // 0 when stored; -1 for a null argument or a key the generator does not take.
  virtual int setParam(const char* key, const char* value) = 0;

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

  // setParam over a mode's key tables: a text key stores the value as it is,
  // an integer key stores ReadClampedInt of it. 0 when stored; -1 for a null
  // argument or a key in neither table (nothing stored).
  template <typename G, size_t kTexts, size_t kInts>
  static int SetParamByTable(G* generator, const char* key, const char* value,
                             const ParamMember<G, std::string> (&texts)[kTexts],
                             const ParamMember<G, int> (&ints)[kInts]) {
    if (key == nullptr || value == nullptr) return -1;
    for (const auto& entry : texts) {
      if (std::strcmp(key, entry.key) == 0) {
        generator->*entry.member = value;
        return 0;
      }
    }
    for (const auto& entry : ints) {
      if (std::strcmp(key, entry.key) == 0) {
        generator->*entry.member = ReadClampedInt(value);
        return 0;
      }
    }
    return -1;
  }

  std::string command_names_[kCommandCount];
  Json::Value extend_params_;
  Json::Value extend_rule_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_REQUEST_GENERATOR_H
