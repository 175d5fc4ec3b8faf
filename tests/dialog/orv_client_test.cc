/*
 * Checks that OrvClient, used as a const factory, turns a mode number and a parameter file into
 * generators, parameter objects and whole requests. FileCases holds the file texts with the values
 * they must give, and one test reads each of them in modes 1, 2 and 3. RequestFactories puts the
 * three request makers behind one signature, so the later tests run the same steps for each and
 * use IsParamOfMode to see that the parameters inside have the right type. Files are written to a
 * temporary directory before the client reads them.
 */
#include "dialog/orv_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog/mode1_duplex/duplex_request_param.h"
#include "dialog/mode2_voicechat/duplex_request_generator_v2.h"
#include "dialog/mode2_voicechat/duplex_request_param_v2.h"
#include "dialog/mode3_kestrum/kestrum_request_generator.h"
#include "dialog/mode3_kestrum/kestrum_request_param.h"
#include "dialog/orv_callback.h"
#include "dialog/orv_request.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

// An unknown mode is no error here: 0, -1 and 4 fall back to the V2 generator, as do 1 and 2. The
// parameter factory differs, since it throws for those three unknown modes.
TEST(OrvClientTest, GeneratorFactoryMakesTheTaskProtocolGeneratorForModeThreeOnly) {
  const OrvClient client;
  const struct {
    int mode;
    bool kestrum;
  } kCases[] = {{3, true}, {0, false}, {1, false}, {2, false}, {-1, false}, {4, false}};
  for (const auto& c : kCases) {
    std::unique_ptr<OrvRequestGenerator> generator = client.createRequestGenerator(c.mode);
    ASSERT_NE(generator, nullptr) << c.mode;
    EXPECT_EQ(dynamic_cast<KestrumRequestGenerator*>(generator.get()) != nullptr, c.kestrum)
        << c.mode;
    EXPECT_EQ(dynamic_cast<DuplexRequestGeneratorV2*>(generator.get()) != nullptr, !c.kestrum)
        << c.mode;
  }
  // Each call makes a new one.
  EXPECT_NE(client.createRequestGenerator(2), client.createRequestGenerator(2));
}

struct FileCase {
  // Also becomes the file name, as label plus ".conf", so it must hold no character a path cannot
  // take.
  const char* label;
  // A std::string and not a C string, because one row carries a NUL byte inside its text.
  std::string content;
  // Stored values after reading, by key (the parameters' own reading).
  std::vector<std::pair<std::string, std::string>> values;
  // Lines whose key the parameters do not know end among the custom ones.
  std::vector<std::pair<std::string, std::string>> custom;
};

std::vector<FileCase> FileCases() {
  return {
      {"only_the_first_colon_splits",
       "Url:wss://host.example:443/ws?x=a:b\n",
       {{"Url", "wss://host.example:443/ws?x=a:b"}},
       {}},
      {"blank_and_comment_lines_skipped",
       "\n\n#AppId:commented\nAppId:a1\n\n#\n",
       {{"AppId", "a1"}},
       {}},
      {"no_colon_is_an_empty_value", "DialogId:d0\nDialogId\n", {{"DialogId", ""}}, {}},
      {"colon_at_the_end_is_an_empty_value", "AppId:x\nAppId:\n", {{"AppId", ""}}, {}},
      {"later_duplicates_win",
       "AppId:first\nDialogId:d\nAppId:second\n",
       {{"AppId", "second"}, {"DialogId", "d"}},
       {}},
      {"nothing_trimmed",
       " AppId:spaced\nDialogId: d \n",
       {{"AppId", ""}, {"DialogId", " d "}},
       {{" AppId", "spaced"}}},
      {"carriage_returns_stay",
       "AppId:v\r\nDialogId:w\r\n",
       {{"AppId", "v\r"}, {"DialogId", "w\r"}},
       {}},
      {"last_line_without_newline",
       "AppId:a\nDialogId:last",
       {{"AppId", "a"}, {"DialogId", "last"}},
       {}},
      {"hash_only_first",
       "AppId:#not-a-comment\n #DialogId:x\n",
       {{"AppId", "#not-a-comment"}},
       {{" #DialogId", "x"}}},
      {"empty_keys", ":\n:value\nAppId:after\n", {{"AppId", "after"}}, {{"", "value"}}},
      {"bytes_after_a_nul_are_cut",
       std::string("AppId:a\0b\nDialogId:\xff\xfe\n", 22),
       {{"AppId", "a"}, {"DialogId", "\xff\xfe"}},
       {}},
      {"long_value",
       "AppId:" + std::string(200000, 'v') + "\n",
       {{"AppId", std::string(200000, 'v')}},
       {}},
      {"empty_file", "", {{"AppId", ""}, {"DialogId", ""}, {"Url", ""}}, {}},
  };
}

TEST(OrvClientTest, ParameterFileIsReadLineByLineForEveryMode) {
  testing::TempDir dir;
  const OrvClient client;
  int marker = 0;
  for (const FileCase& c : FileCases()) {
    const std::string path = dir.File(std::string(c.label) + ".conf");
    testing::WriteFile(path, c.content);
    // The same file is read once per mode, since the line rules must not depend on the parameter
    // class that receives the values.
    for (int mode : {1, 2, 3}) {
      std::unique_ptr<IOrvRequestParam> param =
          client.createRequestParamFromFile(path.c_str(), mode, &marker);
      ASSERT_NE(param, nullptr) << c.label << " mode " << mode;
      EXPECT_EQ(param->protocolMode(), mode);
      for (const auto& kv : c.values) {
        // The qualified call runs the base class's getParam even where the mode's class overrides
        // it, so the stored text is compared and not a form derived from it.
        EXPECT_EQ(param->IOrvRequestParam::getParam(kv.first.c_str()), kv.second)
            << c.label << " mode " << mode << " key " << kv.first;
      }
      // The size check catches a known key that also lands among the custom ones; the lookups
      // below would not notice an extra entry.
      EXPECT_EQ(param->customParams().size(), c.custom.size()) << c.label << " mode " << mode;
      for (const auto& kv : c.custom) {
        const auto found = param->customParams().find(kv.first);
        // Must stop the test on failure, because the next line dereferences the iterator.
        ASSERT_NE(found, param->customParams().end()) << c.label << " [" << kv.first << "]";
        EXPECT_EQ(found->second, kv.second) << c.label;
      }
    }
  }
}

TEST(OrvClientTest, ParameterFileMakesTheParametersOfItsMode) {
  testing::TempDir dir;
  const std::string path = dir.File("p.conf");
  testing::WriteFile(path, "DialogId:d-5\n");
  const OrvClient client;
  // Its address serves as the log handle; the value is not used.
  int marker = 0;

  auto one = client.createRequestParamFromFile(path.c_str(), 1, &marker);
  auto two = client.createRequestParamFromFile(path.c_str(), 2, &marker);
  auto three = client.createRequestParamFromFile(path.c_str(), 3, &marker);
  // A failed cast ends the test here, before the pointers are dereferenced below.
  ASSERT_NE(dynamic_cast<DuplexRequestParam*>(one.get()), nullptr);
  ASSERT_NE(dynamic_cast<DuplexRequestParamV2*>(two.get()), nullptr);
  ASSERT_NE(dynamic_cast<KestrumRequestParam*>(three.get()), nullptr);
  // Only the task-protocol parameters get the log handle.
  EXPECT_EQ(one->logId(), nullptr);
  EXPECT_EQ(two->logId(), nullptr);
  EXPECT_EQ(three->logId(), &marker);
  // The values reach the commands built from them.
  EXPECT_NE(two->getStartCommand().find(R"("dialog_id":"d-5")"), std::string::npos);
  EXPECT_EQ(three->getParam("DialogId"), "d-5");
}

// A missing file, a null path and a directory each give a null result and no exception, in every
// supported mode. A caller therefore has to test the pointer before using it.
TEST(OrvClientTest, UnreadableFilesGiveNoParameters) {
  testing::TempDir dir;
  testing::LogCapture capture;
  const OrvClient client;
  const std::string missing = dir.File("missing.conf");
  for (int mode : {1, 2, 3}) {
    // Cleared for each mode, so a message left by the previous one cannot satisfy the check.
    capture.Clear();
    EXPECT_EQ(client.createRequestParamFromFile(missing.c_str(), mode, nullptr), nullptr);
    EXPECT_TRUE(capture.Contains(" file: " + missing + " is not exist.")) << capture.Text();
    EXPECT_EQ(client.createRequestParamFromFile(nullptr, mode, nullptr), nullptr);
    // A directory opens but is no parameter file.
    EXPECT_EQ(client.createRequestParamFromFile(dir.path().c_str(), mode, nullptr), nullptr);
  }
  // The file is looked at first: a missing one gives null whatever the mode.
  EXPECT_EQ(client.createRequestParamFromFile(missing.c_str(), 0, nullptr), nullptr);
}

TEST(OrvClientTest, UnsupportedModeThrowsTheTransportException) {
  testing::TempDir dir;
  const std::string path = dir.File("p.conf");
  // The file has to be readable, because the mode is looked at after the file: with a missing
  // file, mode 0 gives null and does not throw.
  testing::WriteFile(path, "AppId:a\n");
  const OrvClient client;
  for (int mode : {0, 4, -1, 100}) {
    // Without this flag a call that returned normally would skip the handler and the test would
    // pass with nothing checked.
    bool thrown = false;
    try {
      client.createRequestParamFromFile(path.c_str(), mode, nullptr);
    } catch (const util::ExceptionWithString& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "not support mode");
      EXPECT_EQ(e.getErrorCode(), 310);
    }
    EXPECT_TRUE(thrown) << mode;
  }
}

// One way to make a request, with the mode its parameters must report. The common signature
// includes a log handle, which the two duplex makers leave unused, so the tests can pass the same
// arguments to each entry.
struct RequestFactory {
  const char* label;
  int mode;
  std::function<std::unique_ptr<OrvRequest>(const OrvClient&, OrvCallback*, const char*,
                                            const void*)>
      make;
};

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const std::vector<RequestFactory>& RequestFactories() {
  static const std::vector<RequestFactory> kFactories = {
      {"duplex", 1,
       [](const OrvClient& c, OrvCallback* cb, const char* path, const void*) {
         return c.createDuplexRequest(cb, path);
       }},
      {"duplex_v2", 2,
       [](const OrvClient& c, OrvCallback* cb, const char* path, const void*) {
         return c.createDuplexV2Request(cb, path);
       }},
      {"kestrum", 3,
       [](const OrvClient& c, OrvCallback* cb, const char* path, const void* handle) {
         return c.createKestrumRequest(cb, path, handle);
       }},
  };
  return kFactories;
}

// The pointer form of dynamic_cast yields null on a mismatch, so a wrong type, a null param or an
// unknown mode gives false and no exception.
bool IsParamOfMode(const IOrvRequestParam* param, int mode) {
  switch (mode) {
    case 1: return dynamic_cast<const DuplexRequestParam*>(param) != nullptr;
    case 2: return dynamic_cast<const DuplexRequestParamV2*>(param) != nullptr;
    case 3: return dynamic_cast<const KestrumRequestParam*>(param) != nullptr;
    default: return false;
  }
}

// A null path is a valid request for defaults here, while createRequestParamFromFile answers a
// null path with null.
TEST(OrvClientTest, RequestsWithoutAFileHaveTheModesDefaults) {
  // Lets low-severity lines through, so the hint looked for below is not dropped by the log level.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  const OrvClient client;
  OrvCallback callback;
  int marker = 0;
  for (const RequestFactory& f : RequestFactories()) {
    capture.Clear();
    std::unique_ptr<OrvRequest> request = f.make(client, &callback, nullptr, &marker);
    ASSERT_NE(request, nullptr) << f.label;
    EXPECT_TRUE(capture.Contains("config file is NULL, pls invoke setParam to set parameters"))
        << f.label;
    IOrvRequestParam* param = request->client()->param();
    ASSERT_TRUE(IsParamOfMode(param, f.mode)) << f.label;
    EXPECT_EQ(param->protocolMode(), f.mode);
    // The same handle goes to each factory, but it may show up in the parameters of mode 3 alone.
    EXPECT_EQ(param->logId(), f.mode == 3 ? &marker : nullptr) << f.label;
    EXPECT_TRUE(param->customParams().empty());
    EXPECT_EQ(request->client()->url(), "");
    // The caller then sets the parameters by key.
    EXPECT_EQ(request->setParam("Url", "ws://127.0.0.1:1/x"), 0);
    // A url set through the request is seen by its client at once, with no further call in
    // between.
    EXPECT_EQ(request->client()->url(), "ws://127.0.0.1:1/x");
  }
}

TEST(OrvClientTest, RequestsFromAFileCarryItsValues) {
  testing::TempDir dir;
  const std::string path = dir.File("request.conf");
  // The comment line must leave no trace, and the url keeps the colons after its first one.
  testing::WriteFile(path, "# dialog\nUrl:wss://127.0.0.1:9/ws?a=b:c\nDialogId:d-8\nAppId:app\n");
  const OrvClient client;
  OrvCallback callback;
  int marker = 0;
  for (const RequestFactory& f : RequestFactories()) {
    std::unique_ptr<OrvRequest> request = f.make(client, &callback, path.c_str(), &marker);
    ASSERT_NE(request, nullptr) << f.label;
    IOrvRequestParam* param = request->client()->param();
    ASSERT_TRUE(IsParamOfMode(param, f.mode)) << f.label;
    EXPECT_EQ(param->logId(), f.mode == 3 ? &marker : nullptr) << f.label;
    // The client takes the file's url.
    EXPECT_EQ(request->client()->url(), "wss://127.0.0.1:9/ws?a=b:c") << f.label;
    EXPECT_EQ(param->IOrvRequestParam::getParam("DialogId"), "d-8") << f.label;
    EXPECT_EQ(param->IOrvRequestParam::getParam("AppId"), "app") << f.label;
  }
}

// With a path that cannot be read there is no request at all, not one with default parameters as
// for a null path.
TEST(OrvClientTest, RequestsFromAnUnreadableFileAreNotMade) {
  testing::TempDir dir;
  const std::string missing = dir.File("missing.conf");
  const OrvClient client;
  OrvCallback callback;
  for (const RequestFactory& f : RequestFactories()) {
    EXPECT_EQ(f.make(client, &callback, missing.c_str(), nullptr), nullptr) << f.label;
    EXPECT_EQ(f.make(client, &callback, dir.path().c_str(), nullptr), nullptr) << f.label;
  }
}

}  // namespace
}  // namespace redezur
