#ifndef REDEZUR_TESTS_TESTING_ENGINE_WS_POLICY_FIXTURE_H
#define REDEZUR_TESTS_TESTING_ENGINE_WS_POLICY_FIXTURE_H

// A WebSocket-chain policy made of one table row and nothing of its own
// beyond a recorded dialog-state change, in an engine without threads but
// with a running callback thread, so that the shared event handling is
// seen as the host sees it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/ws_chain_policy.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace testing {

class RowPolicy : public WsChainPolicy {
 public:
  RowPolicy(ConvEngine* engine, const WsPolicyTraits& traits) : WsChainPolicy(engine, traits) {}
  void HandleMessage(EasyMessage& message) override;
  int Init() override;
  void CallbackEventToUser(ConvEvent* event, int) override { Trigger(event, nullptr, 0); }
  int CheckApiCall(const std::string&) override { return 0; }
  // Answers "SendDataToOrv" and "SendDataToKwsAwake" with true.
  bool CheckOperation(const std::string& operation) override;

  // Runs one service event through the shared steps in their order.
  void Process(ConvEvent* event);

  std::vector<int> dialog_changes;  // event types seen by ChangeDialogState

 protected:
  void ChangeDialogState(ConvEvent* event) override;
};

struct HostEvent {
  int type;
  std::string text;
  int bytes;
};

class HostRecorder {
 public:
  static void Callback(ConvEvent* event, void* user);
  // Waits up to 3 s for count events.
  std::vector<HostEvent> Wait(size_t count);
  void Clear();
  void BlockFirst();
  void Release();

 private:
  std::mutex mutex_;
  std::vector<HostEvent> seen_;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool block_first_ = false;
  bool blocked_ = false;
};

class WsPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // A conversation configured by the connect JSON members in extra, with
  // the policy of row; the callback thread runs after Start.
  void Make(const WsPolicyTraits& row, const std::string& extra);
  void Start();
  RowPolicy& policy() { return *policy_; }
  ConvConfig& config() { return engine_->config; }

  LogCapture logs_;
  HostRecorder host_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<RowPolicy> policy_;
};

// A service event of type with text as its full response.
ConvEvent EventWithText(ConvEvent::ConvEventType type, const std::string& text);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_WS_POLICY_FIXTURE_H
