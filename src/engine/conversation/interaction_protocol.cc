#include "engine/conversation/interaction_protocol.h"

#include <mutex>

#include "engine/conversation/conv_engine.h"
#include "engine/protocol/rtc_interaction_protocol.h"
#include "engine/protocol/ws_interaction_protocol.h"
#include "redezur/conv_types.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kTag = "IntPro";

std::unique_ptr<BaseInteractionProtocol> MakeWsProtocol(ConvEngine* engine) {
  return std::make_unique<WsInteractionProtocol>(engine != nullptr ? engine->handle : nullptr);
}

std::unique_ptr<BaseInteractionProtocol> MakeRtcProtocol(ConvEngine*) {
  return std::make_unique<RtcInteractionProtocol>();
}

struct CreatorTable {
  std::mutex mutex;
  InteractionProtocol::Creator websocket = &MakeWsProtocol;
  InteractionProtocol::Creator rtc = &MakeRtcProtocol;
};

CreatorTable& Creators() {
  static CreatorTable* table = new CreatorTable();  // lives to process exit
  return *table;
}

}  // namespace

void InteractionProtocol::RegisterCreator(int chain_mode, Creator creator) {
  CreatorTable& table = Creators();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (chain_mode == kChainModeWebsocket) {
    table.websocket = creator;
  } else if (chain_mode == kChainModeRTC) {
    table.rtc = creator;
  }
}

InteractionProtocol::~InteractionProtocol() {
  RZ_LOGI(kTag, "InteractionProtocol destructor");
  protocol_.reset();
  RZ_LOGI(kTag, "InteractionProtocol destructor done");
}

void InteractionProtocol::Init(const ProtocolEventCallback& sink, const OrvConfig& config,
                               ConvEngine* engine) {
  chain_mode_ = engine != nullptr ? engine->config.GetChainMode() : -1;
  protocol_.reset();
  Creator creator = nullptr;
  {
    CreatorTable& table = Creators();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (chain_mode_ == kChainModeWebsocket) {
      creator = table.websocket;
    } else if (chain_mode_ == kChainModeRTC) {
      creator = table.rtc;
    }
  }
  if (chain_mode_ != kChainModeWebsocket && chain_mode_ != kChainModeRTC) {
    RZ_LOGE(kTag, "unsupported chain_mode(%d), no interaction protocol.", chain_mode_);
    return;
  }
  if (creator == nullptr) {
    RZ_LOGE(kTag, "no interaction protocol for chain_mode(%d).", chain_mode_);
    return;
  }
  protocol_ = creator(engine);
  if (protocol_ != nullptr) {
    protocol_->Init(sink, config, engine);
  }
}

void InteractionProtocol::Release(bool force) {
  if (protocol_ == nullptr) return;
  protocol_->Release(force);
  protocol_.reset();
}

ProtocolEventCallback* InteractionProtocol::GetCallback() {
  return protocol_ != nullptr ? protocol_->GetCallback() : nullptr;
}

int InteractionProtocol::Connect(const OrvConfig& config, int conv_mode) {
  return protocol_ ? protocol_->Connect(config, conv_mode) : kNoInteractionProtocol;
}
int InteractionProtocol::Start(const OrvConfig& config, int conv_mode) {
  return protocol_ ? protocol_->Start(config, conv_mode) : kNoInteractionProtocol;
}
int InteractionProtocol::Stop() { return protocol_ ? protocol_->Stop() : kNoInteractionProtocol; }
int InteractionProtocol::SendAudioData(const void* data, int bytes) {
  return protocol_ ? protocol_->SendAudioData(data, bytes) : 0;
}
int InteractionProtocol::SendHumanSpeech() {
  return protocol_ ? protocol_->SendHumanSpeech() : kNoInteractionProtocol;
}
int InteractionProtocol::StopHumanSpeech() {
  return protocol_ ? protocol_->StopHumanSpeech() : kNoInteractionProtocol;
}
int InteractionProtocol::CancelHumanSpeech() {
  return protocol_ ? protocol_->CancelHumanSpeech() : kNoInteractionProtocol;
}
int InteractionProtocol::SendHumanRequestToSpeak(const std::string& action) {
  return protocol_ ? protocol_->SendHumanRequestToSpeak(action) : kNoInteractionProtocol;
}
int InteractionProtocol::SendHumanListeningStarted() {
  return protocol_ ? protocol_->SendHumanListeningStarted() : kNoInteractionProtocol;
}
int InteractionProtocol::SendHumanListeningEnded() {
  return protocol_ ? protocol_->SendHumanListeningEnded() : kNoInteractionProtocol;
}
int InteractionProtocol::RequestToRespond(const std::string& json) {
  return protocol_ ? protocol_->RequestToRespond(json) : kNoInteractionProtocol;
}
int InteractionProtocol::SendAvatarStateChanged(const std::string& json) {
  return protocol_ ? protocol_->SendAvatarStateChanged(json) : kNoInteractionProtocol;
}
int InteractionProtocol::UpdateResponseData(const std::string& text) {
  return protocol_ ? protocol_->UpdateResponseData(text) : 0;
}
int InteractionProtocol::SetExtendParams(const std::string& json) {
  return protocol_ ? protocol_->SetExtendParams(json) : 0;
}
int InteractionProtocol::SetCustomParams(const std::string& json) {
  return protocol_ ? protocol_->SetCustomParams(json) : 0;
}
int InteractionProtocol::SetParam(const std::string& key, const std::string& value) {
  return protocol_ ? protocol_->SetParam(key, value) : kNoInteractionProtocol;
}
int InteractionProtocol::UpdateInfo(const std::string& json) {
  return protocol_ ? protocol_->UpdateInfo(json) : kNoInteractionProtocol;
}
int InteractionProtocol::SendCustomMessage(const std::string& json) {
  return protocol_ ? protocol_->SendCustomMessage(json) : kNoInteractionProtocol;
}

}  // namespace redezur
