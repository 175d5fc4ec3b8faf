#ifndef REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_HANDLER_H
#define REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_HANDLER_H

#include <atomic>

#include "runtime/looper/easy_handler.h"

namespace redezur {

class ConvEngine;

// Carries out the engine's numbered messages on "conv_engine_thread", one
// at a time with the engine's wait mutex held, and answers each waiting
// caller through the engine.
class ConvEngineHandler : public EasyHandler {
 public:
  explicit ConvEngineHandler(ConvEngine* engine);
  ~ConvEngineHandler() override;

  void HandleMessage(EasyMessage& message) override;
  // Frees the payload of a message removed unhandled.
  void DropMessage(EasyMessage& message) override;
  // A message whose work threw: its caller gets kInvalidState at once and
  // the host a failure event; a destroy still ends the thread.
  void HandleException(EasyMessage& message, const char* what) override;

 private:
  int HandleInit();
  int HandleDestroy(EasyMessage& message);
  int HandleConnect();
  int HandleStart();
  int HandleStop();
  int HandleListeningEnded(EasyMessage& message);
  int HandleUpdateAudio(EasyMessage& message);
  int HandleUpdateRef(EasyMessage& message);
  int HandlePullOutHeadphones();
  int HandleContinue();
  int Work(EasyMessage& message);
  void StopWorkerThreads();

  std::atomic<ConvEngine*> engine_;
  const void* handle_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_HANDLER_H
