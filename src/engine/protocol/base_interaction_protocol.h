#ifndef REDEZUR_ENGINE_PROTOCOL_BASE_INTERACTION_PROTOCOL_H
#define REDEZUR_ENGINE_PROTOCOL_BASE_INTERACTION_PROTOCOL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "dialog/orv_client.h"
#include "dialog/orv_config.h"
#include "engine/protocol/ac_session_state.h"
#include "engine/protocol/protocol_event_callback.h"

namespace redezur {

class ConvEngine;

// The one interface through which a policy talks to the dialog service,
// whatever the chain. Calling order: Init once, Connect, Start after a
// successful Connect, commands and audio, Stop, Release, destruction.
class BaseInteractionProtocol {
 public:
  BaseInteractionProtocol();
  virtual ~BaseInteractionProtocol();
  BaseInteractionProtocol(const BaseInteractionProtocol&) = delete;
  BaseInteractionProtocol& operator=(const BaseInteractionProtocol&) = delete;

  virtual void Init(const ProtocolEventCallback& sink, const OrvConfig& config,
                    ConvEngine* engine) = 0;
  virtual void Release(bool force) = 0;
  virtual int Connect(const OrvConfig& config, int conv_mode) = 0;
  virtual int Start(const OrvConfig& config, int conv_mode) = 0;
  virtual int Stop() = 0;
  virtual int SendAudioData(const void* data, int bytes) = 0;
  virtual int SendHumanSpeech() = 0;
  virtual int StopHumanSpeech() = 0;
  virtual int CancelHumanSpeech() = 0;
  virtual int SendHumanRequestToSpeak(std::string action) = 0;
  virtual int SendHumanListeningStarted() = 0;
  virtual int SendHumanListeningEnded() = 0;
  virtual int RequestToRespond(std::string json) = 0;
  virtual int SendAvatarStateChanged(std::string json) = 0;
  virtual int UpdateResponseData(std::string text) = 0;
  virtual int SetExtendParams(std::string json) = 0;
  virtual int SetCustomParams(std::string json) = 0;
  virtual int SetParam(std::string key, std::string value) = 0;
  virtual int UpdateInfo(std::string json) = 0;
  virtual int SendCustomMessage(std::string json) = 0;

  // The stored sink, so that a producer can test and call it itself.
  virtual ProtocolEventCallback* GetCallback() { return &event_callback_; }
  virtual ConvEngine* GetConvEngine() { return engine_; }

 protected:
  std::mutex protocol_mutex_;
  ConvEngine* engine_ = nullptr;
  OrvConfig config_;
  OrvClient client_;
  ProtocolEventCallback event_callback_;
  std::atomic<int32_t> session_state_{kAcSessionStateNew};
  int32_t last_result_ = 0;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_BASE_INTERACTION_PROTOCOL_H
