#ifndef REDEZUR_TESTS_CONVERSATION_E2E_E2E_HOST_H
#define REDEZUR_TESTS_CONVERSATION_E2E_E2E_HOST_H

// A host of the public API for whole-conversation tests: it records every
// event and log line the library hands it and can wait for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "redezur/conv_event.h"
#include "redezur/conversation.h"

namespace redezur {
namespace testing {

struct HostLogLine {
  int level = 0;  // ConvLogLevel
  std::string text;
};

struct HostSeen {
  int type = 0;
  int dialog_state = -1;  // DialogStateChanged only
  std::string text;
  size_t bytes = 0;   // Binary only
  int status = 0;     // GetStatusCode
  std::string error;  // GetErrorMessage
};

class E2eHost {
 public:
  static void OnEvent(ConvEvent* event, void* user);
  static void OnLog(ConvLogLevel level, const char* line, void* user);

  // Waits until `count` events of `type` arrived (3 s per default step).
  bool WaitFor(int type, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a DialogStateChanged to `state` after the index `from`.
  bool WaitForDialog(int state, size_t from, std::chrono::milliseconds timeout);
  std::vector<HostSeen> Events();
  size_t Count(int type);
  // The decoded service audio received so far, in order.
  std::string Pcm();
  std::vector<std::string> Logs();
  // The lines with the level the library gave each.
  std::vector<HostLogLine> LogLines();
  size_t Size();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HostSeen> events_;
  std::string pcm_;
  std::vector<std::string> logs_;
  std::vector<int> log_levels_;
};

// Index of the first event of type at or after from; -1 when none.
int IndexOf(const std::vector<HostSeen>& events, int type, size_t from = 0);

// The names a mode's service gives its commands and events (mode 1 has its
// own; mode 2 has no cancel: the client stops the speech instead).
struct ModeNames {
  const char* send;
  const char* stop;
  const char* cancel;
  const char* speech_ended;
  const char* content;
  const char* answer;
};
ModeNames NamesOf(int ws_version);

// A text as a JSON string (for paths, which hold no quotes or backslashes).
std::string Quoted(const std::string& text);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_CONVERSATION_E2E_E2E_HOST_H
