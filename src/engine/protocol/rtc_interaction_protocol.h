#ifndef REDEZUR_ENGINE_PROTOCOL_RTC_INTERACTION_PROTOCOL_H
#define REDEZUR_ENGINE_PROTOCOL_RTC_INTERACTION_PROTOCOL_H

#include <json/json.h>

#include <memory>
#include <string>

#include "dialog/session/orv_request_generator.h"
#include "engine/protocol/base_interaction_protocol.h"

namespace redezur {

class ConvEvent;

// The RTC chain: every command is built here and handed to the host as an
// event; the service's messages come back through UpdateResponseData. No
// socket, no thread of its own.
class RtcInteractionProtocol : public BaseInteractionProtocol {
 public:
  RtcInteractionProtocol() = default;
  ~RtcInteractionProtocol() override;

  void Init(const ProtocolEventCallback& sink, const OrvConfig& config,
            ConvEngine* engine) override;
  void Release(bool force) override;
  int Connect(const OrvConfig& config, int conv_mode) override;
  int Start(const OrvConfig& config, int conv_mode) override;
  int Stop() override;
  int SendAudioData(const void* data, int bytes) override;
  int SendHumanSpeech() override;
  int StopHumanSpeech() override;
  int CancelHumanSpeech() override;
  int SendHumanRequestToSpeak(std::string action) override;
  int SendHumanListeningStarted() override;
  int SendHumanListeningEnded() override;
  int RequestToRespond(std::string json) override;
  int SendAvatarStateChanged(std::string json) override;
  int UpdateResponseData(std::string text) override;
  int SetExtendParams(std::string json) override;
  int SetCustomParams(std::string json) override;
  int SetParam(std::string key, std::string value) override;
  int UpdateInfo(std::string json) override;
  int SendCustomMessage(std::string json) override;

  int32_t GetSessionState() const { return session_state_.load(); }

 private:
  enum class Plain {
    kSendSpeech,
    kStopSpeech,
    kRequestToSpeak,
    kListeningStarted,
    kListeningEnded
  };

  bool Connected() const;
  int SendPlain(Plain kind);
  // The AvatarStateChanged request of a text, or null. Protocol mutex held.
  std::unique_ptr<ConvEvent> ParseAvatarStateChanged(const std::string& text);
  // Hands a request to the host through the policy; protocol mutex held.
  void HandToPolicy(const ConvEvent& event);
  void HandToPolicyText(const std::string& text, bool custom);
  // Through the event sink; never with the protocol mutex held.
  void HandThroughCallback(const std::string& text);
  void RefreshTaskIdForRequest();
  void StoreExtendObject(const std::string& name, const Json::Value& value);

  std::unique_ptr<OrvRequestGenerator> generator_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_RTC_INTERACTION_PROTOCOL_H
