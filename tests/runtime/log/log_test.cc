/*
 * Tests the process-wide logger from the call to its three sinks: the system log, the host's
 * callback and the log file. A message is cut into pieces for the system log, while the callback
 * and the file get it as one line. Level, callback and file outlive a test, so the LogTest fixture
 * resets them, and a callback is registered with the fixture as its user pointer so that teardown
 * can release it. The threaded tests join their writers and close the file before they count its
 * lines.
 */
#include "redezur/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/callback_guard.h"
#include "runtime/log/log_message.h"
#include "runtime/log/log_stamp.h"
#include "runtime/log/utf8_split.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using logsdk::Log;

// Walks from lead byte to lead byte and checks the structure. For E4 B8 AD, E4 >> 4 is 0xE, so the
// length is 3 and the next two bytes must have 10 as their top bits.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a character and gets
    // length 0, which also keeps the loop from standing still.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // Checking the length against the end first keeps the reads of s[i + k] inside the string.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A piece ends at the last whole character that fits in 1000 bytes. With three-byte characters
// that is 333 * 3 = 999, leaving 501 of 1500. In the mixed text it is 1 + 499 * 2 = 999, since one
// more character would make 1001, leaving 202 of 1201.
TEST(SplitUtf8TextTest, PiecesStayWithinTheLimitAndCutOnlyBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
    bool whole;  // pieces put back together give the text
  } cases[] = {
      {"ascii 2500", std::string(2500, 'a'), {1000, 1000, 500}, true},
      {"exactly the limit", std::string(1000, 'b'), {1000}, true},
      {"three-byte chars", Repeat("\xE4\xB8\xAD", 500), {999, 501}, true},
      {"four-byte chars", Repeat("\xF0\x9F\x98\x80", 300), {1000, 200}, true},
      {"mixed two-byte", "x" + Repeat("\xC3\xA9", 600), {999, 202}, true},
      {"short text kept whole even if malformed", "ab\xFF", {3}, true},
      {"bad lead byte ends the walk",
       std::string(1500, 'c') + "\xFF" + std::string(10, 'd'),
       {1000, 500},
       false},
      {"truncated last character is left out",
       std::string(1500, 'e') + "\xE4\xB8",
       {1000, 500},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    // The return value is the number of pieces.
    EXPECT_EQ(static_cast<int>(c.sizes.size()), SplitUtf8Text(c.text, 1000, &pieces));
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
      // A text within the limit is passed on unexamined, so "ab\xFF" comes back malformed and
      // can't be held to this check.
      if (c.text.size() > 1000) {
        EXPECT_TRUE(IsValidUtf8(p));
      }
    }
    EXPECT_EQ(c.sizes, sizes);
    if (c.whole) {
      EXPECT_EQ(c.text, joined);
    }
  }
}

// Resets the process-wide logger around each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::SetLevel(0); }
  // The callback captures the fixture, so it has to be released before lines_ and mutex_ are
  // destroyed. The release works by matching the user pointer, which is why the tests register
  // with this.
  void TearDown() override {
    Log::ReleaseEventTrackLog(this);
    Log::CloseFileLog();
    Log::SetLevel(0);
  }

  // Registers a callback that collects each line with its level, and leaves lines_ empty so that a
  // test can count from zero.
  void InstallCallback(int level) {
    Log::InitEventTrackLog(
        [this](int lvl, const char* line, void* user) {
          EXPECT_EQ(this, user);
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(lvl, line);
        },
        level, this);
    // Taken only after InitEventTrackLog returns: the attach line comes through the callback,
    // which locks mutex_ itself.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();  // the attach line itself
  }
  // Returns a copy made under the lock, so callers can walk it without holding mutex_.
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Guards lines_, which the callback fills on whichever thread logs.
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

TEST_F(LogTest, LongMessageReachesTheSystemLogInPiecesWithTheTagText) {
  testing::LogCapture capture;
  Log::i("ConvEngine", 51, "%s", std::string(2500, 'z').c_str());
  auto pieces = capture.Pieces();
  ASSERT_EQ(3u, pieces.size());
  EXPECT_EQ(1000u, pieces[0].text.size());
  EXPECT_EQ(1000u, pieces[1].text.size());
  EXPECT_EQ(500u, pieces[2].text.size());
  for (const auto& p : pieces) {
    EXPECT_EQ("Quenla::ConvEngine:51", p.tag);
    // 4 is Android's priority for info.
    EXPECT_EQ(4, p.priority);
  }
  capture.Clear();
  Log::e(nullptr, 9, "no tag");
  ASSERT_EQ(1u, capture.Pieces().size());
  // Without a tag the prefix stands alone: the line number 9 is left out too.
  EXPECT_EQ("Quenla::", capture.Pieces()[0].tag);
}

// The system log follows min_level and the callback follows its own level. The file takes a line
// that either of them takes: in the second case level 2 is below the minimum 3 but meets the
// callback's 2, so the file has it although the system log does not.
TEST_F(LogTest, LevelsRouteToEachSink) {
  testing::TempDir dir;
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
  struct Case {
    int min_level;
    int callback_level;  // -1: no callback
    int level;
    bool android, callback, file;
  } cases[] = {
      // clang-format off
      {0, -1, 0, true, false, true},
      {3, 2, 2, false, true, true},    // below the minimum, at the callback level
      {3, 2, 1, false, false, false},  // goes nowhere
      {3, 2, 4, true, true, true},
      {2, 4, 3, true, false, true},
      {4, -1, 3, false, false, false},
      // clang-format on
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Drops the previous case's callback, so that a case with -1 really runs without one.
    Log::ReleaseEventTrackLog(this);
    if (c.callback_level >= 0) InstallCallback(c.callback_level);
    Log::SetLevel(c.min_level);
    testing::LogCapture capture;
    // The file is shared by all the cases and keeps growing, so each case needs a marker of its
    // own to search for.
    const std::string marker = "route-case-" + std::to_string(n++);
    switch (c.level) {
      case 0: Log::v("T", 1, "%s", marker.c_str()); break;
      case 1: Log::d("T", 1, "%s", marker.c_str()); break;
      case 2: Log::i("T", 1, "%s", marker.c_str()); break;
      case 3: Log::w("T", 1, "%s", marker.c_str()); break;
      default: Log::e("T", 1, "%s", marker.c_str()); break;
    }
    EXPECT_EQ(c.android, capture.Contains(marker));
    bool in_callback = false;
    for (const auto& l : Lines()) in_callback |= l.second.find(marker) != std::string::npos;
    EXPECT_EQ(c.callback, in_callback);
    EXPECT_EQ(c.file, testing::ReadFile(dir.File("debug.log")).find(marker) != std::string::npos);
  }
}

// Both sinks get the same line, except that the callback's copy starts with "[] " and the file's
// ends with a newline.
TEST_F(LogTest, CallbackAndFileLineFormats) {
  testing::TempDir dir;
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
  InstallCallback(2);
  testing::LogCapture capture;
  Log::i("ConvEngine", 51, "hello %d", 42);
  auto lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(2, lines[0].first);
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(GetThreadId());
  // Date and time joined by an underscore, with six digits of fractional seconds.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{6})";
  EXPECT_TRUE(
      std::regex_match(lines[0].second, std::regex(R"(\[\] I )" + pid + " " + tid + " " + stamp +
                                                   R"( \[Quenla::ConvEngine:51\] hello 42)")))
      << lines[0].second;
  std::string file = testing::ReadFile(dir.File("debug.log"));
  EXPECT_TRUE(std::regex_search(file, std::regex("I " + pid + " " + tid + " " + stamp +
                                                 R"( \[Quenla::ConvEngine:51\] hello 42\n)")))
      << file;
}

// The host's callback gets a line before the file holds it, and the line is
// in the file when the call returns; a file the callback opens gets the
// line that called it.
TEST_F(LogTest, CallbackComesBeforeTheFile) {
  testing::TempDir dir;
  const std::string path = dir.File("debug.log");
  std::vector<std::pair<std::string, bool>> seen;  // marker, already in the file
  bool open_file = false;
  Log::InitEventTrackLog(
      [&](int, const char* line, void*) {
        const std::string text(line);
        const size_t at = text.find("order-");
        // Lines without a marker, such as the attach line, are not part of the order being
        // checked.
        if (at == std::string::npos) return;
        if (open_file) {
          EXPECT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
        }
        const std::string marker = text.substr(at);
        // Reads the file while the callback is still running, which is the moment when the line
        // must not be there yet.
        seen.emplace_back(marker, testing::ReadFile(path).find(marker) != std::string::npos);
      },
      0, this);
  testing::LogCapture quiet;
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
  for (int i = 0; i < 3; ++i) {
    Log::i("T", 2, "order-%d", i);
    EXPECT_NE(std::string::npos, testing::ReadFile(path).find("order-" + std::to_string(i)));
  }
  // InitFileLog changes nothing while a file is open, so the file is closed first to make the
  // callback's own call really open one.
  Log::CloseFileLog();
  open_file = true;
  Log::i("T", 3, "order-opened-by-the-callback");
  EXPECT_NE(std::string::npos, testing::ReadFile(path).find("] order-opened-by-the-callback\n"));
  // Three lines from the loop and the one that opened the file.
  ASSERT_EQ(4u, seen.size());
  for (const auto& s : seen) EXPECT_FALSE(s.second) << s.first << " was in the file first";
}

// A thread's last lines can come from a thread-specific value's destructor
// (a looper's teardown), after the thread's own thread-locals are gone: they
// arrive whole, long or not, whether the thread logged before or not. (Under
// the sanitizers a per-thread cache with a destructor shows here as a use
// after its end and as a leak at exit.)
TEST_F(LogTest, LinesWrittenAtThreadTeardownArriveWhole) {
  struct Teardown {
    bool logs_before;
    size_t size;
    char fill;
  };
  static const Teardown kCases[] = {
      {true, 6000, 'a'}, {false, 6000, 'b'}, {true, 20, 'c'}, {false, 20, 'd'}};
  pthread_key_t key;
  // The destructor runs while the thread exits and gets the Teardown that was stored as the key's
  // value.
  ASSERT_EQ(0, pthread_key_create(&key, [](void* value) {
              const Teardown* t = static_cast<const Teardown*>(value);
              Log::i("T", 4, "teardown %s", std::string(t->size, t->fill).c_str());
            }));
  InstallCallback(0);
  testing::LogCapture quiet;
  for (const Teardown& t : kCases) {
    std::thread([&t, key] {
      if (t.logs_before) Log::i("T", 3, "before %s", std::string(t.size, t.fill).c_str());
      // A key's destructor runs only for a non-null value, so storing &t is what triggers the
      // teardown line. The join that follows waits for the destructors as well, so the cases run
      // one after another and their lines arrive in the order of kCases.
      pthread_setspecific(key, &t);
    }).join();
  }
  // Only after the joins: once a key is deleted, its destructor is no longer called for exiting
  // threads.
  pthread_key_delete(key);
  std::vector<std::string> teardown;
  for (const auto& line : Lines()) {
    const size_t at = line.second.find("] teardown ");
    // 11 is the length of "] teardown ", so what remains is the fill alone. The long cases show
    // that the callback gets 6000 bytes in one line, not in pieces of 1000.
    if (at != std::string::npos) teardown.push_back(line.second.substr(at + 11));
  }
  ASSERT_EQ(teardown.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(teardown[i], std::string(kCases[i].size, kCases[i].fill)) << i;
  }
}

// A release takes effect only with the user pointer given at registration. Another pointer or null
// leaves the callback in place; null does not mean any callback.
TEST_F(LogTest, ReleaseWithAnotherUserPointerKeepsTheCallback) {
  InstallCallback(0);
  int other = 0;
  Log::ReleaseEventTrackLog(&other);
  Log::ReleaseEventTrackLog(nullptr);
  Log::e("T", 2, "still here");
  ASSERT_FALSE(Lines().empty());
  EXPECT_NE(std::string::npos, Lines().back().second.find("still here"));
  Log::ReleaseEventTrackLog(this);
  const size_t before = Lines().size();
  Log::e("T", 3, "gone");
  EXPECT_EQ(before, Lines().size());
}

// The callback both logs and throws. Its nested call must reach neither the callback nor the
// system log, and its exception must not leave Log::e.
TEST_F(LogTest, CallbackThatLogsOrThrowsDoesNotRecurseOrEscape) {
  std::atomic<int> calls{0};
  std::atomic<bool> in_callback_seen{false};
  Log::InitEventTrackLog(
      [&](int, const char*, void*) {
        ++calls;
        in_callback_seen = CallbackGuard::IsInCallback();
        Log::e("Host", 1, "logged from inside the callback");  // dropped
        throw std::runtime_error("host failure");
      },
      0, this);
  // Forgets the call made for the attach line, so that 1 below stands for "outer" alone.
  calls = 0;
  testing::LogCapture capture;
  EXPECT_NO_THROW(Log::e("T", 1, "outer"));
  EXPECT_EQ(1, calls.load());
  EXPECT_TRUE(in_callback_seen.load());
  EXPECT_FALSE(capture.Contains("logged from inside the callback"));
  // The mark is cleared even though the callback was left by an exception; a mark left behind
  // would make this thread look as if it were still inside.
  EXPECT_FALSE(CallbackGuard::IsInCallback());
}

// From 8 threads the callback is entered by one thread at a time, and it
// sees the lines in the order the file holds them.
TEST_F(LogTest, CallbackRunsOneAtATimeInTheFileOrder) {
  testing::TempDir dir;
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
  testing::LogCapture quiet;
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::vector<std::string> seen;
  Log::InitEventTrackLog(
      [&](int, const char* line, void*) {
        // Counts the threads inside the callback at this moment; most keeps the highest count,
        // which stays 1 if calls never overlap.
        const int now = ++active;
        if (now > most) most = now;
        seen.emplace_back(line);  // unguarded on purpose: calls never overlap
        // Gives other threads a chance to run in the middle of the call, so an overlap would be
        // likely to show.
        std::this_thread::yield();
        --active;
      },
      0, this);
  seen.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) Log::i("Mt", t, "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // After the release nothing appends to seen, so it can be read without a lock.
  Log::ReleaseEventTrackLog(this);
  Log::CloseFileLog();
  EXPECT_EQ(1, most.load());
  std::vector<std::string> file_lines;
  std::ifstream in(dir.File("debug.log"));
  for (std::string line; std::getline(in, line);) {
    // Adds the callback's "[] " prefix so that the two lists can be compared line by line.
    if (line.find("[Quenla::Mt:") != std::string::npos) file_lines.push_back("[] " + line);
  }
  std::vector<std::string> callback_lines;
  for (const auto& line : seen) {
    if (line.find("[Quenla::Mt:") != std::string::npos) callback_lines.push_back(line);
  }
  // 8 threads of 300 lines.
  ASSERT_EQ(2400u, file_lines.size());
  EXPECT_TRUE(callback_lines == file_lines) << "callback order differs from the file";
}

// A release from another thread returns only once the running call has
// ended, however long it takes: the host may free its user data then.
TEST_F(LogTest, ReleaseWaitsForTheRunningCall) {
  std::promise<void> entered;
  std::atomic<bool> running{false};
  Log::InitEventTrackLog(
      [&](int, const char* line, void*) {
        // Lets the attach line pass. Handling it as well would call set_value twice, and the
        // second call throws.
        if (std::string(line).find("slow-call") == std::string::npos) return;
        running = true;
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        running = false;
      },
      0, this);
  std::thread logger([] { Log::i("T", 1, "slow-call"); });
  // Makes sure the callback is running before the release starts; otherwise the release could win
  // the race and have nothing to wait for.
  entered.get_future().wait();
  Log::ReleaseEventTrackLog(this);
  // running turns false only after the long sleep, so a release that returned early would still
  // see true.
  EXPECT_FALSE(running.load()) << "released while the callback still ran";
  logger.join();
}

// Configuration calls made from inside the callback proceed on the lock the
// callback already runs under; releasing the callback from inside it does
// not wait for its own call.
TEST_F(LogTest, CallbackCanReconfigureAndReleaseItselfFromInside) {
  testing::TempDir dir;
  std::atomic<int> calls{0};
  Log::InitEventTrackLog(
      [&](int, const char* line, void*) {
        // Both messages below contain "first", so a callback that was still attached for the
        // second one would be counted too.
        if (std::string(line).find("first") == std::string::npos) return;
        ++calls;
        // Level 3 still lets Log::e through, so the second message reaches the file opened here.
        Log::SetLevel(3);
        EXPECT_EQ("debug.log", Log::GetFileName());
        EXPECT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
        Log::ReleaseEventTrackLog(this);
      },
      0, this);
  calls = 0;
  testing::LogCapture quiet;
  auto start = std::chrono::steady_clock::now();
  Log::e("T", 1, "first");
  // A release that waited for its own call would hang or run into a timeout; a prompt return shows
  // that it did not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  Log::e("T", 1, "second first");  // the callback is gone
  EXPECT_EQ(1, calls.load());
  EXPECT_NE(std::string::npos, testing::ReadFile(dir.File("debug.log")).find("second"));
}

// Guards nest: when g2 ends it puts back the state it found, so the thread still counts as inside
// until g1 ends. The mark belongs to one thread, so a thread started meanwhile is not inside.
TEST_F(LogTest, CallbackGuardMarksAndRestores) {
  EXPECT_FALSE(CallbackGuard::IsInCallback());
  int outer = 0;
  int inner = 0;
  {
    CallbackGuard g1(&outer);
    EXPECT_TRUE(CallbackGuard::IsInCallback());
    {
      CallbackGuard g2(&inner);
      EXPECT_TRUE(CallbackGuard::IsInCallback());
    }
    EXPECT_TRUE(CallbackGuard::IsInCallback());
    std::thread([] { EXPECT_FALSE(CallbackGuard::IsInCallback()); }).join();
  }
  EXPECT_FALSE(CallbackGuard::IsInCallback());
}

// A null directory or name and a zero file count or size give -1; a directory that does not exist
// gives -2.
TEST_F(LogTest, InitFileLogArguments) {
  testing::TempDir dir;
  EXPECT_EQ(-1, Log::InitFileLog(nullptr, "debug.log", 5, 50));
  EXPECT_EQ(-1, Log::InitFileLog(dir.path().c_str(), nullptr, 5, 50));
  EXPECT_EQ(-1, Log::InitFileLog(dir.path().c_str(), "debug.log", 0, 50));
  EXPECT_EQ(-1, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 0));
  EXPECT_EQ(-2, Log::InitFileLog((dir.path() + "/missing").c_str(), "debug.log", 5, 50));
  EXPECT_EQ(0, Log::InitFileLog(dir.path().c_str(), "first.log", 5, 50));
  // Already open: nothing changes.
  EXPECT_EQ(0, Log::InitFileLog(dir.path().c_str(), "second.log", 5, 50));
  EXPECT_EQ("first.log", Log::GetFileName());
  Log::i("T", 1, "into first");
  EXPECT_NE(std::string::npos, testing::ReadFile(dir.File("first.log")).find("into first"));
}

// Starts from files left by an earlier run. The content "old" plus a number records which file
// each one was, so a shift can be followed by reading them back.
class LogRotationTest : public LogTest {
 protected:
  void Prepare(const std::vector<int>& numbered, size_t current_size) {
    testing::WriteFile(dir_.File("debug.log"), std::string(current_size, 'c'));
    for (int k : numbered) {
      testing::WriteFile(dir_.File("debug.log." + std::to_string(k)), "old" + std::to_string(k));
    }
    testing::WriteFile(dir_.File("debug.log.x"), "not numbered");
    // Opened last, so that the logger finds the files already there: at most 5 numbered ones and a
    // limit of 1 MB. A failed ASSERT leaves Prepare only, not the calling test.
    ASSERT_EQ(0, Log::InitFileLog(dir_.path().c_str(), "debug.log", 5, 1));
  }
  std::string Read(const std::string& name) { return testing::ReadFile(dir_.File(name)); }
  bool Exists(const std::string& name) { return access(dir_.File(name).c_str(), F_OK) == 0; }
  // Destroyed after TearDown has run, so the log file is closed before its directory object goes
  // away.
  testing::TempDir dir_;
};

TEST_F(LogRotationTest, BelowTheLimitTheFileIsOnlyReopened) {
  Prepare({1}, 100);
  ASSERT_EQ(0, Log::RotateFile());
  Log::i("T", 1, "after");
  // The old bytes are still at the front, so reopening appends and does not truncate.
  EXPECT_EQ(std::string(100, 'c'), Read("debug.log").substr(0, 100));
  EXPECT_NE(std::string::npos, Read("debug.log").find("after"));
  EXPECT_EQ("old1", Read("debug.log.1"));
  EXPECT_FALSE(Exists("debug.log.2"));
}

// 1048576 bytes is exactly 1 MB, so reaching the limit is enough to shift. The current file
// becomes .1, old1 moves to .2 and so on up to old4 in .5, and an empty debug.log takes over.
TEST_F(LogRotationTest, AtTheLimitNumberedFilesShiftAndOneIsNewest) {
  Prepare({1, 2, 3, 4}, 1048576);
  ASSERT_EQ(0, Log::RotateFile());
  EXPECT_EQ(1048576u, Read("debug.log.1").size());
  for (int k = 2; k <= 5; ++k)
    EXPECT_EQ("old" + std::to_string(k - 1), Read("debug.log." + std::to_string(k)));
  EXPECT_TRUE(Read("debug.log").empty());
  EXPECT_EQ("not numbered", Read("debug.log.x"));
}

// All five numbers are taken, so old5 has to go before old4 can move into .5; no sixth file may
// appear.
TEST_F(LogRotationTest, WithAllNumberedFilesTheOldestIsRemovedFirst) {
  Prepare({1, 2, 3, 4, 5}, 1048576 + 10);
  ASSERT_EQ(0, Log::RotateFile());
  EXPECT_EQ(1048586u, Read("debug.log.1").size());
  for (int k = 2; k <= 5; ++k)
    EXPECT_EQ("old" + std::to_string(k - 1), Read("debug.log." + std::to_string(k)));
  EXPECT_FALSE(Exists("debug.log.6"));
}

// "Warning" goes out with the info priority and letter but keeps the prefix of category, file and
// line that "Error" has. An unknown level name is treated like "Information".
TEST_F(LogTest, EngineMessageLevelsAndPrefix) {
  struct Case {
    const char* level_name;
    int priority;
    char letter;
    bool prefixed;
  } cases[] = {
      {"Error", 6, 'E', true},  {"Warning", 4, 'I', true},  {"Information", 4, 'I', false},
      {"Debug", 3, 'D', false}, {"Verbose", 2, 'V', false}, {"Other", 4, 'I', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level_name);
    // Installed anew for each case, which also empties lines_, so exactly one line is expected
    // below.
    InstallCallback(0);
    testing::LogCapture capture;
    { LogMessage(c.level_name, "Decode", "decoder.cc", 77).stream() << "text " << 5; }
    auto pieces = capture.Pieces();
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(c.priority, pieces[0].priority);
    EXPECT_EQ(0u, pieces[0].tag.find("Quenla::Odra::LogMessage:"));
    EXPECT_EQ(c.prefixed ? "Decode decoder.cc 77 text 5" : "text 5", pieces[0].text);
    ASSERT_EQ(1u, Lines().size());
    // The callback line starts with "[] ", so index 3 holds the level letter.
    EXPECT_EQ(c.letter, Lines()[0].second[3]);
    Log::ReleaseEventTrackLog(this);
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleaveInTheFile) {
  testing::TempDir dir;
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
  testing::LogCapture quiet;  // keeps stderr quiet
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Log::i("Mt", t, "thread %d line %d %s", t, i, std::string(100, 'q').c_str());
    });
  }
  for (auto& th : threads) th.join();
  Log::CloseFileLog();
  std::ifstream in(dir.File("debug.log"));
  std::string line;
  int count = 0;
  // The whole line has to match, down to exactly 100 q's, so a line cut short or mixed with
  // another one fails.
  const std::regex shape(R"(I \d+ \d+ \S+ \[Quenla::Mt:\d\] thread \d line \d+ q{100})");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(1600, count);
}

// Lines from several threads go out in shared writes; each call still
// returns only once its own line is in the file, and each thread's lines
// keep their order.
TEST_F(LogTest, EachCallReturnsWithItsLineInTheFileInOrder) {
  testing::TempDir dir;
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 5, 50));
  testing::LogCapture quiet;
  const std::string path = dir.File("debug.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 60;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The closing bracket keeps <1:5> from being found inside <1:50>.
        const std::string mark = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
        Log::i("Gc", t, "%s", mark.c_str());
        // Read by the same thread right after its call returned, with no pause in which a late
        // write could catch up.
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The newline is part of the search, so a line written only in part counts as missing.
        if (text.find(mark + "\n") == std::string::npos) ++missing;
      }
    });
  }
  for (auto& th : threads) th.join();
  Log::CloseFileLog();
  EXPECT_EQ(0, missing.load());

  std::ifstream in(path);
  std::string line;
  // The index expected next from each thread; a lost, repeated or swapped line breaks the
  // sequence.
  std::vector<int> next(kThreads, 0);
  const std::regex shape(R"(I \d+ \d+ \S+ \[Quenla::Gc:(\d)\] <(\d):(\d+)>)");
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[2]);
    EXPECT_EQ(next[t], std::stoi(m[3])) << line;
    // Goes on from the index just read, so one gap is reported once and not for each later line.
    next[t] = std::stoi(m[3]) + 1;
    ++count;
  }
  EXPECT_EQ(kThreads * kLines, count);
}

// Rotation closes and reopens the file while other threads are writing it:
// each rotation waits for the batch in flight, and no line is lost or torn.
TEST_F(LogTest, RotationWhileThreadsLogLosesNoLine) {
  testing::TempDir dir;
  // Up to 9 numbered files leave ample room, so no line disappears because its file was the
  // oldest.
  ASSERT_EQ(0, Log::InitFileLog(dir.path().c_str(), "debug.log", 9, 1));
  testing::LogCapture quiet;
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;  // about 2 MB in all: two rotations by size
  std::atomic<bool> done{false};
  std::atomic<int> rotations{0};
  std::thread rotator([&] {
    // Rotates without pause as long as the writers run. Below 1 MB a rotation only reopens the
    // file, so reopening is exercised far more often than shifting.
    while (!done) {
      EXPECT_EQ(0, Log::RotateFile());
      ++rotations;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        Log::i("Rt", t, "<%d:%d> %s", t, i, std::string(120, 'r').c_str());
    });
  }
  for (auto& th : threads) th.join();
  // Set only after the writers are joined, so rotation covers their whole run.
  done = true;
  rotator.join();
  // A rotator starved on a loaded machine may have run only while the file
  // was still small: one more rotation now shifts it by size for certain.
  EXPECT_EQ(0, Log::RotateFile());
  Log::CloseFileLog();
  EXPECT_GT(rotations.load(), 0);

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  const std::regex shape(R"(I \d+ \d+ \S+ \[Quenla::Rt:\d\] <(\d):(\d+)> r{120})");
  int count = 0;
  int files = 0;
  // From the highest number, the oldest file, down to 0, which stands for debug.log itself.
  for (int n = 9; n >= 0; --n) {
    std::ifstream in(n == 0 ? dir.File("debug.log") : dir.File("debug.log." + std::to_string(n)));
    // Numbers that no shift has reached have no file.
    if (!in) continue;
    ++files;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      const int t = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      // No pair may come twice; together with the count of 8 * 1500 = 12000 this means that each
      // line was found exactly once.
      EXPECT_FALSE(seen[t][i]) << line;
      seen[t][i] = true;
      ++count;
    }
  }
  EXPECT_EQ(kThreads * kLines, count);
  EXPECT_GE(files, 2) << "the file reached the size limit and was shifted";
}

}  // namespace
}  // namespace redezur
