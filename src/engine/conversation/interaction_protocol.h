#ifndef REDEZUR_ENGINE_CONVERSATION_INTERACTION_PROTOCOL_H
#define REDEZUR_ENGINE_CONVERSATION_INTERACTION_PROTOCOL_H

#include <memory>
#include <string>

#include "dialog/orv_config.h"
#include "engine/protocol/base_interaction_protocol.h"
#include "engine/protocol/protocol_event_callback.h"
#include "redezur/conv_types.h"

namespace redezur {

class ConvEngine;

// The engine's one handle on the dialog service: holds at most one
// protocol, made for the configured chain, and answers for it while none
// exists. The protocol is made and released on the engine thread, but the
// policy and audio threads may still be inside one of its calls when the
// teardown releases it (a send held by a stalled socket): each call holds
// its own reference, so the object outlives every call that reached it.
class InteractionProtocol {
 public:
  // Makes the protocol of one chain. The chains' implementations register
  // here; a chain without one leaves the facade empty.
  using Creator = std::unique_ptr<BaseInteractionProtocol> (*)(ConvEngine* engine);
  static void RegisterCreator(int chain_mode, Creator creator);

  InteractionProtocol() = default;
  ~InteractionProtocol();
  InteractionProtocol(const InteractionProtocol&) = delete;
  InteractionProtocol& operator=(const InteractionProtocol&) = delete;

  void Init(const ProtocolEventCallback& sink, const OrvConfig& config, ConvEngine* engine);
  void Release(bool force);
  // The policy's sink the protocol holds; empty while no protocol exists.
  ProtocolEventCallback GetCallback() const;
  bool HasProtocol() const { return Current() != nullptr; }

  int Connect(const OrvConfig& config, int conv_mode);
  int Start(const OrvConfig& config, int conv_mode);
  int Stop();
  int SendAudioData(const void* data, int bytes);
  int SendHumanSpeech();
  int StopHumanSpeech();
  int CancelHumanSpeech();
  int SendHumanRequestToSpeak(const std::string& action);
  int SendHumanListeningStarted();
  int SendHumanListeningEnded();
  int RequestToRespond(const std::string& json);
  int SendAvatarStateChanged(const std::string& json);
  int UpdateResponseData(const std::string& text);
  int SetExtendParams(const std::string& json);
  int SetCustomParams(const std::string& json);
  int SetParam(const std::string& key, const std::string& value);
  int UpdateInfo(const std::string& json);
  int SendCustomMessage(const std::string& json);

 private:
  std::shared_ptr<BaseInteractionProtocol> Current() const { return std::atomic_load(&protocol_); }

  int chain_mode_ = kChainModeWebsocket;
  std::shared_ptr<BaseInteractionProtocol> protocol_;  // atomic access only
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_INTERACTION_PROTOCOL_H
