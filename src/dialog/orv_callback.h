#ifndef REDEZUR_DIALOG_ORV_CALLBACK_H
#define REDEZUR_DIALOG_ORV_CALLBACK_H

#include <map>

#include "dialog/session/orv_event.h"

namespace redezur {

typedef void (*OrvEventFunc)(OrvEvent* event, void* user);

// One function slot per event type. Slot order follows the type values,
// except that slot 9 serves DialogStateChanged (10) and slot 10 Binary (9).
class OrvCallback {
 public:
  static constexpr int kSlotCount = 20;

  OrvCallback();
  ~OrvCallback();
  OrvCallback(const OrvCallback&) = delete;
  OrvCallback& operator=(const OrvCallback&) = delete;

  void setOnTaskFailed(OrvEventFunc func, void* user);
  void setOnInitialized(OrvEventFunc func, void* user);
  void setOnStarted(OrvEventFunc func, void* user);
  void setOnStopped(OrvEventFunc func, void* user);
  void setOnInboundAudioStarted(OrvEventFunc func, void* user);
  void setOnInboundAudioReceived(OrvEventFunc func, void* user);
  void setOnInboundAudioCompleted(OrvEventFunc func, void* user);
  void setOnOutboundAudioStart(OrvEventFunc func, void* user);
  void setOnOutboundAudioCompleted(OrvEventFunc func, void* user);
  void setOnDialogStateChanged(OrvEventFunc func, void* user);
  void setOnBinary(OrvEventFunc func, void* user);
  void setOnRequestAccepted(OrvEventFunc func, void* user);
  void setOnRequestDenied(OrvEventFunc func, void* user);
  void setOnSpeechEnded(OrvEventFunc func, void* user);
  void setOnRespondingStarted(OrvEventFunc func, void* user);
  void setOnRespondingEnded(OrvEventFunc func, void* user);
  void setOnSpeechContent(OrvEventFunc func, void* user);
  void setOnRespondingContent(OrvEventFunc func, void* user);
  void setOnOtherMessage(OrvEventFunc func, void* user);
  void setOnNetworkStatus(OrvEventFunc func, void* user);

  // The slot serving an event type, or -1 for a type without one.
  static int SlotOfType(int type);
  // The event type a slot serves.
  static int TypeOfSlot(int slot);

  // The function for an event type; null when unset or the type has no slot.
  OrvEventFunc functionFor(int type) const;
  // The user entry of an event type; null when it has none.
  void* userDataFor(int type) const;

 private:
  void setSlot(OrvEventType type, OrvEventFunc func, void* user);

  OrvEventFunc slots_[kSlotCount];
  std::map<int, void*> user_data_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_CALLBACK_H
