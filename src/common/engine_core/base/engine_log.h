#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_ENGINE_LOG_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_ENGINE_LOG_H

#include "runtime/log/log_message.h"

namespace deradudo {

// The part of a build path from "common/" on, so messages name sources the
// same way whatever directory the tree was built in.
const char* EngineSourcePath(const char* file);

}  // namespace deradudo

// One engine log message of the given level name ("Error", "Warning",
// "Information", "Debug", "Verbose") from the named function; the text is
// streamed in and sent when the statement ends.
#define DERADUDO_LOG_FROM(level, function) \
  ::redezur::LogMessage(level, function, ::deradudo::EngineSourcePath(__FILE__), __LINE__).stream()
#define DERADUDO_LOG(level) DERADUDO_LOG_FROM(level, __func__)
// The same with the source named by the caller: the name a log reader
// knows the code by, whatever file of this tree holds it.
#define DERADUDO_LOG_AT(level, function, source) \
  ::redezur::LogMessage(level, function, source, __LINE__).stream()

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_ENGINE_LOG_H
