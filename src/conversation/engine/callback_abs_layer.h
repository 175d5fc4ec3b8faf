#ifndef REDEZUR_CONVERSATION_ENGINE_CALLBACK_ABS_LAYER_H
#define REDEZUR_CONVERSATION_ENGINE_CALLBACK_ABS_LAYER_H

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

  // Teardown: under the layer's mutex the caller removes queued messages,
  // posts RELEASE and waits at most timeout_ms for it. True when handled.
  std::mutex& mutex() { return mutex_; }
  bool WaitReleased(std::unique_lock<std::mutex>& lock, int timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int result_ = 0;
  bool released_ = false;
  ConvEngine* engine_;
  const void* handle_ = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_ENGINE_CALLBACK_ABS_LAYER_H
