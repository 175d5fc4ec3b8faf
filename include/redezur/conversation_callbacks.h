#ifndef REDEZUR_CONVERSATION_CALLBACKS_H
#define REDEZUR_CONVERSATION_CALLBACKS_H

#include "redezur/conv_types.h"

namespace redezur {

class ConvEvent;

// The host's event callback. The event belongs to the library and is valid
// only during the call; it runs on the library's own callback thread.
typedef void (*ConvEventCallback)(ConvEvent* event, void* user_data);
// The host's log callback: one finished line, with its level. It gets
// every line at info level and above whatever the configuration's
// log_level (which governs the standard-error lines), one at a time on
// the thread that wrote the line, under the library's log lock. The
// process has one: that of the conversation created last with a log
// callback, which gets the lines of every conversation until it is
// destroyed. docs/threads-and-callbacks.md shows the line's form.
typedef void (*ConvLogCallback)(ConvLogLevel level, const char* line, void* user_data);

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_CALLBACKS_H
