#ifndef REDEZUR_DIALOG_MODE2_VOICECHAT_DUPLEX_REQUEST_GENERATOR_V2_H
#define REDEZUR_DIALOG_MODE2_VOICECHAT_DUPLEX_REQUEST_GENERATOR_V2_H

#include <json/json.h>

#include <string>

#include "dialog/mode2_voicechat/voicechat_command_builder.h"
#include "dialog/session/orv_request_generator.h"

namespace redezur {

// The "VoiceChat" commands for the RTC chain. The format is the WebSocket
// chain's, with the header carrying request_id (new in every text) and the
// dialog id, and every text ending with one line feed. Adds AvatarStateChanged,
// StartedReceived and a custom request built from the host's JSON.
class DuplexRequestGeneratorV2 : public OrvRequestGenerator {
 public:
  DuplexRequestGeneratorV2();
  ~DuplexRequestGeneratorV2() override;

  std::string getStartRequest() override;
  std::string getStopRequest() override;
  std::string getSendSpeechRequest() override;
  std::string getStopSpeechRequest() override;
  std::string getRequestToSpeakRequest() override;
  std::string getRequestToRespondRequest(const std::string& params) override;
  std::string getLocalRespondingStartedRequest() override;
  std::string getLocalRespondingEndedRequest() override;
  std::string getAvatarStateChangedRequest() override;
  // Only a header.
  std::string getStartedReceivedRequest() override;
  // With an empty key the header gets nothing from info.
  std::string getUpdateInfoRequest(const Json::Value& info, const std::string& key) override;
  std::string getCustomRequest(const Json::Value& message) override;
  // The protocol has no heart-beat command: empty.
  std::string getHeartBeatRequest() override;

  // The request_id of the last header built.
  const std::string& requestId() const { return request_id_; }

 private:
  // The header fields for the command name (none when empty), with a newly
  // drawn request id.
  voicechat::HeaderFields nextHeaderFields(const std::string& name);
  // A header for the command name (none when empty); draws a new request id.
  Json::Value makeHeader(const std::string& name);
  void addExtendAttribute(Json::Value* payload, const std::string& member,
                          const std::string& command) const;
  void addAllCustomParams(Json::Value* request, const std::string& command) const;
  // Header plus the given payload.
  std::string build(Command command, Json::Value payload, bool custom_params);
  // The one-line text and its line feed.
  static std::string Finish(const Json::Value& request);
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE2_VOICECHAT_DUPLEX_REQUEST_GENERATOR_V2_H
