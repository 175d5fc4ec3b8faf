// The named worker-thread base of the WebSocket agent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread_name.h"
#include "testing/base/log_capture.h"
#include "transport/net/async_base.h"
#include "transport/net/exception_with_string.h"

namespace convtrans {
namespace engine {
namespace {

class Worker : public AsyncBase {
 public:
  explicit Worker(const std::string& name, bool throw_error = false)
      : AsyncBase(name), throw_error_(throw_error) {}
  ~Worker() override { Join(); }

  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::string error;
  std::string os_name;

 protected:
  void Workloop() override {
    ++runs;
    os_name = redezur::platform::GetCurrentThreadOsName();
    if (throw_error_) throw util::ExceptionWithString("work failed: details", 77);
    while (run_ && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void OnError(const std::string& message) override { error = message; }

 private:
  bool throw_error_;
};

TEST(WsAsyncBaseTest, JoinWithoutAThreadReturnsAtOnce) {
  redezur::testing::LogCapture log;
  Worker w("never_started");
  w.Join();
  EXPECT_TRUE(log.Contains("never_started Skip Join because there is no thread at work."));
}

TEST(WsAsyncBaseTest, StartsOnceAndNotAfterStop) {
  redezur::testing::LogCapture log;
  Worker twice("twice");
  twice.Start();
  twice.Start();
  twice.release = true;
  twice.Join();
  EXPECT_EQ(twice.runs.load(), 1);
  twice.Join();
  EXPECT_TRUE(log.Contains("twice Skip Join because joinable is false."));

  Worker stopped("stopped");
  stopped.Stop();
  stopped.Start();
  stopped.Join();
  EXPECT_EQ(stopped.runs.load(), 0);
}

TEST(WsAsyncBaseTest, StopClearsTheRunFlagButShouldContinueStaysTrue) {
  Worker w("a_worker_with_a_long_name");
  w.Start();
  EXPECT_TRUE(w.ShouldContinue());
  w.Stop();
  EXPECT_EQ(w.GetStatus(), AsyncBase::Status_Stopping);
  EXPECT_TRUE(w.ShouldContinue());
  EXPECT_FALSE(w.IsRunFlagSet());
  w.Join();  // the loop ends on the run flag
  EXPECT_EQ(w.runs.load(), 1);
  // The OS keeps 15 characters; the object keeps the whole name.
  EXPECT_EQ(w.os_name, "a_worker_with_a");
  EXPECT_EQ(w.GetName(), "a_worker_with_a_long_name");
  w.SetStatus(AsyncBase::Status_Failed);
  EXPECT_FALSE(w.ShouldContinue());
}

TEST(WsAsyncBaseTest, AThrowingLoopFailsAndReportsItsMessage) {
  redezur::testing::LogCapture log;
  Worker w("thrower", true);
  w.Start();
  w.Join();
  EXPECT_EQ(w.GetStatus(), AsyncBase::Status_Failed);
  EXPECT_EQ(w.error, "work failed: details");
  EXPECT_TRUE(log.Contains("thread_func  thrower: work failed: details"));
}

}  // namespace
}  // namespace engine
}  // namespace convtrans
