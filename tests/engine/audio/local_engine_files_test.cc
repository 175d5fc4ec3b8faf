// Each local engine switched on with its workspace files missing, partial
// or mismatched: Connect fails with the engine's code and a log line that
// names the file; with the starter workspace every engine is made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_engine_codes.h"
#include "engine/conversation/conv_engine.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "testing/aec/chain_models.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/engine_doubles.h"
#include "testing/kwsr/oracle_input.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace testing {
namespace {

constexpr const char* kCanceller =
    R"("mode":"tap_to_talk","enable_aec_module":true,"enable_vad_module":false)";
constexpr const char* kDetector =
    R"("mode":"tap_to_talk","enable_aec_module":false,"enable_vad_module":true)";
constexpr const char* kSpotter =
    R"("mode":"mix_kws_duplex","enable_aec_module":false,"enable_vad_module":false,)"
    R"("enable_kws_module":true)";

constexpr const char* kCanceller48000 =
    R"("mode":"tap_to_talk","enable_aec_module":true,"enable_vad_module":false,)"
    R"("upstream":{"sample_rate":48000})";
constexpr const char* kDetector48000 =
    R"("mode":"tap_to_talk","enable_aec_module":false,"enable_vad_module":true,)"
    R"("upstream":{"sample_rate":48000})";
constexpr const char* kSpotter44100 =
    R"("mode":"mix_kws_duplex","enable_aec_module":false,"enable_vad_module":false,)"
    R"("enable_kws_module":true,"upstream":{"sample_rate":44100})";

// A cut of the file: a model whose counts run past its end.
void Truncate(const std::string& path, size_t keep) {
  WriteFile(path, ReadFile(path).substr(0, keep));
}

struct FilesCase {
  const char* name;
  const char* config;
  // Turns the starter workspace into the case's.
  std::function<void(const TempDir&)> edit;
  int code;
  // Log text; "$" stands for the workspace's path.
  const char* log;
};

std::string Expand(const std::string& text, const std::string& ws) {
  std::string out;
  for (char c : text) {
    if (c == '$') {
      out += ws;
    } else {
      out += c;
    }
  }
  return out;
}

// The spotter's options and their files in the workspace instead of its
// pack, one of the files (or none) left out.
std::function<void(const TempDir&)> SpotterOptionsAlone(const char* removed) {
  return [removed](const TempDir& ws) {
    unlink(ws.File("vq_kws.bin").c_str());
    ASSERT_EQ(0, RunCommand({"cp", "-r", deradudo::testing::OracleDir("audio"), ws.File("kws")}));
    ASSERT_EQ(0, RunCommand({"mkdir", "-p", ws.File("vq_kws")}));
    ASSERT_EQ(0, RunCommand({"cp", ws.File("kws/kwsr.cfg"), ws.File("vq_kws/vq_kwsr.cfg")}));
    if (removed != nullptr) {
      ASSERT_EQ(0, unlink(ws.File(std::string("kws/") + removed).c_str()));
    }
  };
}

const FilesCase kFilesCases[] = {
    {"CancellerModelMissing", kCanceller,
     [](const TempDir& ws) { unlink(ws.File("mindaes.bin").c_str()); }, kAecModelMissing,
     "echo canceller model $/mindaes.bin is missing or unreadable"},
    {"CancellerModelCut", kCanceller,
     [](const TempDir& ws) { Truncate(ws.File("mindaes.bin"), 200); }, kAecModelUnusable,
     "echo canceller model $/mindaes.bin is not a usable mask model"},
    {"CancellerModelWithoutExponents", kCanceller,
     [](const TempDir& ws) { WriteUnitMaskModel(ws.File("mindaes.bin"), 3, ""); },
     kAecModelUnusable, "echo canceller model $/mindaes.bin is not a usable mask model"},
    {"CancellerStarter", kCanceller, [](const TempDir&) {}, 0, nullptr},
    {"DetectorFilesMissing", kDetector,
     [](const TempDir& ws) {
       unlink(ws.File("vq_vad.bin").c_str());
       unlink(ws.File("vq_vad/vq_vad.cfg").c_str());
     },
     kVadCreateFailed,
     "cfg_file_path:$/vq_vad/vq_vad.cfg or vad_bin_path:$/vq_vad.bin does not exist"},
    // The network alone: once a Ready detector that never fired.
    {"DetectorOptionsMissing", kDetector,
     [](const TempDir& ws) { unlink(ws.File("vq_vad/vq_vad.cfg").c_str()); }, kVadCreateFailed,
     "$/vq_vad/vq_vad.cfg does not exist, the detector needs"},
    {"DetectorNetworkMissing", kDetector,
     [](const TempDir& ws) { unlink(ws.File("vq_vad.bin").c_str()); }, kVadCreateFailed,
     "$/vq_vad.bin does not exist, the detector needs"},
    {"DetectorNetworkCut", kDetector,
     [](const TempDir& ws) { Truncate(ws.File("vq_vad.bin"), 60); }, kVadCreateFailed,
     "and network $/vq_vad.bin do not fit: the network takes 0 inputs"},
    {"DetectorFeaturesWiderThanNetwork", kDetector,
     [](const TempDir& ws) {
       WriteFile(ws.File("vq_vad/vq_vad.cfg"),
                 "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                 "--Waveform2Filterbank::num-mel-bins=23\n--NNVAD::sample-frequency=16000\n");
     },
     kVadCreateFailed,
     "and network $/vq_vad.bin do not fit: the network takes 10 inputs, the features have 23"},
    {"DetectorRateOfAnotherPipeline", kDetector,
     [](const TempDir& ws) {
       WriteFile(ws.File("vq_vad/vq_vad.cfg"),
                 "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                 "--Waveform2Filterbank::num-mel-bins=10\n--NNVAD::sample-frequency=8000\n");
     },
     kVadCreateFailed, "the features run at 16000 Hz, the detector at 8000 Hz"},
    {"DetectorOptionsWithoutPipeline", kDetector,
     [](const TempDir& ws) {
       WriteFile(ws.File("vq_vad/vq_vad.cfg"), "--NNVAD::sample-frequency=16000\n");
     },
     kVadCreateFailed, "$/vq_vad/vq_vad.cfg and network $/vq_vad.bin do not fit"},
    {"DetectorBlockUnbounded", kDetector,
     [](const TempDir& ws) {
       WriteFile(ws.File("vq_vad/vq_vad.cfg"), ReadFile(ws.File("vq_vad/vq_vad.cfg")) +
                                                   "--NNVAD::detection-block_size=100000000\n");
     },
     kVadCreateFailed, "option NNVAD::detection-block_size=100000000 refused"},
    {"DetectorStarter", kDetector, [](const TempDir&) {}, 0, nullptr},
    {"SpotterFilesMissing", kSpotter,
     [](const TempDir& ws) { unlink(ws.File("vq_kws.bin").c_str()); }, kKwsCreateFailed,
     "$/vq_kws/vq_kwsr.cfg and $/vq_kws.bin does not exist"},
    {"SpotterPackCut", kSpotter, [](const TempDir& ws) { Truncate(ws.File("vq_kws.bin"), 100); },
     kKwsCreateFailed,
     "$/vq_kws.bin is not a keyword pack and $/vq_kws/vq_kwsr.cfg does not exist"},
    // Options without the model files they name.
    {"SpotterOptionsWithoutModels", kSpotter,
     [](const TempDir& ws) {
       unlink(ws.File("vq_kws.bin").c_str());
       ASSERT_EQ(0, RunCommand({"mkdir", "-p", ws.File("vq_kws")}));
       ASSERT_EQ(0, RunCommand({"cp", deradudo::testing::OracleDir("audio") + "/kwsr.cfg",
                                ws.File("vq_kws/vq_kwsr.cfg")}));
     },
     kKwsCreateFailed, "load res from cfg file: $/vq_kws/vq_kwsr.cfg $/kws failed"},
    // Options with their files, no pack: enough on their own.
    {"SpotterOptionsAlone", kSpotter, SpotterOptionsAlone(nullptr), 0, nullptr},
    // Options and models without the lexicon or the phone table they name:
    // a spotter that could never fire.
    {"SpotterLexiconMissing", kSpotter, SpotterOptionsAlone("lexicon.txt"), kKwsCreateFailed,
     "lexicon $/kws/lexicon.txt cannot be read"},
    {"SpotterPhoneTableMissing", kSpotter, SpotterOptionsAlone("phones.txt"), kKwsCreateFailed,
     "phone table $/kws/phones.txt cannot be read"},
    {"SpotterStarter", kSpotter, [](const TempDir&) {}, 0, nullptr},
    // The canceller and the spotter take 16 kHz only: another microphone
    // rate is refused at once, the line naming it; the detector hears any
    // rate at its own.
    {"CancellerAt48000", kCanceller48000, [](const TempDir&) {}, kUnsupportedSampleRate,
     "inbound sample_rate 48000 cannot go through the local echo canceller, which takes 16000; "
     "capture at 16000 or set \"enable_aec_module\" false."},
    {"SpotterAt44100", kSpotter44100, [](const TempDir&) {}, kUnsupportedSampleRate,
     "inbound sample_rate 44100 cannot go through the local keyword spotter, which takes 16000"},
    {"DetectorAt48000", kDetector48000, [](const TempDir&) {}, 0, nullptr},
};

void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

class LocalEngineFilesTest : public ::testing::TestWithParam<FilesCase> {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
  }
  void TearDown() override { GetControl().Reset(); }
  LogCapture logs_;
};

TEST_P(LocalEngineFilesTest, ConnectNamesTheFileOrMakesTheEngine) {
  const FilesCase& c = GetParam();
  TempDir ws;
  std::string tool_out;
  ASSERT_TRUE(MakeStarterWorkspace(ws.path(), &tool_out)) << tool_out;
  c.edit(ws);
  if (HasFatalFailure()) return;
  logs_.Clear();
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string extra = std::string(c.config) + R"(,"workspace":")" + ws.path() + "\"";
  EXPECT_EQ(conversation->Connect(TestConfig(extra).c_str()), c.code) << logs_.Text();
  if (c.log != nullptr) {
    const std::string line = Expand(c.log, ws.path());
    EXPECT_TRUE(logs_.Contains(line)) << line << "\n" << logs_.Text();
  } else {
    // Made whole: none of the engines' creation failures.
    for (const char* failure :
         {"create aec engine failed", "VAD create failed.", "KWS create failed."}) {
      EXPECT_FALSE(logs_.Contains(failure)) << failure << "\n" << logs_.Text();
    }
  }
  EXPECT_EQ(conversation->Disconnect(), 0);
  delete conversation;
}

INSTANTIATE_TEST_SUITE_P(Files, LocalEngineFilesTest, ::testing::ValuesIn(kFilesCases),
                         [](const ::testing::TestParamInfo<FilesCase>& info) {
                           return std::string(info.param.name);
                         });

// The service may be listening before the engines start: the duplex
// policy's restart then meets a detector with no run. Nothing failed, so
// nothing is logged as an error; the run it starts is the one a stop ends.
TEST(DetectorRunTest, ARestartBeforeTheFirstStartHasNoRunToStop) {
  TempDir ws;
  std::string tool_out;
  ASSERT_TRUE(MakeStarterWorkspace(ws.path(), &tool_out)) << tool_out;
  logsdk::Log::SetLevel(logsdk::Log::kDebug);
  LogCapture logs;
  ConvEngine engine(&DiscardEvent, nullptr, nullptr, nullptr);
  const std::string extra = std::string(kDetector) + R"(,"workspace":")" + ws.path() + "\"";
  ASSERT_EQ(engine.config.UpdateConvConfig(nullptr, TestConfig(extra).c_str(), false), 0);
  engine.audio_engine = std::make_shared<AudioEngine>(&engine);
  ASSERT_EQ(engine.audio_engine->Initialize(), 0);
  logs.Clear();
  EXPECT_EQ(engine.audio_engine->RestartVad(true, false), 0);
  EXPECT_TRUE(logs.Contains("VAD is not detecting, nothing to stop."));
  EXPECT_TRUE(logs.Contains("VAD start finish"));
  EXPECT_EQ(engine.audio_engine->StopVad(), 0);
  EXPECT_TRUE(logs.Contains("VAD stop finish"));
  EXPECT_EQ(engine.audio_engine->StopVad(), 0) << "a second stop has no run either";
  for (const LogCapture::Piece& piece : logs.Pieces()) {
    EXPECT_LT(piece.priority, 6) << piece.tag << " " << piece.text;
    EXPECT_EQ(piece.text.find("invalid state"), std::string::npos) << piece.text;
  }
  engine.audio_engine->Uninitialize();
}

// The starter workspace's files are the ones the tests' own fixtures are
// made of: the same bytes.
TEST(StarterWorkspaceTest, FilesAreTheTestModels) {
  TempDir ws, helper;
  std::string tool_out;
  ASSERT_TRUE(MakeStarterWorkspace(ws.path(), &tool_out)) << tool_out;
  WriteUnitMaskModel(helper.File("mindaes.bin"), 3, "\n:1.0,0.6\n");
  EXPECT_EQ(ReadFile(helper.File("mindaes.bin")), ReadFile(ws.File("mindaes.bin")));
  EXPECT_EQ(ReadFile(std::string(REDEZUR_SOURCE_DIR) +
                     "/tests/data/common/engine_core/vad/energy_logfb.bin"),
            ReadFile(ws.File("vq_vad.bin")));
  EXPECT_EQ(ReadFile(deradudo::testing::OraclePack("audio")), ReadFile(ws.File("vq_kws.bin")));
  EXPECT_NE(tool_out.find("holds mindaes.bin"), std::string::npos) << tool_out;
}

}  // namespace
}  // namespace testing
}  // namespace redezur
