// The utterance the local detector opens reaches the service whole: every
// mode that starts the turn from the detector, whatever pace the host
// pushes at. The uplink is PCM, so the service's record must be one
// byte-exact stretch of the host's audio from the detector's start on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/kwsr/oracle_input.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace {

using std::chrono::milliseconds;
using testing::DialogSimPeer;
using testing::E2eHost;

const char kUplinkToken[] = "tok-E2eUplink-0123456789abcdef";
const char kUplinkApiKey[] = "sk-E2eUplink-kestrum-0123456789abcdef";
constexpr int kUplinkRate = 16000;
constexpr size_t kUplinkMs = kUplinkRate / 1000;
constexpr size_t kUplinkFrame = 320;  // 20 ms
constexpr size_t kUplinkKeywordLastState = 9 * deradudo::testing::kOracleSamplesPerFrame;

enum class Pace { kBurst, kChunks, kRealTime };

struct UplinkCase {
  const char* name;
  const char* mode;
  int ws_version;
  Pace pace;
  bool wake_word = false;  // asleep until the local spotter hears "ba"
};

// 0.5 s of a microphone's low noise, 2 s of a warbling tone the energy
// detector hears, 1 s of noise again. Noise keeps every frame off zero: the
// service takes an all-zero frame for the client's keep-alive.
struct Utterance {
  std::vector<int16_t> audio;
  size_t keyword_end = 0;  // one past the wake word's last tone
  size_t onset = 0;
  size_t offset = 0;  // one past the last loud sample
};

// With a wake word, the oracle spotter's "ba" (its silence frames are three
// low tones together, loud enough for the energy detector) comes first, then
// a pause, then the utterance.
Utterance MakeUtterance(unsigned seed, bool wake_word) {
  Utterance u;
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  auto sample = [&](double v) {
    const double s = v + noise(rng);
    return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, s)));
  };
  for (size_t i = 0; i < 500 * kUplinkMs; ++i) u.audio.push_back(sample(0));
  if (wake_word) {
    const deradudo::testing::PdfFrames frames = deradudo::testing::OracleScript("sil:30 ba", 9);
    const std::vector<int16_t> keyword = deradudo::testing::OracleAudio(frames);
    for (int16_t v : keyword) u.audio.push_back(sample(v));
    u.keyword_end = u.audio.size();
    const std::vector<int16_t> after =
        deradudo::testing::OracleAudio(deradudo::testing::OracleScript("sil:60"));
    for (int16_t v : after) u.audio.push_back(sample(v));
    for (size_t i = 0; i < 300 * kUplinkMs; ++i) u.audio.push_back(sample(0));
  }
  u.onset = u.audio.size();
  for (size_t i = 0; i < 2000 * kUplinkMs; ++i) {
    const double t = static_cast<double>(i) / kUplinkRate;
    const double hz = 300 + 120 * std::sin(2 * M_PI * 3 * t);
    u.audio.push_back(sample(7000 * std::sin(2 * M_PI * hz * t)));
  }
  u.offset = u.audio.size();
  for (size_t i = 0; i < 1000 * kUplinkMs; ++i) u.audio.push_back(sample(0));
  return u;
}

class PreSpeechUplinkTest : public ::testing::TestWithParam<UplinkCase> {
 protected:
  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->Disconnect();
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
  }

  // The service opens the user's speech and never ends it: whatever the
  // uplink carries after the detector's start is kept.
  std::string Script(int ws_version) {
    return std::string(R"({"mode":)") + std::to_string(ws_version) + R"(,"expect_token":")" +
           kUplinkToken + R"(","save_audio":")" + dir_.File("uplink.bin") +
           R"(","replies":{"Start":[{"event":"Started"},)"
           R"({"event":"DialogStateChanged","state":"Listening"}],)"
           R"("SendSpeech":[{"event":"SpeechStarted"}]}})";
  }

  std::string Config(const UplinkCase& c) {
    const std::string spotter =
        c.wake_word ? R"("enable_kws_module":true,"log_level":"debug",)"
                      R"("key_words_spotting_attributes":{"word_list":[{"name":"ba"}]},)"
                    : R"("enable_kws_module":false,)";
    const std::string formats =
        R"("sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm",)"
        R"("outbound_format":"pcm","outbound_sample_rate":16000})";
    return std::string(R"({"url":")") + sim_.Url("/ws/v1/dialog", "localhost") +
           R"(","ws_version":)" + std::to_string(c.ws_version) + R"(,"apikey":")" + kUplinkApiKey +
           R"(","app_id":"app-1","workspace_id":"ws-1","token":")" + kUplinkToken +
           R"(","appkey":"appkey-1","device_id":"dev-1","mode":")" + c.mode + R"(",)" + formats +
           R"(,"recv_timeout":5000,"enable_vad_module":true,"enable_aec_module":false,)" + spotter +
           R"("workspace":")" + dir_.path() + R"("})";
  }

  // The energy network as the local detector: the starter workspace.
  void WriteModels() {
    std::string out;
    ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.path(), &out)) << out;
  }

  void Push(const std::vector<int16_t>& pcm, size_t from, size_t samples) {
    ASSERT_EQ(conversation_->SendAudioData(reinterpret_cast<const uint8_t*>(pcm.data() + from),
                                           2 * samples, kEncoderTypePcm),
              0);
  }

  void Stream(const std::vector<int16_t>& pcm, Pace pace) {
    if (pace == Pace::kBurst) {
      Push(pcm, 0, pcm.size());
      return;
    }
    const size_t step = pace == Pace::kChunks ? 100 * kUplinkMs : kUplinkFrame;
    const auto begin = std::chrono::steady_clock::now();
    for (size_t at = 0; at < pcm.size(); at += step) {
      Push(pcm, at, std::min(step, pcm.size() - at));
      if (HasFatalFailure()) return;
      if (pace == Pace::kRealTime) {
        std::this_thread::sleep_until(begin + milliseconds((at + step) / kUplinkMs));
      }
    }
  }

  size_t UplinkSamples() {
    struct stat st {};
    return stat(dir_.File("uplink.bin").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 2
                                                           : 0;
  }

  // Until the service holds `want` samples, or the uplink stops growing
  // for a while (a loaded machine: bounded, with progress).
  void WaitUplink(size_t want) {
    size_t seen = UplinkSamples();
    auto progress = std::chrono::steady_clock::now();
    while (seen < want && std::chrono::steady_clock::now() - progress < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(milliseconds(20));
      const size_t now = UplinkSamples();
      if (now > seen) {
        seen = now;
        progress = std::chrono::steady_clock::now();
      }
    }
  }

  testing::TempDir dir_;
  DialogSimPeer sim_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
};

TEST_P(PreSpeechUplinkTest, TheServiceGetsTheUtteranceFromTheDetectorsStart) {
  const UplinkCase& c = GetParam();
  WriteModels();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(sim_.Start(Script(c.ws_version))) << sim_.error();
  conversation_ = Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host_);
  ASSERT_NE(conversation_, nullptr);
  const std::string config = Config(c);
  ASSERT_EQ(conversation_->Connect(config.c_str()), 0) << config;
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  ASSERT_TRUE(host_.WaitForDialog(kDialogListening, 0, milliseconds(5000)));

  // Everything the host pushed, in order: the uplink is a stretch of it.
  std::vector<int16_t> pushed;
  const Utterance u = MakeUtterance(static_cast<unsigned>(c.pace) * 7 + 3, c.wake_word);
  const size_t base = pushed.size();
  pushed.insert(pushed.end(), u.audio.begin(), u.audio.end());
  Stream(u.audio, c.pace);
  if (HasFatalFailure()) return;
  // The turn opened at the latest at the onset: from there to the end.
  WaitUplink(u.audio.size() - u.onset);
  conversation_->Disconnect();
  EXPECT_EQ(conversation_->DestroyConversation(), 0);
  delete conversation_;
  conversation_ = nullptr;
  sim_.Record();

  const std::vector<int16_t> uplink =
      testing::BytesToPcm(testing::ReadFile(dir_.File("uplink.bin")));
  if (uplink.size() < kUplinkFrame) {
    for (const std::string& line : host_.Logs()) std::printf("%s\n", line.c_str());
  }
  ASSERT_GE(uplink.size(), kUplinkFrame) << "no speech reached the service";
  // Where the uplink starts in the host's audio: its first frame is found
  // once (noise and the tone never repeat a whole frame).
  size_t start = pushed.size();
  for (size_t s = 0; s + kUplinkFrame <= pushed.size(); ++s) {
    if (std::equal(uplink.begin(), uplink.begin() + kUplinkFrame,
                   pushed.begin() + static_cast<long>(s))) {
      start = s;
      break;
    }
  }
  ASSERT_LT(start, pushed.size()) << "the uplink does not start with the host's audio";
  ASSERT_LE(uplink.size(), pushed.size() - start) << "more than the host pushed";
  size_t same = 0;
  while (same < uplink.size() && uplink[same] == pushed[start + same]) ++same;
  std::printf("[ uplink   ] %s: from %.0f ms (onset %.0f ms), %zu of %zu samples to the end\n",
              c.name, (static_cast<double>(start) - base) / kUplinkMs,
              static_cast<double>(u.onset) / kUplinkMs, uplink.size(), pushed.size() - start);
  EXPECT_EQ(same, uplink.size()) << "the uplink breaks off the host's audio at sample " << same;
  EXPECT_LE(start, base + u.onset) << "the speech's start is missing";
  // The wake word stays on the device: the turn opens after it (the
  // spotter knows its end within the keyword's last state).
  if (c.wake_word) {
    EXPECT_GE(start + kUplinkKeywordLastState, base + u.keyword_end) << "the wake word went up";
  }
  EXPECT_GE(start + same, base + u.offset) << "the speech's end is missing";
}

const UplinkCase kUplinkCases[] = {
    {"Tap2TalkBurst", "tap2talk", 2, Pace::kBurst},
    {"Tap2TalkChunks", "tap2talk", 2, Pace::kChunks},
    {"Tap2TalkRealTime", "tap2talk", 2, Pace::kRealTime},
    {"DuplexBurst", "duplex", 2, Pace::kBurst},
    {"DuplexChunks", "duplex", 2, Pace::kChunks},
    {"DuplexRealTime", "duplex", 2, Pace::kRealTime},
    {"FullDuplexBurst", "full_duplex", 2, Pace::kBurst},
    {"FullDuplexChunks", "full_duplex", 2, Pace::kChunks},
    {"FullDuplexRealTime", "full_duplex", 2, Pace::kRealTime},
    {"WakeWordBurst", "mix_kws_duplex", 2, Pace::kBurst, true},
    {"WakeWordChunks", "mix_kws_duplex", 2, Pace::kChunks, true},
    {"WakeWordRealTime", "mix_kws_duplex", 2, Pace::kRealTime, true},
};

INSTANTIATE_TEST_SUITE_P(Paces, PreSpeechUplinkTest, ::testing::ValuesIn(kUplinkCases),
                         [](const ::testing::TestParamInfo<UplinkCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
