/*
 * Forwards the engine's calls to the one protocol object made for the configured chain, and
 * answers with a fixed value while there is none. Init copies a creator out of a process-wide
 * table, publishes the object it makes in protocol_ and then initialises it; Release empties
 * protocol_ before it releases the object. Each forwarded call works on its own shared pointer
 * from Current, so the engine can let go of the protocol while a call is still inside it.
 */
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
  // Only the engine's handle goes in here; the engine itself follows in the protocol's Init.
  return std::make_unique<WsInteractionProtocol>(engine != nullptr ? engine->handle : nullptr);
}

std::unique_ptr<BaseInteractionProtocol> MakeRtcProtocol(ConvEngine*) {
  return std::make_unique<RtcInteractionProtocol>();
}

// Both slots have a default from the start, so Init finds a creator even when RegisterCreator was
// never called.
struct CreatorTable {
  std::mutex mutex;
  InteractionProtocol::Creator websocket = &MakeWsProtocol;
  InteractionProtocol::Creator rtc = &MakeRtcProtocol;
};

CreatorTable& Creators() {
  // A local static is built once even when several threads arrive first together, and since it is
  // not deleted it stays usable during process exit.
  static CreatorTable* table = new CreatorTable();  // lives to process exit
  return *table;
}

}  // namespace

// Replaces the creator for later Init calls; a protocol that already exists is not touched. A mode
// other than the two chains is ignored, and a null creator empties the slot, which Init then
// reports as having no protocol.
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
  // Gives up this reference without calling the protocol's own Release; a call still inside keeps
  // the object until it returns.
  std::atomic_store(&protocol_, std::shared_ptr<BaseInteractionProtocol>());
  RZ_LOGI(kTag, "InteractionProtocol destructor done");
}

void InteractionProtocol::Init(const ProtocolEventCallback& sink, const OrvConfig& config,
                               ConvEngine* engine) {
  chain_mode_ = engine != nullptr ? engine->config.GetChainMode() : -1;
  // The earlier protocol is let go before the choice is made, so an Init that fails leaves the
  // facade empty instead of still answering through the old object.
  std::atomic_store(&protocol_, std::shared_ptr<BaseInteractionProtocol>());
  Creator creator = nullptr;
  {
    // The lock covers just the copy of the pointer. The creator runs after it is dropped, so it
    // may take its time or register another creator without blocking on this mutex.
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
  std::shared_ptr<BaseInteractionProtocol> made(creator(engine));
  // Published before its own Init runs: from here HasProtocol is true and forwarded calls reach
  // the object, even those made from within Init. A creator that returned null leaves the facade
  // empty and Init is skipped.
  std::atomic_store(&protocol_, made);
  if (made != nullptr) made->Init(sink, config, engine);
}

void InteractionProtocol::Release(bool force) {
  // Taking the pointer and emptying the facade are one step, so of two Releases at once just one
  // gets the object, and calls that start later find none.
  std::shared_ptr<BaseInteractionProtocol> protocol =
      std::atomic_exchange(&protocol_, std::shared_ptr<BaseInteractionProtocol>());
  if (protocol == nullptr) return;
  protocol->Release(force);
  // A call still inside the protocol keeps it; the last one frees it.
}

ProtocolEventCallback InteractionProtocol::GetCallback() const {
  std::shared_ptr<BaseInteractionProtocol> protocol = Current();
  // The sink is copied out while `protocol` still holds the object that owns it.
  return protocol != nullptr ? *protocol->GetCallback() : ProtocolEventCallback();
}

// The pattern of all forwarders below: take one reference, test it, and use that same reference.
// Reading protocol_ twice could find it set for the test and empty for the call. Without a
// protocol the answer is kNoInteractionProtocol, except in the four that return 0: SendAudioData,
// UpdateResponseData, SetExtendParams and SetCustomParams.
int InteractionProtocol::Connect(const OrvConfig& config, int conv_mode) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->Connect(config, conv_mode) : kNoInteractionProtocol;
}
int InteractionProtocol::Start(const OrvConfig& config, int conv_mode) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->Start(config, conv_mode) : kNoInteractionProtocol;
}
int InteractionProtocol::Stop() {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->Stop() : kNoInteractionProtocol;
}
// Without a protocol the bytes are dropped and the result is 0; a caller that needs to know must
// ask HasProtocol.
int InteractionProtocol::SendAudioData(const void* data, int bytes) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendAudioData(data, bytes) : 0;
}
int InteractionProtocol::SendHumanSpeech() {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendHumanSpeech() : kNoInteractionProtocol;
}
int InteractionProtocol::StopHumanSpeech() {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->StopHumanSpeech() : kNoInteractionProtocol;
}
int InteractionProtocol::CancelHumanSpeech() {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->CancelHumanSpeech() : kNoInteractionProtocol;
}
int InteractionProtocol::SendHumanRequestToSpeak(const std::string& action) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendHumanRequestToSpeak(action) : kNoInteractionProtocol;
}
int InteractionProtocol::SendHumanListeningStarted() {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendHumanListeningStarted() : kNoInteractionProtocol;
}
int InteractionProtocol::SendHumanListeningEnded() {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendHumanListeningEnded() : kNoInteractionProtocol;
}
int InteractionProtocol::RequestToRespond(const std::string& json) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->RequestToRespond(json) : kNoInteractionProtocol;
}
int InteractionProtocol::SendAvatarStateChanged(const std::string& json) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendAvatarStateChanged(json) : kNoInteractionProtocol;
}
// The text is not kept for a protocol made later; the same holds for the two setters that follow.
int InteractionProtocol::UpdateResponseData(const std::string& text) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->UpdateResponseData(text) : 0;
}
int InteractionProtocol::SetExtendParams(const std::string& json) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SetExtendParams(json) : 0;
}
int InteractionProtocol::SetCustomParams(const std::string& json) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SetCustomParams(json) : 0;
}
// Unlike the two setters above, this one reports a missing protocol.
int InteractionProtocol::SetParam(const std::string& key, const std::string& value) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SetParam(key, value) : kNoInteractionProtocol;
}
int InteractionProtocol::UpdateInfo(const std::string& json) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->UpdateInfo(json) : kNoInteractionProtocol;
}
int InteractionProtocol::SendCustomMessage(const std::string& json) {
  std::shared_ptr<BaseInteractionProtocol> p = Current();
  return p ? p->SendCustomMessage(json) : kNoInteractionProtocol;
}

}  // namespace redezur
