/*
 * Keeps a fixed table of event functions indexed by slot, next to a map of user pointers keyed by
 * event type value. kSlotTypes joins the two numberings: the setters go through setSlot, which
 * turns the type into a slot for the function and files the pointer under the type itself. A
 * reader asks functionFor and userDataFor with the same type and gets the registered pair back.
 * Slot numbers and type values differ in places, so a type must go through SlotOfType before it
 * can index slots_.
 */
#include "dialog/orv_callback.h"

namespace redezur {
namespace {

// Event type served by each slot, in slot order.
constexpr OrvEventType kSlotTypes[OrvCallback::kSlotCount] = {
    OrvEventType::TaskFailed,
    OrvEventType::Initialized,
    OrvEventType::Started,
    OrvEventType::Stopped,
    OrvEventType::InboundAudioStarted,
    OrvEventType::InboundAudioReceived,
    OrvEventType::InboundAudioCompleted,
    OrvEventType::OutboundAudioStart,
    OrvEventType::OutboundAudioCompleted,
    OrvEventType::DialogStateChanged,
    OrvEventType::Binary,
    OrvEventType::RequestAccepted,
    OrvEventType::RequestDenied,
    OrvEventType::SpeechEnded,
    OrvEventType::RespondingStarted,
    OrvEventType::RespondingEnded,
    OrvEventType::SpeechContent,
    OrvEventType::RespondingContent,
    OrvEventType::OtherMessage,
    OrvEventType::NetworkStatus,
};

}  // namespace

// slots_ is a plain array that starts with indeterminate values; functionFor relies on null to
// mean unset.
OrvCallback::OrvCallback() {
  for (auto& slot : slots_) slot = nullptr;
}

OrvCallback::~OrvCallback() {
  for (auto& slot : slots_) slot = nullptr;
  // The user pointers are dropped, not deleted: the table does not own what they point to.
  user_data_.clear();
}

// A linear search, so the order of kSlotTypes alone decides the mapping: type 10 is found at index
// 9 and gives slot 9.
int OrvCallback::SlotOfType(int type) {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (ToInt(kSlotTypes[slot]) == type) return slot;
  }
  return -1;
}

// The inverse lookup. An index outside 0 to 19 gives kOrvEventTypeOpen instead of reading past the
// table.
int OrvCallback::TypeOfSlot(int slot) {
  if (slot < 0 || slot >= kSlotCount) return kOrvEventTypeOpen;
  return ToInt(kSlotTypes[slot]);
}

OrvEventFunc OrvCallback::functionFor(int type) const {
  int slot = SlotOfType(type);
  return slot < 0 ? nullptr : slots_[slot];
}

// Null also comes back for an entry registered with a null pointer; the two cases look the same to
// the caller.
void* OrvCallback::userDataFor(int type) const {
  auto it = user_data_.find(type);
  return it == user_data_.end() ? nullptr : it->second;
}

// Registering a type again replaces both its function and its user pointer. The index is used
// without a test for -1, so the type must be listed in kSlotTypes, as those passed by the setters
// below are. A new event type therefore needs its table entry and a larger kSlotCount before it
// gets a setter.
void OrvCallback::setSlot(OrvEventType type, OrvEventFunc func, void* user) {
  slots_[SlotOfType(ToInt(type))] = func;
  user_data_[ToInt(type)] = user;
}

void OrvCallback::setOnTaskFailed(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::TaskFailed, f, u);
}
void OrvCallback::setOnInitialized(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::Initialized, f, u);
}
void OrvCallback::setOnStarted(OrvEventFunc f, void* u) { setSlot(OrvEventType::Started, f, u); }
void OrvCallback::setOnStopped(OrvEventFunc f, void* u) { setSlot(OrvEventType::Stopped, f, u); }
void OrvCallback::setOnInboundAudioStarted(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::InboundAudioStarted, f, u);
}
void OrvCallback::setOnInboundAudioReceived(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::InboundAudioReceived, f, u);
}
void OrvCallback::setOnInboundAudioCompleted(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::InboundAudioCompleted, f, u);
}
void OrvCallback::setOnOutboundAudioStart(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::OutboundAudioStart, f, u);
}
void OrvCallback::setOnOutboundAudioCompleted(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::OutboundAudioCompleted, f, u);
}
void OrvCallback::setOnDialogStateChanged(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::DialogStateChanged, f, u);
}
void OrvCallback::setOnBinary(OrvEventFunc f, void* u) { setSlot(OrvEventType::Binary, f, u); }
void OrvCallback::setOnRequestAccepted(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::RequestAccepted, f, u);
}
void OrvCallback::setOnRequestDenied(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::RequestDenied, f, u);
}
void OrvCallback::setOnSpeechEnded(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::SpeechEnded, f, u);
}
void OrvCallback::setOnRespondingStarted(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::RespondingStarted, f, u);
}
void OrvCallback::setOnRespondingEnded(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::RespondingEnded, f, u);
}
void OrvCallback::setOnSpeechContent(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::SpeechContent, f, u);
}
void OrvCallback::setOnRespondingContent(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::RespondingContent, f, u);
}
void OrvCallback::setOnOtherMessage(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::OtherMessage, f, u);
}
void OrvCallback::setOnNetworkStatus(OrvEventFunc f, void* u) {
  setSlot(OrvEventType::NetworkStatus, f, u);
}

}  // namespace redezur
