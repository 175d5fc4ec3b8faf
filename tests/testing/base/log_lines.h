#ifndef REDEZUR_TESTS_TESTING_BASE_LOG_LINES_H
#define REDEZUR_TESTS_TESTING_BASE_LOG_LINES_H

// The captured lines of one module at one priority, for pinning texts.

#include <string>
#include <vector>

#include "testing/base/log_capture.h"

namespace redezur {
namespace testing {

// Priorities of the system-log stand-in.
constexpr int kLogVerbose = 2;
constexpr int kLogDebug = 3;
constexpr int kLogInfo = 4;
constexpr int kLogWarn = 5;
constexpr int kLogError = 6;

// Texts written under the module's tag at the priority, in order. The tag
// the stand-in receives is "Quenla::<module>:<line>".
std::vector<std::string> LinesOf(const LogCapture& logs, const std::string& module, int priority);
// Those of them that contain `needle`.
std::vector<std::string> LinesWith(const LogCapture& logs, const std::string& module, int priority,
                                   const std::string& needle);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_LOG_LINES_H
