#ifndef REDEZUR_RUNTIME_LOOPER_EASY_HANDLER_H
#define REDEZUR_RUNTIME_LOOPER_EASY_HANDLER_H

#include "runtime/looper/easy_message.h"

namespace redezur {

// Receiver of a looper's messages; always held by a shared pointer.
class EasyHandler {
 public:
  virtual ~EasyHandler() = default;
  // Runs on the looper's thread, without the looper's lock held.
  virtual void HandleMessage(EasyMessage& message) = 0;
  // Gets every message that will not be delivered, so its payloads can be
  // freed. Runs with the looper's lock held: it must not post or remove.
  virtual void DropMessage(EasyMessage& message) { (void)message; }
  // Runs on the looper's thread after a HandleMessage that threw: the
  // looper has logged the exception's text and dropped the message, and
  // goes on with the next one. A handler fails here what the message served.
  virtual void HandleException(EasyMessage& message, const char* what) {
    (void)message;
    (void)what;
  }
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_EASY_HANDLER_H
