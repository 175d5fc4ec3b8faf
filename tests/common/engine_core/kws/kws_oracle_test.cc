// The service over the oracle keyword model, found the way the audio
// engine finds it: a model pack "vq_kws.bin" in the resource directory, or
// "vq_kws/vq_kwsr.cfg" with the files under "kws/".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/kws/kws_codes.h"
#include "common/engine_core/kws/kws_impl.h"
#include "scripted_recognizer.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/kwsr/oracle_input.h"

namespace voredurera {
namespace testing {
namespace {

using redezur::testing::RunCommand;
using redezur::testing::TempDir;

// One way of laying out the model files. The name also becomes the suffix of the generated test
// name.
struct Layout {
  const char* name;
  bool pack;
  bool broken_pack_beside;  // a file that fails the pack check beside the options
};

// A resource directory holding the oracle "audio" set in one layout.
void MakeWorkspace(const TempDir& ws, const Layout& layout) {
  if (layout.pack) {
    ASSERT_EQ(RunCommand({"cp", deradudo::testing::OraclePack("audio"), ws.File("vq_kws.bin")}), 0);
    return;
  }
  // The target must not exist yet, or cp -r would put the set inside it as a subdirectory. The
  // options file is then copied out of this new directory, so the order of the commands matters.
  ASSERT_EQ(RunCommand({"cp", "-r", deradudo::testing::OracleDir("audio"), ws.File("kws")}), 0);
  ASSERT_EQ(RunCommand({"mkdir", "-p", ws.File("vq_kws")}), 0);
  ASSERT_EQ(RunCommand({"cp", ws.File("kws/kwsr.cfg"), ws.File("vq_kws/vq_kwsr.cfg")}), 0);
  // The options stand on their own; a pack that fails its check beside
  // them is passed over.
  if (layout.broken_pack_beside) redezur::testing::WriteFile(ws.File("vq_kws.bin"), "not a pack");
}

// Sends 320-byte pieces, 10 ms of 16-bit audio at 16 kHz, so two pieces make one 640-byte frame. A
// shorter tail is not sent: of 1000 bytes, three pieces go out and 40 bytes stay behind.
void Feed(Kws* kws, const std::vector<int16_t>& pcm) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  for (size_t at = 0; at + 320 <= pcm.size() * 2; at += 320) {
    ASSERT_EQ(kws->UpdateData(bytes + at, 320), kKwsOk);
  }
}

// Each test body runs once for each layout and must give the same results, whichever way the model
// was found.
class KwsOracleTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    MakeWorkspace(ws_, GetParam());
    // Create does the model lookup in the workspace itself, so the files have to be in place
    // before this call.
    kws_ = Kws::Create(nullptr, ws_.path().c_str(), nullptr, "default", 0);
    ASSERT_NE(kws_, nullptr) << logs_.Text();
    kws_->SetListener(&listener_);
  }
  // Destroy accepts a null service, so this also holds when SetUp stopped at its assertion. It
  // runs before the members are destroyed, so the listener and the log capture outlive the
  // service's threads.
  void TearDown() override { EXPECT_EQ(Kws::Destroy(&kws_), kKwsOk); }

  redezur::testing::LogCapture logs_;
  TempDir ws_;
  Kws* kws_ = nullptr;
  RecordingListener listener_;
};

TEST_P(KwsOracleTest, SpotsTheWakeWordAndHandsOverItsAudio) {
  // With pcm the delivered bytes are plain samples, which lets the size checks below count in
  // 640-byte frames.
  ASSERT_EQ(kws_->SetParam("kws_param_encoder_type_str", "pcm", 8), kKwsOk);
  ASSERT_EQ(kws_->Start(""), kKwsOk);
  Feed(kws_,
       deradudo::testing::OracleAudio(deradudo::testing::OracleScript("sil:30 ba sil:90", 9)));
  ASSERT_EQ(kws_->FinishDetection(), kKwsOk);
  // The notice may arrive on the service's callback thread, so the test waits for it before
  // stopping the run.
  ASSERT_TRUE(listener_.WaitFor("spotted")) << logs_.Text();
  ASSERT_EQ(kws_->Stop(), kKwsOk);
  const std::vector<RecordingListener::Notice> notices = listener_.Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front().what, "spotted");
  EXPECT_STREQ(notices.front().info.keyword, "ba");
  EXPECT_STREQ(notices.front().info.tag, "main_keyword");
  EXPECT_EQ(notices.front().info.keyword_type, 0);
  EXPECT_EQ(listener_.Count("end"), 1);
  // "ba" starts at 0.30 s, frame 15 of 20 ms: the audio from 10 frames
  // before it, whole frames.
  auto* impl = static_cast<KwsImpl*>(kws_);
  // 0.30 s divided by 0.02 s is 15, and the tolerance lets the model place the start at frame 14,
  // 15 or 16.
  EXPECT_NEAR(impl->GetStartFrame(), 15, 1);
  const std::vector<uint8_t> data = listener_.Data();
  // The ten frames before the keyword are already 6400 bytes, so a larger size means that audio of
  // the keyword itself is included.
  EXPECT_GT(data.size(), 10u * 640u);
  EXPECT_EQ(data.size() % 640, 0u);
}

TEST_P(KwsOracleTest, KeywordListsTheModelCannotUseAreRefused) {
  char version[64];
  ASSERT_EQ(
      static_cast<KwsImpl*>(kws_)->GetParam("kws_param_model_version", version, sizeof(version)),
      kKwsOk);
  EXPECT_STREQ(version, "oracle-audio-1");
  // GetKeywords can return null, which must not reach the std::string constructor.
  const std::string keywords = kws_->GetKeywords() != nullptr ? kws_->GetKeywords() : "";
  EXPECT_NE(keywords.find("\"name\":\"ba\""), std::string::npos) << keywords;
  struct GrammarCase {
    const char* json;
    int code;
  };
  // A list of the wrong JSON type and text that is not JSON give the same compile error here,
  // while SetKeywords below reports bad text as an invalid parameter.
  const GrammarCase cases[] = {
      {R"({"word_list":[{"name":"cab","type":"action"}]})", kKwsOk},
      {R"({"word_list":"ba"})", kKwsGrammarCompileFailed},
      {"not json", kKwsGrammarCompileFailed},
  };
  for (const GrammarCase& c : cases) {
    EXPECT_EQ(kws_->LoadGrammar(c.json, 3), c.code) << c.json;
  }
  EXPECT_EQ(kws_->SetKeywords("not json"), kKwsInvalidParam);
  // A threshold has to be a number. Negative numbers are accepted, and the list read back
  // afterwards shows that -0.5 took effect.
  EXPECT_EQ(kws_->SetKeywords(R"({"word_list":[{"name":"ba","threshold1":"high"}]})"),
            kKwsInvalidParam);
  EXPECT_EQ(kws_->SetKeywords(R"({"word_list":[{"name":"ba","threshold1":-0.5}]})"), kKwsOk);
  const std::string after = kws_->GetKeywords() != nullptr ? kws_->GetKeywords() : "";
  EXPECT_NE(after.find("\"threshold1\":-0.5"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Layouts, KwsOracleTest,
                         ::testing::Values(Layout{"pack", true, false},
                                           Layout{"directory", false, false},
                                           Layout{"directory_beside_bad_pack", false, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // GoogleTest allows just letters, digits and underscores in these names
                           // and needs them to be unique, which a new layout must respect.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace testing
}  // namespace voredurera
