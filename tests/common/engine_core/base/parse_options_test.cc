/*
 * Checks how option text of the form --x=y reaches registered variables, and what status, log text
 * and usage listing come back when it does not. A parser is given the addresses of a set of plain
 * fields, then reads lines from a string, a stream or a named file, and the tests compare the
 * fields and the captured log afterwards. Registration has to come before reading, since a line
 * for an unknown name changes nothing. Lines take effect one by one in order, so a failure midway
 * leaves the earlier values in place. The later tests cover bounds on file and line size,
 * exceptions, repeated registration and the exact usage text.
 */
#include "common/engine_core/base/parse_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/engine_core/base/engine_status_code.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using redezur::testing::TempDir;

// One component's options, as the engine's components register them.
struct Targets {
  // The defaults differ from field to field and from most values the cases set, so a line that
  // reaches the wrong field shows up in Describe.
  bool b = false;
  int32_t n = 5;
  uint32_t u = 6;
  float f = 0.1f;
  double d = 1e-10;
  std::string s = "init";
  int32_t frame_length = 10;

  // The parser writes through these addresses on later reads, so the object has to stay in place
  // for as long as the parser is used. The last name has mixed case, a scope and an underscore to
  // exercise name matching.
  void Register(ParseOptions* po) {
    po->RegisterBool("b", &b, "a flag");
    po->RegisterInt32("n", &n, "a count");
    po->RegisterUint32("u", &u, "an unsigned count");
    po->RegisterFloat("f", &f, "a float");
    po->RegisterDouble("d", &d, "a double");
    po->RegisterString("s", &s, "a text");
    po->RegisterInt32("Comp::frame_length", &frame_length, "frame length in ms");
  }
  // Puts all fields in one string, so a single comparison also catches a field that should not
  // have moved. The stream prints bools as 0 or 1 and floats with six significant digits, so 0.1f
  // appears as 0.1. The brackets around s make blanks at its ends visible.
  std::string Describe() const {
    std::ostringstream os;
    os << "b=" << b << " n=" << n << " u=" << u << " f=" << f << " d=" << d << " s=[" << s
       << "] fl=" << frame_length;
    return os.str();
  }
};

// Each line alone, read as a string, against fresh targets: what it sets
// (the described targets), what it logs and whether the usage listing
// comes first.
TEST(ParseOptionsTest, OptionLines) {
  const std::string unchanged = Targets().Describe();
  struct Case {
    std::string text;
    std::string expect;  // Describe() afterwards; "" for unchanged
    std::string log;     // "" for no log line at all
    bool usage;
  };
  // Integers follow the C prefixes: 010 gives 8 and 0x10 gives 16. Trailing junk is dropped, so
  // 12abc gives 12, while text with no digits stores 0 and logs. 4294967297 is 2^32 + 1 and keeps
  // its low 32 bits, 1; -1 read as unsigned wraps to 4294967295. A # cuts the rest of the line,
  // and blanks are trimmed at both ends but kept inside a value. A blank before the equals sign
  // belongs to the name, so "--s =x" matches no option and passes silently.
  const Case cases[] = {
      {"--b", "b=1 n=5 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--b=", "b=1 n=5 u=6 f=0.1 d=1e-10 s=[init] fl=10", "Invalid option --b=", false},
      {"--b=FALSE", "", "", false},
      {"--b=T", "b=1 n=5 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--b=no", "", "Invalid format for boolean argument [expected true or false]: no", true},
      {"--B=True", "b=1 n=5 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--n=010", "b=0 n=8 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--n=0x10", "b=0 n=16 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--n=12abc", "b=0 n=12 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--n=abc", "b=0 n=0 u=6 f=0.1 d=1e-10 s=[init] fl=10", "Invalid integer option  \"abc\"",
       true},
      {"--n=4294967297", "b=0 n=1 u=6 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--u=-1", "b=0 n=5 u=4294967295 f=0.1 d=1e-10 s=[init] fl=10", "", false},
      {"--u=x", "b=0 n=5 u=0 f=0.1 d=1e-10 s=[init] fl=10", "Invalid integer option  \"x\"", true},
      {"--f=0x1p-2", "b=0 n=5 u=6 f=0.25 d=1e-10 s=[init] fl=10", "", false},
      {"--f=inf", "b=0 n=5 u=6 f=inf d=1e-10 s=[init] fl=10", "", false},
      {"--d=2.5e300", "b=0 n=5 u=6 f=0.1 d=2.5e+300 s=[init] fl=10", "", false},
      {"--d=?", "b=0 n=5 u=6 f=0.1 d=0 s=[init] fl=10", "Invalid floating-point option  \"?\"",
       true},
      {"--s=a#b", "b=0 n=5 u=6 f=0.1 d=1e-10 s=[a] fl=10", "", false},
      {"  \t--s= a=b c \t", "b=0 n=5 u=6 f=0.1 d=1e-10 s=[a=b c] fl=10", "", false},
      {"--s =x", "", "", false},
      {"--s=", "b=0 n=5 u=6 f=0.1 d=1e-10 s=[] fl=10", "", false},
      {"--s", "b=0 n=5 u=6 f=0.1 d=1e-10 s=[] fl=10", "Invalid option --s", false},
      {"--Comp::Frame_Length=25", "b=0 n=5 u=6 f=0.1 d=1e-10 s=[init] fl=25", "", false},
      {"--comp::frame-length=30 # ms", "b=0 n=5 u=6 f=0.1 d=1e-10 s=[init] fl=30", "", false},
      {"--never-registered=1", "", "", false},
      {"# --n=3", "", "", false},
      {"--=3", "", "Invalid option (no key): --=3", true},
  };
  for (const Case& c : cases) {
    Targets t;
    ParseOptions po("usage: test");
    t.Register(&po);
    // Capturing starts after registration, so only what reading logs is counted.
    LogCapture capture;
    ::testing::internal::CaptureStderr();
    // Even rows with a bad value return kStatusOk; the complaint is found only in the log.
    EXPECT_EQ(kStatusOk, po.ReadConfigString(c.text)) << c.text;
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << c.text;
    EXPECT_EQ(c.expect.empty() ? unchanged : c.expect, t.Describe()) << c.text;
    if (c.log.empty()) {
      EXPECT_TRUE(capture.Pieces().empty()) << c.text << ": " << capture.Text();
    } else {
      EXPECT_TRUE(capture.Contains(c.log)) << c.text << ": " << capture.Text();
    }
    // Compared in both directions: a row without usage also fails if the listing turns up.
    EXPECT_EQ(c.usage, capture.Contains("usage: test")) << c.text << ": " << capture.Text();
  }
}

TEST(ParseOptionsTest, RejectedLineStopsReadingAndEarlierLinesStay) {
  // The third line lacks the dashes and is rejected. The comment counts towards the line number,
  // --n=1 has already been applied, and the fourth line is not reached, so s keeps "init".
  const std::string text = "# comment\n--n=1\nn=2\n--s=late\n";
  {
    Targets t;
    ParseOptions po("u");
    t.Register(&po);
    LogCapture capture;
    EXPECT_EQ(kStatusCheckFailed, po.ReadConfigString(text));
    EXPECT_EQ(1, t.n);
    EXPECT_EQ("init", t.s);
    EXPECT_TRUE(capture.Contains(
        "Reading config : line 3 does not look like a line from a Kaldi command-line program's "
        "config file: should be of the form --x=y.  Note: config files intended to be sourced by "
        "shell scripts lack the '--'."))
        << capture.Text();
  }
  {
    Targets t;
    ParseOptions po("u");
    t.Register(&po);
    LogCapture capture;
    std::istringstream is(text);
    EXPECT_EQ(kStatusCheckFailed, po.ReadConfigStream(is));
    EXPECT_EQ(1, t.n);
    // The stream reader's warning has nothing in front of ": line".
    bool found = false;
    // rfind with position 0 matches only at the start of a piece, so a message with a prefix
    // before the colon would not count.
    for (const auto& piece : capture.Pieces()) {
      found = found || piece.text.rfind(": line 3 does not look like", 0) == 0;
    }
    EXPECT_TRUE(found) << capture.Text();
  }
  {
    TempDir dir;
    redezur::testing::WriteFile(dir.File("opts.cfg"), text);
    Targets t;
    ParseOptions po("u");
    t.Register(&po);
    LogCapture capture;
    // The same text that gives kStatusCheckFailed through the stream reader gives
    // kStatusReadFailed here, with a second message from the file reader after the line's own.
    EXPECT_EQ(kStatusReadFailed, po.ReadConfigFile(dir.File("opts.cfg")));
    EXPECT_EQ(1, t.n);
    EXPECT_TRUE(capture.Contains(": line 3 does not look like")) << capture.Text();
    EXPECT_TRUE(capture.Contains("read config file stream failed")) << capture.Text();
  }
}

TEST(ParseOptionsTest, FilesAndStreams) {
  TempDir dir;
  Targets t;
  ParseOptions po("u");
  t.Register(&po);
  // Carriage-return line ends, a last line without a line feed, later lines win.
  redezur::testing::WriteFile(dir.File("crlf.cfg"), "--n=3\r\n\r\n--s=x y\r\n--n=4");
  // The second line holds just a carriage return and counts as blank. n goes from 3 to 4, and s
  // must come out without the carriage return that ended its line.
  EXPECT_EQ(kStatusOk, po.ReadConfigFile(dir.File("crlf.cfg")));
  EXPECT_EQ(4, t.n);
  EXPECT_EQ("x y", t.s);

  // A named file that cannot be opened (absent, or a link to nothing) is
  // no error: 0, every option as it was, and a warning naming the file. No
  // name is no file.
  LogCapture capture;
  // The link itself exists while its target does not, so this differs from an absent name but must
  // end the same way.
  ASSERT_EQ(0, symlink(dir.File("nowhere").c_str(), dir.File("dangling.cfg").c_str()));
  for (const std::string& path : {dir.File("absent.cfg"), dir.File("dangling.cfg")}) {
    // Cleared on each pass, so the warning found belongs to the current path.
    capture.Clear();
    EXPECT_EQ(kStatusOk, po.ReadConfigFile(path)) << path;
    EXPECT_TRUE(capture.Contains("unable to open config file: " + path)) << capture.Text();
    EXPECT_EQ(4, t.n);
    EXPECT_EQ("x y", t.s);
  }
  EXPECT_EQ(kStatusOk, po.ReadConfigFile(""));
  EXPECT_EQ(4, t.n);

  // A stream already failed is not read.
  std::istringstream failed("--n=9\n");
  // The text itself is valid; the fail bit alone must stop the read, which n staying at 4 shows.
  failed.setstate(std::ios::failbit);
  capture.Clear();
  EXPECT_EQ(kStatusReadFailed, po.ReadConfigStream(failed));
  EXPECT_EQ(4, t.n);
  EXPECT_TRUE(capture.Contains("Input config stream is broken"));

  // A line without a key is skipped; the lines after it still apply.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kStatusOk, po.ReadConfigString("--=3\n--n=6\n"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(6, t.n);

  // Only the text before a NUL is read.
  EXPECT_EQ(kStatusOk, po.ReadConfigString(std::string("--n=7\n\0--n=8\n", 14)));
  // The 14 bytes are two lines of 6, the NUL between them and the literal's own terminator. A
  // reader that went past the first NUL would leave 8 here.
  EXPECT_EQ(7, t.n);
}

// Option files come from the workspace: a FIFO, a device, a directory or
// a file far larger than any option file is refused at once, without being
// waited on or read whole, and so is a line longer than any option line.
TEST(ParseOptionsTest, HostileFilesAreRefusedWithoutWaitingOrReadingThemWhole) {
  const std::string fill_line = "# " + std::string(98, 'x') + "\n";  // 101 bytes
  // Returns exactly the requested number of bytes, all in comment lines. The loop stops while 1 to
  // 101 bytes are still missing, and a last line of # signs and a line feed fills them. For 205
  // bytes, two fill lines make 202 and the rest is "##" plus the line feed. The request must be at
  // least 1, or the unsigned subtraction wraps.
  auto lines_of = [&fill_line](size_t bytes) {
    std::string text;
    while (text.size() + fill_line.size() < bytes) text += fill_line;
    return text + std::string(bytes - text.size() - 1, '#') + "\n";
  };
  struct Case {
    const char* name;
    // Makes the option file under the folder; returns its path.
    std::function<std::string(const TempDir&)> make;
    int32_t status;
    const char* log;  // with the file's path in front, or null
    int32_t n;        // the target after reading
  };
  const Case cases[] = {
      {"Fifo",
       [](const TempDir& d) {
         // Opening a FIFO for reading normally blocks until a writer appears, and this one has no
         // writer.
         EXPECT_EQ(0, mkfifo(d.File("fifo.cfg").c_str(), 0600));
         return d.File("fifo.cfg");
       },
       kStatusCheckFailed, " is not a regular file", 5},
      {"LinkToDevZero",
       [](const TempDir& d) {
         // The device yields zero bytes without end and without a line feed, so reading a line
         // from it would not finish.
         EXPECT_EQ(0, symlink("/dev/zero", d.File("zero.cfg").c_str()));
         return d.File("zero.cfg");
       },
       kStatusCheckFailed, " is not a regular file", 5},
      {"Directory", [](const TempDir& d) { return d.path(); }, kStatusCheckFailed,
       " is not a regular file", 5},
      {"LargerThanTheBound",
       [&](const TempDir& d) {
         // The first line is 6 bytes and the filler is the bound minus 5, so the file is one byte
         // too large. The setting comes first, and n staying at 5 shows that the size is refused
         // before any line is applied.
         redezur::testing::WriteFile(d.File("big.cfg"),
                                     "--n=1\n" + lines_of(ParseOptions::kMaxFileBytes - 5));
         return d.File("big.cfg");
       },
       kStatusCheckFailed, " is larger than 1048576 bytes", 5},
      {"AtTheBound",
       [&](const TempDir& d) {
         // The filler is the bound minus 6 and the setting takes 6 bytes, so the size is exactly
         // the bound. With the setting last, n becomes 1 only if the whole file is read.
         redezur::testing::WriteFile(d.File("full.cfg"),
                                     lines_of(ParseOptions::kMaxFileBytes - 6) + "--n=1\n");
         return d.File("full.cfg");
       },
       kStatusOk, nullptr, 1},
      {"LineLongerThanTheBound",
       [](const TempDir& d) {
         // With the 4 bytes of "--s=" the line is 65540 bytes, 4 over the bound. The line before
         // it still applies and the one after it does not, so n ends at 1.
         redezur::testing::WriteFile(
             d.File("long.cfg"),
             "--n=1\n--s=" + std::string(ParseOptions::kMaxLineBytes, 'v') + "\n--n=2\n");
         return d.File("long.cfg");
       },
       kStatusReadFailed, nullptr, 1},
      {"LineAtTheBound",
       [](const TempDir& d) {
         // Here 4 plus 65532 bytes make exactly 65536, which is still accepted, so reading goes on
         // to set n to 2.
         redezur::testing::WriteFile(
             d.File("wide.cfg"),
             "--s=" + std::string(ParseOptions::kMaxLineBytes - 4, 'v') + "\n--n=2\n");
         return d.File("wide.cfg");
       },
       kStatusOk, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.make(dir);
    Targets t;
    ParseOptions po("u");
    t.Register(&po);
    LogCapture capture;
    // The read runs on its own thread so that a hang becomes a test failure. The launch policy is
    // needed: a deferred task would start only at get(), and wait_for would never report it ready.
    // The lambda holds references, so path and po must outlive the task.
    std::future<int32_t> read =
        std::async(std::launch::async, [&po, &path] { return po.ReadConfigFile(path); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after 60 s";
      // A reader held at the FIFO's open comes free once a writer comes and goes.
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    // get() waits for the reader to finish, which is why a stuck one has to be released first.
    EXPECT_EQ(c.status, read.get());
    EXPECT_EQ(c.n, t.n);
    if (c.log != nullptr) {
      EXPECT_TRUE(capture.Contains(path + c.log)) << capture.Text();
    }
  }
  // The string and stream readers bound their lines too.
  const std::string long_line = "--s=" + std::string(ParseOptions::kMaxLineBytes, 'v') + "\n";
  Targets t;
  ParseOptions po("u");
  t.Register(&po);
  LogCapture capture;
  EXPECT_EQ(kStatusCheckFailed, po.ReadConfigString("--n=1\n" + long_line));
  EXPECT_TRUE(capture.Contains("Reading config : line 2 is longer than 65536 bytes"))
      << capture.Text();
  // The comment counts as a line but sets nothing. Reading stops at the long third line, so n
  // keeps the 3 from the first line and the final --n=4 is not applied.
  std::istringstream is("--n=3\n# c\n" + long_line + "--n=4\n");
  EXPECT_EQ(kStatusCheckFailed, po.ReadConfigStream(is));
  EXPECT_EQ(3, t.n);
  EXPECT_EQ("init", t.s);
}

TEST(ParseOptionsTest, DashesAloneThrowAndTheFileReaderCatches) {
  Targets t;
  ParseOptions po("u");
  t.Register(&po);
  // The exception leaves the string reader, yet the line before it has already been stored.
  EXPECT_THROW(po.ReadConfigString("--n=2\n--\n"), std::runtime_error);
  EXPECT_EQ(2, t.n);
  std::istringstream is("--");
  // The same holds for a stream whose only line has no line feed.
  EXPECT_THROW(po.ReadConfigStream(is), std::runtime_error);

  TempDir dir;
  redezur::testing::WriteFile(dir.File("dashes.cfg"), "--n=3\n--\n--n=4\n");
  LogCapture capture;
  ::testing::internal::CaptureStderr();
  // The file reader turns the exception into a status and logs it, so its callers see no throw. As
  // with other failures, the line before the dashes stays and the one after is not applied.
  EXPECT_EQ(kStatusCheckFailed, po.ReadConfigFile(dir.File("dashes.cfg")));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(3, t.n);
  EXPECT_TRUE(capture.Contains("Caught:  Type: ")) << capture.Text();
  EXPECT_TRUE(capture.Contains("read config file " + dir.File("dashes.cfg") +
                               " failed and throw exception"))
      << capture.Text();
}

TEST(ParseOptionsTest, Registration) {
  ParseOptions po("u");
  bool* null_bool = nullptr;
  int32_t i = 0;
  // A null target or an empty name is refused when registering, before any text is read.
  EXPECT_THROW(po.RegisterBool("x", null_bool, ""), std::runtime_error);
  EXPECT_THROW(po.RegisterInt32("", &i, ""), std::runtime_error);

  // Registered again under an equal name: a warning, and the newer target
  // wins, also when the type differs.
  int32_t first = 1;
  int32_t second = 2;
  std::string third = "t";
  LogCapture capture;
  // Dashes and underscores are equal in option names, so both calls use one key. The later value 9
  // goes to second, and first keeps 1.
  po.RegisterInt32("a-b", &first, "");
  po.RegisterInt32("a_b", &second, "");
  EXPECT_TRUE(capture.Contains("Registering option twice, ignoring second time: a_b"));
  EXPECT_EQ(kStatusOk, po.ReadConfigString("--a-b=9"));
  EXPECT_EQ(1, first);
  EXPECT_EQ(9, second);
  // Letter case is ignored as well, so this is again the same key, now with a string target. The
  // integer behind it is no longer written and keeps 9.
  po.RegisterString("A-B", &third, "");
  EXPECT_EQ(kStatusOk, po.ReadConfigString("--a-b=text"));
  EXPECT_EQ(9, second);
  EXPECT_EQ("text", third);

  // Reading twice: the second pass sets what was registered in between.
  int32_t late = 0;
  const std::string text = "--a-b=x\n--late=5\n";
  // On this pass late is not registered yet, so its line is skipped without an error.
  EXPECT_EQ(kStatusOk, po.ReadConfigString(text));
  po.RegisterInt32("late", &late, "");
  // Registering does not replay text read earlier; the value arrives only with the next read.
  EXPECT_EQ(0, late);
  EXPECT_EQ(kStatusOk, po.ReadConfigString(text));
  EXPECT_EQ(5, late);
  EXPECT_EQ("comp::frame-length", ParseOptions::NormalizeOptionName("Comp::Frame_Length"));
}

TEST(ParseOptionsTest, UsageListing) {
  Targets t;
  // Changed before registration, so the listing must show q as the default and not the initial
  // text.
  t.s = "q";
  ParseOptions po("Usage: kws [options]");
  t.Register(&po);
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  po.PrintOptionUsage();
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  // Options are listed by name without regard to case, not in the order of registration, which is
  // why Comp::frame_length stands between b and d in its registered spelling. String defaults are
  // quoted, and the standard options follow in a block of their own. The command line is empty
  // because none was parsed.
  const std::string expect =
      "\nUsage: kws [options]\n"
      "Options:\n"
      "  --b                         : a flag (bool, default = false)\n"
      "  --Comp::frame_length        : frame length in ms (int, default = 10)\n"
      "  --d                         : a double (double, default = 1e-10)\n"
      "  --f                         : a float (float, default = 0.1)\n"
      "  --n                         : a count (int, default = 5)\n"
      "  --s                         : a text (string, default = \"q\")\n"
      "  --u                         : an unsigned count (uint, default = 6)\n"
      "\n"
      "Standard options:\n"
      "  --config                    : Configuration file with options (string, default = \"\")\n"
      "  --help                      : Print out usage message (bool, default = false)\n"
      "  --print-args                : Print the command line arguments (to stderr) (bool, "
      "default = true)\n"
      "  --verbose                   : Verbose level (higher->more logging) (int, default = 0)\n"
      "\n"
      "Command line was: \n";
  std::string listed;
  // The listing may reach the log in several pieces; joining them makes the comparison independent
  // of where it was split.
  for (const auto& piece : log.Pieces()) listed += piece.text;
  EXPECT_EQ(expect, listed);
}

}  // namespace
}  // namespace deradudo
