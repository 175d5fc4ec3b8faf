#ifndef REDEZUR_RUNTIME_LOOPER_EASY_MESSAGE_H
#define REDEZUR_RUNTIME_LOOPER_EASY_MESSAGE_H

#include <cstdint>
#include <string>

namespace redezur {

// One numbered message. The looper reads only `what`; the payloads belong to
// the message: whoever receives it (HandleMessage or DropMessage) frees them.
struct EasyMessage {
  int32_t what = 0;
  int32_t param1 = 0;
  int32_t param2 = 0;
  int32_t param3 = 0;
  int64_t param4 = 0;
  int64_t param5 = 0;
  void* obj = nullptr;
  void* obj2 = nullptr;
  int32_t size = 0;
  int32_t size2 = 0;
  std::string str;
  // A time stamp (ms) the poster took for the handler; -1: none.
  int64_t stamp = -1;

  EasyMessage() = default;
  explicit EasyMessage(int32_t code) : what(code) {}
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_EASY_MESSAGE_H
