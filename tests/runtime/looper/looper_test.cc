#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/looper/easy_looper.h"
#include "runtime/looper/handler_thread.h"
#include "runtime/looper/looper_clock.h"
#include "testing/base/log_capture.h"

// Allocations of each thread, for the burst test below. The sanitizers
// bring their own operator new; there the test is skipped.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REDEZUR_LOOPER_TEST_OWN_NEW 0
#endif
#endif
#if !defined(REDEZUR_LOOPER_TEST_OWN_NEW)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REDEZUR_LOOPER_TEST_OWN_NEW 0
#else
#define REDEZUR_LOOPER_TEST_OWN_NEW 1
#endif
#endif
namespace {
thread_local int64_t t_looper_test_allocations = 0;
}  // namespace
#if REDEZUR_LOOPER_TEST_OWN_NEW
// Kept out of line: g++ inlines a replaced delete into the caller of new and
// then takes its free() for a mismatch (-Wmismatched-new-delete at -O1 and up).
#define REDEZUR_OUT_OF_LINE __attribute__((noinline))
REDEZUR_OUT_OF_LINE void* operator new(size_t size) {
  ++t_looper_test_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
REDEZUR_OUT_OF_LINE void operator delete(void* p) noexcept { std::free(p); }
REDEZUR_OUT_OF_LINE void operator delete(void* p, size_t) noexcept { std::free(p); }
// Over-aligned types (the queue's entries) come through these.
REDEZUR_OUT_OF_LINE void* operator new(size_t size, std::align_val_t align) {
  ++t_looper_test_allocations;
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(align), size == 0 ? 1 : size) == 0) return p;
  throw std::bad_alloc();
}
REDEZUR_OUT_OF_LINE void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
REDEZUR_OUT_OF_LINE void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
#undef REDEZUR_OUT_OF_LINE
#endif

namespace redezur {
namespace {

using std::chrono::milliseconds;

// Records what it receives; frees int payloads like a real handler would.
class RecordingHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage& m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handled.push_back(m.what);
    handled_at_ns.push_back(GetTimeNs());
    delete static_cast<int*>(m.obj);
    m.obj = nullptr;
    cv_.notify_all();
  }
  void DropMessage(EasyMessage& m) override {
    // The looper's teardown may run on its own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.push_back(m.what);
    delete static_cast<int*>(m.obj);
    m.obj = nullptr;
  }
  bool WaitHandled(size_t count, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, milliseconds(timeout_ms), [&] { return handled.size() >= count; });
  }
  std::vector<int> Handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled;
  }
  // Drops may come from the thread that releases the looper last.
  std::vector<int> Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped;
  }

  std::vector<int> handled;
  std::vector<int64_t> handled_at_ns;
  std::vector<int> dropped;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

EasyMessage WithPayload(int what) {
  EasyMessage m(what);
  m.obj = new int(what);
  m.size = sizeof(int);
  return m;
}

struct RunningThread {
  std::shared_ptr<HandlerThread> thread = std::make_shared<HandlerThread>("test_looper_thread");
  std::shared_ptr<EasyLooper> looper;
  RunningThread() {
    EXPECT_EQ(0, thread->Start(thread));
    looper = thread->GetLooper();
  }
  ~RunningThread() {
    thread->RequestExit();
    thread->Join();
  }
};

TEST(LooperClockTest, MillisecondTimeoutRoundsUpAndSaturates) {
  struct Case {
    int64_t now, due;
    int expected;
  } cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {0, 1, 1},
      {0, 1000000, 1},
      {0, 1000001, 2},
      {1000, 2000000999, 2000},
      {0, 2147483646000000LL, 2147483646},
      {0, 2147483646000001LL, -1},
      {INT64_MIN, INT64_MAX, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, ToMillisecondTimeout(c.now, c.due)) << c.now << " -> " << c.due;
  }
}

TEST(EasyLooperTest, DeliversByDueTimeAndKeepsPostingOrderForEqualTimes) {
  RunningThread rt;
  auto handler = std::make_shared<RecordingHandler>();
  const int64_t base = GetTimeNs();
  struct Post {
    int what;
    int64_t offset_ms;
  } posts[] = {{1, 60}, {2, 20}, {3, 20}, {4, 0}, {5, 40}, {6, 20}};
  for (const auto& p : posts) {
    rt.looper->SendMessageAtTime(base + p.offset_ms * 1000000, handler, WithPayload(p.what));
  }
  ASSERT_TRUE(handler->WaitHandled(6));
  EXPECT_EQ((std::vector<int>{4, 2, 3, 6, 5, 1}), handler->Handled());
  // None is delivered before it is due.
  std::vector<int64_t> due = {0, 60, 20, 20, 0, 40, 20};
  for (size_t i = 0; i < handler->handled.size(); ++i) {
    int what = handler->handled[i];
    EXPECT_GE(handler->handled_at_ns[i], base + due[what] * 1000000) << "message " << what;
  }
}

// Posts a follow-up from inside HandleMessage.
class ChainingHandler : public RecordingHandler {
 public:
  explicit ChainingHandler(EasyLooper* looper) : looper_(looper) {}
  void HandleMessage(EasyMessage& m) override {
    RecordingHandler::HandleMessage(m);
    if (m.what == 1) looper_->SendMessage(self.lock(), EasyMessage(2));
  }
  std::weak_ptr<ChainingHandler> self;

 private:
  EasyLooper* looper_;
};

TEST(EasyLooperTest, MessagePostedWhileHandlingIsDeliveredInTheSamePollWithoutWake) {
  auto looper_ptr = std::make_shared<EasyLooper>();
  EasyLooper& looper = *looper_ptr;
  auto handler = std::make_shared<ChainingHandler>(&looper);
  handler->self = handler;
  looper.SendMessage(handler, EasyMessage(1));
  EXPECT_EQ(EasyLooper::kPollCallback, looper.PollOnce(0));
  EXPECT_EQ((std::vector<int>{1, 2}), handler->Handled());
  // The follow-up did not leave a wake-up pending: the next wait runs its
  // full time-out and delivers nothing.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EasyLooper::kPollWake, looper.PollOnce(150));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(120));
}

TEST(EasyLooperTest, TimedWaitEndsAtTheDueMessage) {
  auto looper_ptr = std::make_shared<EasyLooper>();
  EasyLooper& looper = *looper_ptr;
  auto handler = std::make_shared<RecordingHandler>();
  looper.SendMessageAtTime(GetTimeNs() + 30 * 1000000LL, handler, EasyMessage(7));
  EXPECT_EQ(EasyLooper::kPollWake, looper.PollOnce(0));  // wake-up from the post, not due yet
  auto start = std::chrono::steady_clock::now();
  int rc = looper.PollOnce(-1);  // "no limit" is shortened to the due message
  if (rc == EasyLooper::kPollWake) rc = looper.PollOnce(-1);
  EXPECT_EQ(EasyLooper::kPollCallback, rc);
  EXPECT_EQ(std::vector<int>{7}, handler->Handled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Posts for now and timed posts in one queue: a timed post already past
// goes ahead of later posts for now, one in the future waits behind them,
// and one that comes due meanwhile is still delivered in due order.
TEST(EasyLooperTest, PostsForNowAndTimedPostsShareOneDueOrder) {
  struct Post {
    int what;
    bool for_now;       // SendMessage, else SendMessageAtTime(base + offset)
    int64_t offset_ms;  // relative to the time the case starts
  };
  struct Case {
    const char* name;
    std::vector<Post> posts;
    std::vector<int> first_poll;  // what PollOnce(0) delivers at once
    std::vector<int> in_the_end;
  };
  const std::vector<Case> cases = {
      {"now_only", {{1, true, 0}, {2, true, 0}, {3, true, 0}}, {1, 2, 3}, {1, 2, 3}},
      {"past_goes_ahead", {{1, true, 0}, {2, false, -50}, {3, true, 0}}, {2, 1, 3}, {2, 1, 3}},
      {"future_waits", {{1, false, 40}, {2, true, 0}, {3, true, 0}}, {2, 3}, {2, 3, 1}},
      {"past_between_future_and_now",
       {{1, false, 40}, {2, true, 0}, {3, false, -50}, {4, true, 0}},
       {3, 2, 4},
       {3, 2, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto looper = std::make_shared<EasyLooper>();
    auto handler = std::make_shared<RecordingHandler>();
    const int64_t base = GetTimeNs();
    for (const Post& p : c.posts) {
      if (p.for_now) {
        looper->SendMessage(handler, WithPayload(p.what));
      } else {
        looper->SendMessageAtTime(base + p.offset_ms * 1000000, handler, WithPayload(p.what));
      }
    }
    looper->PollOnce(0);
    EXPECT_EQ(c.first_poll, handler->Handled());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handler->Handled().size() < c.in_the_end.size() &&
           std::chrono::steady_clock::now() < until) {
      looper->PollOnce(100);
    }
    EXPECT_EQ(c.in_the_end, handler->Handled());
    for (size_t i = 0; i < handler->handled.size(); ++i) {
      for (const Post& p : c.posts) {
        if (p.what == handler->handled[i] && !p.for_now) {
          EXPECT_GE(handler->handled_at_ns[i], base + p.offset_ms * 1000000) << p.what;
        }
      }
    }
  }
}

// Counts without allocating.
class TallyHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage&) override { ++handled; }
  int handled = 0;
};

TEST(EasyLooperTest, BurstOfTenThousandReusesTheEntriesOfTheLastOne) {
  if (!REDEZUR_LOOPER_TEST_OWN_NEW) GTEST_SKIP() << "allocations are not counted here";
  constexpr int kBurst = 10000;
  auto looper = std::make_shared<EasyLooper>();
  auto handler = std::make_shared<TallyHandler>();
  const EasyMessage message(3);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int64_t before = t_looper_test_allocations;
    for (int i = 0; i < kBurst; ++i) looper->SendMessage(handler, message);
    EXPECT_EQ(EasyLooper::kPollCallback, looper->PollOnce(0));
    const int64_t made = t_looper_test_allocations - before;
    EXPECT_EQ(handler->handled, (round + 1) * kBurst);
    if (round == 0) {
      EXPECT_GE(made, kBurst) << "the first burst makes its entries";
    } else {
      EXPECT_EQ(made, 0) << "a burst no larger than the last allocates nothing";
    }
  }
}

// The idle loop's watch for posts only pays where the poster can run
// meanwhile: a looper made on a thread bound to one CPU never spins.
TEST(EasyLooperTest, SpinsOnlyWhenItsThreadMayRunOnSeveralCpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  struct Case {
    size_t cpu_count;
    bool spins;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.cpu_count);
    if (cpus.size() < c.cpu_count) GTEST_SKIP() << "the process may use one CPU only";
    int spin_us = -1;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < c.cpu_count; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof(set), &set));
      spin_us = std::make_shared<EasyLooper>()->GetSpinWaitUs();
    }).join();
    if (c.spins) {
      EXPECT_GT(spin_us, 0);
    } else {
      EXPECT_EQ(spin_us, 0);
    }
  }
}

TEST(EasyLooperTest, RemoveMessagesByCodeAndVisitor) {
  struct Case {
    const char* name;
    int code;
    bool with_visitor;
    std::vector<int> visited;
    std::vector<int> dropped;
    std::vector<int> left;
  } cases[] = {
      {"all, no visitor", -1, false, {}, {1, 3, 2, 3}, {}},
      {"code 3 with visitor", 3, true, {3, 3}, {}, {1, 2}},
      {"code 3, no visitor", 3, false, {}, {3, 3}, {1, 2}},
      {"absent code", 9, true, {}, {}, {1, 3, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto looper_ptr = std::make_shared<EasyLooper>();
    EasyLooper& looper = *looper_ptr;
    auto target = std::make_shared<RecordingHandler>();
    auto other = std::make_shared<RecordingHandler>();  // same class, other instance
    for (int what : {1, 3, 2, 3}) {
      looper.SendMessage(target, WithPayload(what));
      looper.SendMessage(other, WithPayload(what));
    }
    std::vector<int> visited;
    EasyLooper::Visitor visitor;
    if (c.with_visitor) {
      visitor = [&](EasyMessage& m) {
        visited.push_back(m.what);
        delete static_cast<int*>(m.obj);
      };
    }
    looper.RemoveMessages(target, c.code, visitor);
    EXPECT_EQ(c.visited, visited);
    EXPECT_EQ(c.dropped, target->Dropped());
    EXPECT_TRUE(other->Dropped().empty());
    looper.PollOnce(0);
    EXPECT_EQ(c.left, target->Handled());
    EXPECT_EQ((std::vector<int>{1, 3, 2, 3}), other->Handled());
  }
}

// Writes "handler id * 1000 + code" of each delivery to one log, so the
// order across handlers shows.
class LoggingHandler : public EasyHandler {
 public:
  LoggingHandler(int id, std::vector<int>* log) : id_(id), log_(log) {}
  void HandleMessage(EasyMessage& m) override { log_->push_back(id_ * 1000 + m.what); }

 private:
  const int id_;
  std::vector<int>* log_;
};

// Removal unlinks entries at the head, in the middle and at the end of the
// queue; whatever is posted afterwards, for now or for a time before all of
// it, joins what is left in due order and each is delivered once.
TEST(EasyLooperTest, QueueStaysInDueOrderAfterRemovalAnywhere) {
  struct Case {
    const char* name;
    std::vector<int> posts;  // handler id * 1000 + code, for now, in order
    int removed_code;        // removed from handler 1
    std::vector<int> delivered;
  } cases[] = {
      // 2101 is posted for before the first post, 2100 and 2102 for now.
      {"middle and last", {2001, 1002, 2003, 1004}, -1, {2101, 2001, 2003, 2100, 2102}},
      {"first", {1001, 2002, 2003}, -1, {2101, 2002, 2003, 2100, 2102}},
      {"every one", {1001, 1002}, -1, {2101, 2100, 2102}},
      {"the last by its code", {2001, 1002, 1003}, 3, {2101, 2001, 1002, 2100, 2102}},
      {"none", {2001, 1002}, 9, {2101, 2001, 1002, 2100, 2102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> log;
    auto looper = std::make_shared<EasyLooper>();
    auto one = std::make_shared<LoggingHandler>(1, &log);
    auto two = std::make_shared<LoggingHandler>(2, &log);
    const int64_t before = GetTimeNs();
    for (int post : c.posts)
      looper->SendMessage(post / 1000 == 1 ? one : two, EasyMessage(post % 1000));
    looper->RemoveMessages(one, c.removed_code);
    looper->SendMessage(two, EasyMessage(100));
    looper->SendMessageAtTime(before - 1000000, two, EasyMessage(101));
    looper->SendMessage(two, EasyMessage(102));
    EXPECT_EQ(EasyLooper::kPollCallback, looper->PollOnce(0));
    EXPECT_EQ(c.delivered, log);
    EXPECT_EQ(EasyLooper::kPollWake, looper->PollOnce(0)) << "nothing is left to deliver";
  }
}

// Posting with the handler's own class or with the base class: the looper
// holds one reference for all queued messages of a handler (none per post)
// and keeps the handler until the last of them is delivered.
TEST(EasyLooperTest, OneReferenceKeepsAHandlerWhateverPointerItIsPostedWith) {
  for (bool as_base : {false, true}) {
    SCOPED_TRACE(as_base ? "base class pointer" : "own class pointer");
    auto looper = std::make_shared<EasyLooper>();
    auto handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<EasyHandler> base = handler;
    const std::weak_ptr<RecordingHandler> weak = handler;
    const long callers = handler.use_count();  // this test's two pointers
    for (int i = 0; i < 4; ++i) {
      if (as_base) {
        if (i == 3) {
          looper->SendMessageAtTime(GetTimeNs(), base, EasyMessage(i));
        } else {
          looper->SendMessage(base, EasyMessage(i));
        }
      } else if (i == 3) {
        looper->SendMessageAtTime(GetTimeNs(), handler, EasyMessage(i));
      } else {
        looper->SendMessage(handler, EasyMessage(i));
      }
      EXPECT_EQ(callers + 1, handler.use_count()) << "after post " << i;
    }
    handler.reset();
    base.reset();
    EXPECT_FALSE(weak.expired()) << "the queue keeps the handler";
    EXPECT_EQ(EasyLooper::kPollCallback, looper->PollOnce(0));
    EXPECT_TRUE(weak.expired()) << "let go of after its last delivery";
  }
}

TEST(EasyLooperTest, DestroyingALooperDropsQueuedMessagesInOrder) {
  auto handler = std::make_shared<RecordingHandler>();
  {
    auto looper_ptr = std::make_shared<EasyLooper>();
    EasyLooper& looper = *looper_ptr;
    const int64_t later = GetTimeNs() + 3600LL * 1000000000LL;
    looper.SendMessageAtTime(later + 2, handler, WithPayload(5));
    looper.SendMessageAtTime(later, handler, WithPayload(4));
    looper.SendMessageAtTime(later + 1, handler, WithPayload(6));
  }
  EXPECT_EQ((std::vector<int>{4, 6, 5}), handler->Dropped());
  EXPECT_TRUE(handler->handled.empty());
}

TEST(EasyLooperTest, ThreadBindingIsPerThread) {
  std::shared_ptr<EasyLooper> mine;
  std::thread([&] {
    EXPECT_EQ(nullptr, EasyLooper::GetForThread());
    mine = EasyLooper::Prepare();
    EXPECT_EQ(mine, EasyLooper::GetForThread());
    EXPECT_EQ(mine, EasyLooper::Prepare());
  }).join();
  ASSERT_NE(nullptr, mine);
  // The thread's binding went with the thread: ours is the last reference.
  EXPECT_EQ(1, mine.use_count());
  std::thread([&] { EXPECT_NE(mine, EasyLooper::Prepare()); }).join();
}

// Throws on the codes 13 (a std::exception) and 14 (anything else); records
// what the looper reports back.
class ThrowingHandler : public RecordingHandler {
 public:
  void HandleMessage(EasyMessage& m) override {
    if (m.what == 13) throw std::runtime_error("boom in handler");
    if (m.what == 14) throw 42;
    RecordingHandler::HandleMessage(m);
  }
  void HandleException(EasyMessage& m, const char* what) override {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    failures.emplace_back(m.what, what);
  }
  std::vector<std::pair<int, std::string>> Failures() {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failures;
  }
  std::vector<std::pair<int, std::string>> failures;

 private:
  std::mutex failure_mutex_;
};

TEST(HandlerThreadTest, ThrowingHandlerIsLoggedFailedAndTheLoopGoesOn) {
  struct Case {
    int what;
    const char* text;
  } cases[] = {
      {13, "boom in handler"},
      {14, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    RunningThread rt;
    rt.looper->SetName("throwing_thread");
    auto handler = std::make_shared<ThrowingHandler>();
    rt.looper->SendMessage(handler, WithPayload(1));
    rt.looper->SendMessage(handler, WithPayload(c.what));
    rt.looper->SendMessage(handler, WithPayload(2));
    ASSERT_TRUE(handler->WaitHandled(2));
    EXPECT_EQ((std::vector<int>{1, 2}), handler->Handled());
    // The payload of the message that threw is freed through DropMessage.
    EXPECT_EQ(std::vector<int>{c.what}, handler->Dropped());
    ASSERT_EQ(1u, handler->Failures().size());
    EXPECT_EQ(c.what, handler->Failures()[0].first);
    EXPECT_EQ(c.text, handler->Failures()[0].second);
    EXPECT_TRUE(rt.thread->IsRunning());
    EXPECT_TRUE(log.Contains("throwing_thread")) << log.Text();
    EXPECT_TRUE(log.Contains("msg[" + std::to_string(c.what) + "] threw: " + c.text)) << log.Text();
  }
}

class SelfJoiningHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage&) override {
    result = thread->Join();
    thread->RequestExit();
  }
  std::shared_ptr<HandlerThread> thread;
  std::atomic<int> result{-100};
};

TEST(HandlerThreadTest, StartJoinAndExitCodes) {
  auto thread = std::make_shared<HandlerThread>("lifecycle_thread");
  EXPECT_EQ(nullptr, thread->GetLooper());
  ASSERT_EQ(0, thread->Start(thread));
  EXPECT_TRUE(thread->IsRunning());
  auto looper = thread->GetLooper();
  ASSERT_NE(nullptr, looper);
  EXPECT_EQ("lifecycle_thread", looper->GetName());
  EXPECT_EQ(1, thread->Start(thread));  // already running: refused, nothing changes
  EXPECT_EQ(looper, thread->GetLooper());

  auto handler = std::make_shared<SelfJoiningHandler>();
  handler->thread = thread;
  looper->SendMessage(handler, EasyMessage(1));
  EXPECT_EQ(0, thread->Join());
  EXPECT_EQ(NThread::kJoinSelf, handler->result.load());
  EXPECT_EQ(nullptr, thread->GetLooper());
  EXPECT_EQ(0, thread->Join());  // not running: the exit code at once

  // Messages posted after the loop ended are dropped with the looper.
  auto late = std::make_shared<RecordingHandler>();
  looper->SendMessage(late, WithPayload(8));
  std::weak_ptr<EasyLooper> weak_looper = looper;
  handler->thread.reset();
  thread.reset();
  looper.reset();
  // The thread's own binding goes when its TLS is torn down, just after Join.
  for (int i = 0; i < 300 && !weak_looper.expired(); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(weak_looper.expired());
  EXPECT_EQ(std::vector<int>{8}, late->Dropped());
}

TEST(HandlerThreadTest, CanBeStartedAgainAfterItEnded) {
  auto thread = std::make_shared<HandlerThread>("restart_thread");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, thread->Start(thread));
    auto handler = std::make_shared<RecordingHandler>();
    thread->GetLooper()->SendMessage(handler, EasyMessage(round));
    ASSERT_TRUE(handler->WaitHandled(1));
    thread->RequestExit();
    EXPECT_EQ(0, thread->Join());
  }
}

class CountingThread : public NThread {
 public:
  explicit CountingThread(int ready) : ready_(ready) {}
  std::atomic<int> loops{0};

 protected:
  int ReadyToRun() override { return ready_; }
  bool ThreadLoop() override { return ++loops < 5; }

 private:
  int ready_;
};

TEST(NThreadTest, RunRulesAndExitCodes) {
  struct Case {
    const char* name;
    int ready;
    int run_result;
    int exit_code;
    int loops;
  } cases[] = {
      {"worker", 0, 0, 0, 5},
      {"worker", 7, 0, 7, 0},  // ReadyToRun's code ends the thread
      {"", 0, 1, 0, 0},        // empty name refused
      {nullptr, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<CountingThread>(c.ready);
    t->SetHoldSelf(t);
    EXPECT_EQ(c.run_result, t->Run(c.name, 0));
    EXPECT_EQ(c.exit_code, t->Join());
    EXPECT_EQ(c.loops, t->loops.load());
    EXPECT_FALSE(t->IsRunning());
  }
}

class ThrowingLoopThread : public NThread {
 protected:
  bool ThreadLoop() override { throw std::logic_error("loop gave up"); }
};

TEST(NThreadTest, ExceptionOutOfTheLoopIsLoggedWithItsTextAndEndsWithOne) {
  testing::LogCapture log;
  auto t = std::make_shared<ThrowingLoopThread>();
  t->SetHoldSelf(t);
  ASSERT_EQ(0, t->Run("thrower", 0));
  EXPECT_EQ(1, t->Join());
  EXPECT_TRUE(log.Contains("(thrower) ended by exception: loop gave up")) << log.Text();
}

// A queued message keeps its handler alive, whether it is delivered or
// removed, and the looper lets go of the handler once none of its messages
// is queued: also with more handlers than a post looks through among the
// recently used ones, and with their messages interleaved.
TEST(EasyLooperTest, HandlerLivesUntilItsLastMessageIsDeliveredOrRemoved) {
  struct Case {
    const char* name;
    int handlers;
    bool remove;  // removed by code -1 before the poll, else delivered
  } cases[] = {
      {"one, delivered", 1, false},
      {"one, removed", 1, true},
      {"twenty interleaved, delivered", 20, false},
      {"twenty interleaved, removed", 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto looper = std::make_shared<EasyLooper>();
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    std::vector<std::weak_ptr<RecordingHandler>> weak;
    for (int h = 0; h < c.handlers; ++h) {
      handlers.push_back(std::make_shared<RecordingHandler>());
      weak.push_back(handlers.back());
    }
    for (int round = 0; round < 3; ++round) {
      for (int h = 0; h < c.handlers; ++h) looper->SendMessage(handlers[h], WithPayload(round));
    }
    if (c.remove) {
      for (auto& handler : handlers) {
        looper->RemoveMessages(handler, -1);
        EXPECT_EQ((std::vector<int>{0, 1, 2}), handler->Dropped());
      }
    }
    // Now only the queue may hold them.
    std::vector<RecordingHandler*> raw;
    for (auto& handler : handlers) raw.push_back(handler.get());
    handlers.clear();
    for (int h = 0; h < c.handlers; ++h) {
      EXPECT_EQ(c.remove, weak[h].expired()) << "handler " << h;
    }
    if (!c.remove) {
      EXPECT_EQ(EasyLooper::kPollCallback, looper->PollOnce(0));
      for (int h = 0; h < c.handlers; ++h) EXPECT_TRUE(weak[h].expired()) << "handler " << h;
    }
  }
}

// What the loop has taken off the queue to deliver stays removable and
// keeps its due order until each message is delivered: a handler that
// removes later messages of its own drops them, and one that posts for a
// time already past gets that message delivered next. Also with a message
// for later in the queue, which the loop reads the clock for.
class ReorderingHandler : public RecordingHandler {
 public:
  enum Action { kNothing, kRemoveThrees, kPostPastDue };
  ReorderingHandler(EasyLooper* looper, Action action) : looper_(looper), action_(action) {}
  void HandleMessage(EasyMessage& m) override {
    RecordingHandler::HandleMessage(m);
    if (m.what != 1) return;
    if (action_ == kRemoveThrees) looper_->RemoveMessages(self.lock(), 3);
    if (action_ == kPostPastDue) {
      looper_->SendMessageAtTime(GetTimeNs() - 1000000000LL, self.lock(), WithPayload(9));
    }
  }
  std::weak_ptr<ReorderingHandler> self;

 private:
  EasyLooper* looper_;
  Action action_;
};

TEST(EasyLooperTest, MessagesDueTogetherStayRemovableAndInDueOrderUntilDelivered) {
  struct Case {
    const char* name;
    ReorderingHandler::Action action;
    std::vector<int> handled;
    std::vector<int> dropped;
  } cases[] = {
      {"nothing", ReorderingHandler::kNothing, {1, 2, 3, 4, 3}, {}},
      {"remove", ReorderingHandler::kRemoveThrees, {1, 2, 4}, {3, 3}},
      {"past due", ReorderingHandler::kPostPastDue, {1, 9, 2, 3, 4, 3}, {}},
  };
  for (const Case& c : cases) {
    for (bool later_in_queue : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (later_in_queue ? ", one for later" : ""));
      auto looper = std::make_shared<EasyLooper>();
      auto handler = std::make_shared<ReorderingHandler>(looper.get(), c.action);
      handler->self = handler;
      if (later_in_queue) {
        looper->SendMessageAtTime(GetTimeNs() + 60000000000LL, handler, WithPayload(7));
      }
      for (int what : {1, 2, 3, 4, 3}) looper->SendMessage(handler, WithPayload(what));
      EXPECT_EQ(EasyLooper::kPollCallback, looper->PollOnce(0));
      EXPECT_EQ(c.handled, handler->Handled());
      EXPECT_EQ(c.dropped, handler->Dropped());
      looper->RemoveMessages(handler, -1);
      EXPECT_EQ(later_in_queue ? 1u : 0u, handler->Dropped().size() - c.dropped.size());
    }
  }
}

// Counts deliveries; any thread may read the count.
class AtomicCountHandler : public EasyHandler {
 public:
  void HandleMessage(EasyMessage&) override { handled.fetch_add(1); }
  bool WaitHandled(int64_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handled.load() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::atomic<int64_t> handled{0};
};

// The idle watch for posts pays only where posts come close together. At a
// slow pace (the conversation posts once per 20 ms audio frame) the adaptive
// watch stops after its first few misses, where a fixed one watches before
// every wait; posted back to back again, the adaptive watch resumes and
// catches posts.
TEST(EasyLooperTest, AdaptiveSpinStopsAtASlowPaceAndResumesBackToBack) {
  struct Case {
    const char* name;
    bool adaptive;
  } cases[] = {{"adaptive", true}, {"fixed", false}};
  // The watch and the pace are scaled up from a few microseconds and 20 ms
  // alike, so that a loaded machine, which delays the poster by
  // milliseconds, still tells back to back from slow.
  constexpr int kSpinUs = 20000;
  constexpr auto kSlowPace = milliseconds(60);
  constexpr int kSlowPosts = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningThread rt;
    if (rt.looper->GetSpinWaitUs() == 0) GTEST_SKIP() << "the process may use one CPU only";
    rt.looper->SetSpinAdaptive(c.adaptive);
    rt.looper->SetSpinWaitUs(kSpinUs);
    auto handler = std::make_shared<AtomicCountHandler>();
    int64_t sent = 0;
    const EasyLooper::SpinStats before = rt.looper->GetSpinStats();
    for (int i = 0; i < kSlowPosts; ++i) {
      std::this_thread::sleep_for(kSlowPace);
      rt.looper->SendMessage(handler, EasyMessage(1));
      ASSERT_TRUE(handler->WaitHandled(++sent));
    }
    const EasyLooper::SpinStats slow = rt.looper->GetSpinStats();
    const uint64_t idles = slow.idles - before.idles;
    const uint64_t spins = slow.spins - before.spins;
    // Counted where they start: the one the first post ended began before.
    EXPECT_GE(idles, static_cast<uint64_t>(kSlowPosts - 1));
    if (c.adaptive) {
      // The history starts full: five misses take it below half.
      EXPECT_LE(spins, 10u) << "of " << idles << " idle periods";
    } else {
      EXPECT_GE(spins + 1, idles);
    }
    if (!c.adaptive) continue;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rt.looper->GetSpinStats().caught - slow.caught < 5 &&
           std::chrono::steady_clock::now() < until) {
      rt.looper->SendMessage(handler, EasyMessage(2));
      ASSERT_TRUE(handler->WaitHandled(++sent));
    }
    EXPECT_GE(rt.looper->GetSpinStats().caught - slow.caught, 5u) << "after " << sent << " posts";
  }
}

// The loop drains the wake descriptor after delivering what woke it; a
// Wake() made meanwhile, or before a poll that had messages due and so did
// not wait, still ends the next wait at once.
class WakingHandler : public RecordingHandler {
 public:
  explicit WakingHandler(EasyLooper* looper) : looper_(looper) {}
  void HandleMessage(EasyMessage& m) override {
    RecordingHandler::HandleMessage(m);
    if (m.what == 1) looper_->Wake();
  }

 private:
  EasyLooper* looper_;
};

TEST(EasyLooperTest, WakeDuringOrBeforeDeliveryEndsTheNextWait) {
  struct Case {
    const char* name;
    bool wake_before_poll;
    int what;  // 1: the handler wakes the looper
  } cases[] = {
      {"wake from the handler", false, 1},
      {"wake before a poll with a message due", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto looper = std::make_shared<EasyLooper>();
    auto handler = std::make_shared<WakingHandler>(looper.get());
    looper->SendMessage(handler, EasyMessage(c.what));
    if (c.wake_before_poll) looper->Wake();
    EXPECT_EQ(EasyLooper::kPollCallback, looper->PollOnce(-1));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EasyLooper::kPollWake, looper->PollOnce(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // That wake-up is taken: the wait after it runs its time-out.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(EasyLooper::kPollWake, looper->PollOnce(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(80));
  }
}

TEST(NThreadTest, KeepAliveReferenceOutlivesTheOwner) {
  std::weak_ptr<CountingThread> weak;
  {
    auto t = std::make_shared<CountingThread>(0);
    weak = t;
    t->SetHoldSelf(t);
    ASSERT_EQ(0, t->Run("keep_alive", 0));
  }
  // The owner is gone; the thread finishes and releases the last reference.
  for (int i = 0; i < 300 && !weak.expired(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

// With the idle loop's short watch for posts and without it (it blocks at
// once): nothing is lost and each poster's order is kept, also when posts
// arrive one by one with gaps that end the watch.
TEST(HandlerThreadTest, ManyPostersLoseNothing) {
  for (int spin_us : {0, 5, 1000}) {
    SCOPED_TRACE(spin_us);
    RunningThread rt;
    rt.looper->SetSpinWaitUs(spin_us);
    auto handler = std::make_shared<RecordingHandler>();
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          rt.looper->SendMessage(handler, WithPayload(t * kEach + i));
          if (t == 0 && i % 50 == 0) std::this_thread::sleep_for(milliseconds(1));
        }
      });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(handler->WaitHandled(kThreads * kEach, 10000));
    auto handled = handler->Handled();
    ASSERT_EQ(handled.size(), static_cast<size_t>(kThreads * kEach));
    // Per poster, posting order is kept.
    std::vector<int> last(kThreads, -1);
    for (int what : handled) {
      int t = what / kEach;
      EXPECT_GT(what, last[t]);
      last[t] = what;
    }
  }
}

}  // namespace
}  // namespace redezur
