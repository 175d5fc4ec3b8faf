// The spotting service's slots with a scripted recognizer: states, the
// settings it owns, grammar slots and keyword lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws_codes.h"
#include "common/engine_core/kws/kws_impl.h"
#include "scripted_recognizer.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace voredurera {
namespace testing {
namespace {

// The size is in bytes, as UpdateData takes it: 640 bytes are 320 samples, one 20 ms frame.
std::vector<uint8_t> Silence(size_t bytes) { return std::vector<uint8_t>(bytes, 0); }

// Each test gets a service that is already in the Ready state, with a scripted recognizer in place
// of a model.
class KwsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recognizer_ = new ScriptedRecognizer();
    kws_.reset(new ScriptedKws(recognizer_));
    // The path does not exist, yet Init succeeds because a recognizer was handed in. Without one,
    // a directory lacking a model gives kKwsResourceMissing, as a later test shows.
    ASSERT_EQ(kws_->Init("/nonexistent", nullptr), kKwsOk);
  }
  redezur::testing::LogCapture logs_;
  // A view into the recognizer given to the service, kept for checking calls and counts. The tests
  // do not delete it, and they read it before any Release.
  ScriptedRecognizer* recognizer_ = nullptr;
  std::unique_ptr<ScriptedKws> kws_;
};

// Walks one service from Ready to Recognizing, back through Stop and down to Idle, trying calls in
// the wrong state on the way. The steps build on each other, so their order matters.
TEST_F(KwsServiceTest, StatesRefuseCallsOutOfTurn) {
  const std::vector<uint8_t> audio = Silence(640);
  EXPECT_STREQ(kws_->GetStateName(), "Ready");
  EXPECT_EQ(kws_->UpdateData(audio.data(), 640), kKwsInvalidState);
  EXPECT_EQ(kws_->FinishDetection(), kKwsInvalidState);
  EXPECT_EQ(recognizer_->pushed(), 0) << "nothing reached the recognizer before Start";
  EXPECT_TRUE(kws_->NeedRestart());
  // Stopping a Ready service is harmless and just logged, but after Release the same call is
  // refused with kKwsInvalidState.
  EXPECT_EQ(kws_->Stop(), kKwsOk);
  EXPECT_TRUE(logs_.Contains("kws has stopped"));
  ASSERT_EQ(kws_->Start(nullptr), kKwsOk);
  EXPECT_STREQ(kws_->GetStateName(), "Recognizing");
  EXPECT_FALSE(kws_->NeedRestart());
  // The refused second Start must not disturb the run in progress, which the accepted UpdateData
  // below confirms.
  EXPECT_EQ(kws_->Start(""), kKwsInvalidState);
  EXPECT_TRUE(logs_.Contains("svc start [invalid state(2)(0:Idle,1:Ready,2:Recognizing)]"));
  EXPECT_EQ(kws_->UpdateData(audio.data(), 640), kKwsOk);
  EXPECT_EQ(kws_->UpdateData(nullptr, 640), kKwsInvalidParam);
  // The count is still 640, so the null buffer added nothing. It can be read without waiting
  // because parallel processing is off by default and the audio is recognised within UpdateData.
  EXPECT_EQ(recognizer_->pushed(), 640);
  EXPECT_EQ(kws_->FinishDetection(), kKwsOk);
  EXPECT_EQ(kws_->Stop(), kKwsOk);
  EXPECT_EQ(kws_->Release(), kKwsOk);
  EXPECT_STREQ(kws_->GetStateName(), "Idle");
  EXPECT_STREQ(kws_->GetStateName(1), "Ready");
  // With an argument the name of that state is returned, not the current one, and a number outside
  // the table gives a fixed text instead of an error.
  EXPECT_STREQ(kws_->GetStateName(7), "unknown");
  EXPECT_EQ(kws_->Start(nullptr), kKwsInvalidState);
  EXPECT_EQ(kws_->Stop(), kKwsInvalidState);
  // Release can be repeated: on an Idle service it succeeds, unlike Start and Stop.
  EXPECT_EQ(kws_->Release(), kKwsOk);
}

TEST_F(KwsServiceTest, StartAppliesTheGrammarSwitches) {
  ASSERT_EQ(kws_->SetParam("kws_param_use_isolated_grammar", "false", 8), kKwsOk);
  ASSERT_EQ(kws_->Start(nullptr), kKwsOk);
  const std::vector<std::string> calls = recognizer_->Calls();
  // The four switches reach the recognizer before begin, and the whole list is compared, so an
  // extra or reordered call fails too. The isolated switch is 0 because of the setting above.
  const std::vector<std::string> expected = {"enable main 1", "enable isolated 0",
                                             "enable custom_action 1", "enable custom_main 1",
                                             "begin"};
  EXPECT_EQ(calls, expected);
  // The custom switches are sent as 1 even though no custom grammar is loaded. The empty slots are
  // noted in the log and do not stop the run.
  EXPECT_TRUE(logs_.Contains("svc no action custom grammar in use"));
  EXPECT_TRUE(logs_.Contains("svc no main custom grammar in use"));
  EXPECT_EQ(kws_->Stop(), kKwsOk);
}

TEST_F(KwsServiceTest, ParametersThroughTheService) {
  char out[64];
  // The version is answered by the recognizer, not by the settings table.
  EXPECT_EQ(kws_->GetParam("kws_param_model_version", out, sizeof(out)), kKwsOk);
  EXPECT_STREQ(out, "scripted");
  EXPECT_EQ(kws_->GetParam("kws_param_is_cache_inside", out, sizeof(out)), kKwsOk);
  EXPECT_STREQ(out, "true") << "Init made the service's own cache";
  // The text "scripted" needs 9 bytes with its terminator, so 4 are too few and the old contents
  // must stay.
  char tiny[4] = "old";
  EXPECT_EQ(kws_->GetParam("kws_param_model_version", tiny, sizeof(tiny)), kKwsInvalidParam);
  EXPECT_STREQ(tiny, "old");
  EXPECT_EQ(kws_->SetParam("kws_param_end", "1", 4), kKwsInvalidParam);
  EXPECT_EQ(kws_->SetParam("kws_param_encoder_type_str", "mp3", 4), kKwsInvalidParam);
  // Setting the encoder by name also sets its number, and the spelling is matched without regard
  // to case, so Feat reads back as 3.
  EXPECT_EQ(kws_->SetParam("kws_param_encoder_type_str", "Feat", 8), kKwsOk);
  EXPECT_EQ(kws_->GetParam("kws_param_encoder_type", out, sizeof(out)), kKwsOk);
  EXPECT_STREQ(out, "3");
  // The dynamic threshold goes to the recognizer's keywords, not the table.
  recognizer_->keywords = R"({"word_list":[{"name":"hello"},{"name":"hi there"}]})";
  // The service reads the recognizer's keyword list, adds the flag to each entry and hands the
  // list back. The JSON writer sorts members by name, which puts the flag before "name" in the
  // expected text.
  EXPECT_EQ(kws_->SetParam("kws_param_is_dynamic_thresh", "true", 8), kKwsOk);
  EXPECT_EQ(recognizer_->keywords, R"({"word_list":[{"enable_dynamic_thresh":true,"name":"hello"},)"
                                   R"({"enable_dynamic_thresh":true,"name":"hi there"}]})");
  // The table still says false, so this setting cannot be used to find out what was sent to the
  // recognizer.
  EXPECT_EQ(kws_->GetParam("kws_param_is_dynamic_thresh", out, sizeof(out)), kKwsOk);
  EXPECT_STREQ(out, "false");
  // Text that cannot be parsed leaves nothing to add the flag to, so the call is refused.
  recognizer_->keywords = "{not json";
  EXPECT_EQ(kws_->SetParam("kws_param_is_dynamic_thresh", "true", 8), kKwsInvalidParam);
  EXPECT_TRUE(logs_.Contains("read keywords json content failed"));
}

TEST_F(KwsServiceTest, KeywordListsAndGrammarSlots) {
  struct ListCase {
    const char* json;
    int code;
  };
  // The rows share one service and their order counts. The first list is accepted, and the
  // failures after it, including one raised as an exception, must leave it in force for the
  // GetKeywords check.
  const ListCase lists[] = {
      {R"({"word_list":[{"name":"hello"}]})", kKwsOk},
      {nullptr, kKwsInvalidState},
      {R"({"word_list":[{"name":"bad"}]})", kKwsInvalidParam},    // refused
      {R"({"word_list":[{"name":"throw"}]})", kKwsInvalidParam},  // raised
  };
  for (const ListCase& c : lists) {
    EXPECT_EQ(kws_->SetKeywords(c.json), c.code) << (c.json ? c.json : "(null)");
  }
  EXPECT_STREQ(kws_->GetKeywords(), R"({"word_list":[{"name":"hello"}]})");
  struct GrammarCase {
    int index;
    const char* content;
    int code;
  };
  // Slots run from 0 to 3, so -1 and 4 test both edges.
  const GrammarCase grammars[] = {
      {-1, "{}", kKwsInvalidParam},
      {4, "{}", kKwsInvalidParam},
      {0, nullptr, kKwsInvalidParam},
      // The scripted recognizer is not one grammars can be made on.
      {0, R"({"word_list":[{"name":"hello"}]})", kKwsGrammarCreateFailed},
  };
  for (const GrammarCase& c : grammars) {
    EXPECT_EQ(kws_->LoadGrammar(c.content, c.index), c.code) << c.index;
  }
  EXPECT_EQ(kws_->UnloadGrammar(4), kKwsInvalidParam);
  // Unloading a slot that holds no grammar is not an error, as long as the index is in range.
  EXPECT_EQ(kws_->UnloadGrammar(2), kKwsOk);
  EXPECT_EQ(kws_->CheckEngine(nullptr), kKwsNullArgument);
  redezur::testing::TempDir dir;
  redezur::testing::WriteFile(dir.File("not_a_pack.bin"), "plain bytes");
  // The file exists and is readable, so the refusal comes from its contents.
  EXPECT_EQ(kws_->CheckEngine(dir.File("not_a_pack.bin").c_str()), kKwsEngineCheckFailed);
}

TEST(KwsServiceWithoutRecognizerTest, EveryRecognizerSlotRefuses) {
  redezur::testing::LogCapture logs;
  KwsImpl kws(nullptr, "svc", nullptr);
  redezur::testing::TempDir dir;
  // Init finds neither form of the model in the empty directory, and the service stays Idle.
  EXPECT_EQ(kws.Init(dir.path().c_str(), nullptr), kKwsResourceMissing);
  EXPECT_TRUE(logs.Contains("vq_kws/vq_kwsr.cfg and "));
  EXPECT_STREQ(kws.GetStateName(), "Idle");
  EXPECT_EQ(kws.LoadGrammarWithType(0, "{}", 0), kKwsInvalidState);
  EXPECT_TRUE(logs.Contains("svc recognizer not created"));
  // The first argument is checked before the recognizer: 0 passes and fails on the missing
  // recognizer, while 5 is already refused as a parameter.
  EXPECT_EQ(kws.LoadGrammarWithType(5, "{}", 0), kKwsInvalidParam);
  EXPECT_EQ(kws.SetKeywords("{}"), kKwsInvalidState);
  EXPECT_EQ(kws.GetKeywords(), nullptr);
  // The path is not null here, so this code reports the missing recognizer.
  EXPECT_EQ(kws.CheckEngine("/x"), kKwsNullArgument);
  EXPECT_EQ(kws.Start(nullptr), kKwsInvalidState);
  // Without a recognizer the dynamic threshold is an ordinary setting.
  EXPECT_EQ(kws.SetParam("kws_param_is_dynamic_thresh", "1", 4), kKwsOk);
  char out[8];
  EXPECT_EQ(kws.GetParam("kws_param_is_dynamic_thresh", out, sizeof(out)), kKwsOk);
  EXPECT_STREQ(out, "true");
}

TEST(KwsFactoryTest, DestroyReleasesARunningServiceAndLeavesThePointerToTheCaller) {
  redezur::testing::LogCapture logs;
  auto* recognizer = new ScriptedRecognizer();
  Kws* kws = new ScriptedKws(recognizer);
  ASSERT_EQ(static_cast<KwsImpl*>(kws)->Init(nullptr, nullptr), kKwsOk);
  RecordingListener listener;
  kws->SetListener(&listener);
  ASSERT_EQ(kws->Start(nullptr), kKwsOk);
  // Destroy while recognising: the threads are stopped and joined first.
  Kws* const before = kws;
  EXPECT_EQ(Kws::Destroy(&kws), kKwsOk);
  EXPECT_EQ(kws, before);  // not cleared: the caller does that
  EXPECT_TRUE(logs.Contains("svc callback thread["));
  EXPECT_TRUE(logs.Contains("svc stop [done]"));
  EXPECT_TRUE(logs.Contains("svc release [begin]"));
  const std::string text = logs.Text();
  const size_t begin = text.find("kws destroy [begin]");
  // A missing line gives npos, the largest size_t. That is ruled out here for the first line, and
  // a missing release line would fail the second comparison below.
  ASSERT_NE(begin, std::string::npos) << text;
  EXPECT_LT(begin, text.find("svc release [begin]")) << text;
  EXPECT_LT(text.find("svc release [begin]"), text.find("kws destroy [done]")) << text;
  kws = nullptr;
  // Clearing the log ensures that the begin and done lines checked below come from the null calls.
  logs.Clear();
  EXPECT_EQ(Kws::Destroy(&kws), kKwsOk);
  EXPECT_EQ(Kws::Destroy(nullptr), kKwsOk);
  EXPECT_TRUE(logs.Contains("kws destroy [begin]"));
  EXPECT_TRUE(logs.Contains("kws destroy [done]"));
}

// Stop without FinishDetection: the recognition thread is finished and
// joined first, so nothing touches the recognizer after the run.
TEST(KwsFactoryTest, StopJoinsTheRecognitionThreadToo) {
  redezur::testing::LogCapture logs;
  auto* recognizer = new ScriptedRecognizer();
  ScriptedKws kws(recognizer);
  ASSERT_EQ(kws.Init(nullptr, nullptr), kKwsOk);
  // This moves recognition to its own thread, so UpdateData can return while audio is still
  // queued.
  ASSERT_EQ(kws.SetParam("kws_param_is_process_parallel", "true", 8), kKwsOk);
  ASSERT_EQ(kws.Start(nullptr), kKwsOk);
  const std::vector<uint8_t> audio = Silence(320);
  // These are 64000 bytes, or 100 frames, well inside the default cache of 1000 frames.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(kws.UpdateData(audio.data(), 320), kKwsOk);
  ASSERT_EQ(kws.Stop(), kKwsOk);
  EXPECT_TRUE(logs.Contains("svc join process thread [done]"));
  // Reading the count is sound because Stop has joined the thread, and the full total shows that
  // the queue was emptied first.
  EXPECT_EQ(recognizer->pushed(), 200 * 320) << "queued audio is recognised, not dropped";
}

TEST(KwsFactoryTest, CreateWithoutModelGivesNull) {
  redezur::testing::LogCapture logs;
  redezur::testing::TempDir dir;
  // A failed Init makes Create return null, so callers do not receive a half-made service in the
  // Idle state.
  Kws* kws = Kws::Create(nullptr, dir.path().c_str(), nullptr, "default", 0);
  EXPECT_EQ(kws, nullptr);
  EXPECT_TRUE(logs.Contains("fail to initialize"));
}

}  // namespace
}  // namespace testing
}  // namespace voredurera
