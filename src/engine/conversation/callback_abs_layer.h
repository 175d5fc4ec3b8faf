#ifndef REDEZUR_ENGINE_CONVERSATION_CALLBACK_ABS_LAYER_H
#define REDEZUR_ENGINE_CONVERSATION_CALLBACK_ABS_LAYER_H

#include <condition_variable>
#include <mutex>

#include "runtime/looper/easy_handler.h"

namespace redezur {

class ConvEngine;

// Calls the host's event callback on the policy's "abs_callback_thread",
// one event at a time in posting order, and frees every event it is given,
// delivered or dropped.
class CallbackAbsLayer : public EasyHandler {
 public:
  enum Code {
    MSG_CALLBACK_CMD_INIT = 0,
    MSG_CALLBACK_CMD_RELEASE = 1,
    MSG_CALLBACK_CMD_TRIGGER = 2,
    MSG_CALLBACK_CMD_TRIGGER_BINARY = 3,
  };

  explicit CallbackAbsLayer(ConvEngine* engine);
  ~CallbackAbsLayer() override = default;

  int Init() { return 0; }
  void HandleMessage(EasyMessage& message) override;
  void DropMessage(EasyMessage& message) override;
  int DeliverEvent(EasyMessage& message);

  // Teardown, after the caller posted RELEASE behind the queued events:
  // true when handled (every event before it delivered) within timeout_ms. Does not wait for the
  // layer's mutex, which a slow host callback holds.
  bool WaitReleased(int timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int result_ = 0;
  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  bool released_ = false;  // under release_mutex_
  ConvEngine* engine_;
  const void* handle_ = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_CALLBACK_ABS_LAYER_H
