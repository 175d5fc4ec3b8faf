/*
 * Turns an event into labelled text, so that a test can compare two events with one string
 * comparison and see from the label which getter differs. The binary payload is written as
 * numbers, which keeps unprintable bytes readable.
 */
#ifndef REDEZUR_TESTS_TESTING_CONVERSATION_CONV_EVENT_FIELDS_H
#define REDEZUR_TESTS_TESTING_CONVERSATION_CONV_EVENT_FIELDS_H

#include <sstream>
#include <string>
#include <vector>

#include "redezur/conv_event.h"

namespace redezur {
namespace testing {

// Everything a host can read from an event, one getter a line, so that two
// events compare (and differ readably) as two texts.
inline std::string ConvEventFields(ConvEvent& event) {
  std::ostringstream out;
  // The payload's size and whether its pointer is null are written separately, so an empty payload
  // with a pointer differs from one without. The null test prints as 1 or 0.
  out << "type " << event.GetMsgType() << " (" << event.GetMsgTypeString(-1) << ")\n"
      << "sub_type " << event.GetSubMsgType() << "\n"
      << "status " << event.GetStatusCode() << "\n"
      << "response " << event.GetAllResponse() << "\n"
      << "error " << event.GetErrorMessage() << "\n"
      << "dialog_state " << event.GetDialogStateChanged() << "\n"
      << "interruption_policy " << event.GetInterruptionPolicy() << "\n"
      << "terminate " << event.GetTerminate() << "\n"
      << "task_id " << event.GetTaskId() << "\n"
      << "session_id " << event.GetSessionId() << "\n"
      << "dialog_id " << event.GetDialogId() << "\n"
      << "round_id " << event.GetRoundId() << "\n"
      << "binary_size " << event.GetBinaryDataSize() << "\n"
      << "binary_null " << (event.GetBinaryDataInChar() == nullptr) << "\n"
      << "binary";
  // Without the cast a uint8_t would be streamed as a character. Bytes 0x0A and 0xFF give "binary
  // 10 255", and an empty payload leaves the bare word "binary".
  for (uint8_t byte : event.GetBinaryData()) out << ' ' << static_cast<int>(byte);
  out << "\n"
      << "sound_db " << event.GetSoundDb() << "\n"
      << "sound_level " << event.GetSoundLevel() << "\n"
      << "sample_rate " << event.GetSampleRate() << "\n"
      << "channel_select " << event.GetChannelSelect() << "\n"
      << "network_event " << event.GetNetworkEvent() << "\n"
      << "network_latency " << event.GetNetworkLatency() << "\n";
  return out.str();
}

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_CONVERSATION_CONV_EVENT_FIELDS_H
