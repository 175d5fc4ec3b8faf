// The named worker-thread base of the WebSocket agent.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"
#include "testing/base/log_capture.h"
#include "transport/net/async_base.h"
#include "transport/net/exception_with_string.h"

namespace convtrans {
namespace engine {
namespace {

// What a worker's loop ends with.
enum class Throws { kNothing, kTransportError, kStdException, kOther };

// Runs a loop that either throws at once or idles until it is released or stopped. The tests read
// the plain strings error and os_name after Join, which orders the worker's writes before those
// reads.
class Worker : public AsyncBase {
 public:
  explicit Worker(const std::string& name, Throws throws = Throws::kNothing)
      : AsyncBase(name), throws_(throws) {}
  // The thread calls this class's overrides and writes its members, so it must end before they are
  // destroyed; a join in the base destructor would come too late. A worker that still idles needs
  // release or Stop first, or this join would not return.
  ~Worker() override { Join(); }

  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::string error;
  std::string os_name;

 protected:
  void Workloop() override {
    // Counted before the switch, so a loop that throws is counted as well.
    ++runs;
    os_name = redezur::platform::GetCurrentThreadOsName();
    switch (throws_) {
      case Throws::kNothing: break;
      case Throws::kTransportError: throw util::ExceptionWithString("work failed: details", 77);
      // what() joins the given text and the category's message with a colon: "start: Resource
      // temporarily unavailable".
      case Throws::kStdException: throw std::system_error(EAGAIN, std::generic_category(), "start");
      case Throws::kOther: throw 42;
    }
    while (run_ && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void OnError(const std::string& message) override { error = message; }

 private:
  Throws throws_;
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
  // Without this the join below would wait on a loop whose run flag is still set.
  twice.release = true;
  twice.Join();
  EXPECT_EQ(twice.runs.load(), 1);
  // The thread has already been joined here, and that logs another line than a worker that was
  // never started.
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
  // Stop moves two separate things: the status, which ShouldContinue still accepts while stopping,
  // and the run flag, which is what the loop in Workloop watches.
  EXPECT_FALSE(w.IsRunFlagSet());
  w.Join();  // the loop ends on the run flag
  EXPECT_EQ(w.runs.load(), 1);
  // The OS keeps 15 characters; the object keeps the whole name.
  EXPECT_EQ(w.os_name, "a_worker_with_a");
  EXPECT_EQ(w.GetName(), "a_worker_with_a_long_name");
  w.SetStatus(AsyncBase::Status_Failed);
  EXPECT_FALSE(w.ShouldContinue());
}

// Whatever a loop throws, the worker fails and its owner hears of it: an
// exception of another type than the transport's once ended the receive
// thread in silence.
TEST(WsAsyncBaseTest, AThrowingLoopFailsAndReportsItsMessage) {
  // "error" is what OnError receives and "line" what the log holds. The log adds the worker's name
  // and, for a std exception, the words "unexpected exception", which the owner's message leaves
  // out.
  const struct {
    Throws throws;
    const char* error;
    const char* line;
  } cases[] = {
      {Throws::kTransportError, "work failed: details",
       "thread_func  thrower: work failed: details"},
      {Throws::kStdException, "start: Resource temporarily unavailable",
       "thread_func  thrower: unexpected exception: start: Resource temporarily unavailable"},
      {Throws::kOther, "unexpected exception", "thread_func  thrower: unexpected exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    redezur::testing::LogCapture log;
    Worker w("thrower", c.throws);
    w.Start();
    w.Join();
    EXPECT_EQ(w.GetStatus(), AsyncBase::Status_Failed);
    EXPECT_EQ(w.error, c.error);
    EXPECT_TRUE(log.Contains(c.line));
  }
  // The counterpart to the cases above: OnError must stay uncalled when Workloop returns normally.
  Worker quiet("quiet");
  quiet.Start();
  quiet.release = true;
  quiet.Join();
  EXPECT_EQ(quiet.error, "") << "a loop that ends by itself reports nothing";
}

}  // namespace
}  // namespace engine
}  // namespace convtrans
