#ifndef REDEZUR_CONVERSATION_CALLBACKS_H
#define REDEZUR_CONVERSATION_CALLBACKS_H

#include "redezur/conv_types.h"

namespace redezur {

class ConvEvent;

// The host's event callback. The event belongs to the library and is valid
// only during the call; it runs on the library's own callback thread.
typedef void (*ConvEventCallback)(ConvEvent* event, void* user_data);
// The host's log callback: one finished line at or above its level.
typedef void (*ConvLogCallback)(ConvLogLevel level, const char* line, void* user_data);

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_CALLBACKS_H
