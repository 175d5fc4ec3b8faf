// Service messages as the events are built from them: every constructor
// that parses a text, the header rewrite and the dialog-state rewrite.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/android_log.h"
#include "redezur/conv_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  redezur::ConvEvent plain(text);
  redezur::ConvEvent with_ids(text, "task", "local-task");
  with_ids.SetDialogStateChanged(static_cast<int>(size % 5));
  (void)with_ids.GetMsgTypeString(-1);
  redezur::ConvEvent failure(text, "", 51, size % 2 == 0, "local-task");
  redezur::ConvEvent binary(std::vector<uint8_t>(data, data + size), text, "local-task");
  redezur::ConvEvent user(std::vector<uint8_t>(data, data + size), redezur::ConvEvent::kUserBinary,
                          0, 2);
  redezur::ConvEvent copy(with_ids, "t2", "d2");
  (void)copy.GetSubMsgType();
  return 0;
}
