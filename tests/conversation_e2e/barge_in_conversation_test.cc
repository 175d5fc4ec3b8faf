// The user talks over the service's answer in the duplex modes whose voice
// start asks for the floor (mix and wake-word duplex), through the public
// API against the simulated service, with the local detector of the
// starter workspace (and its spotter in the wake-word mode). The service
// may say it listens before or after it accepts the request to speak:
// either way the barge-in reaches it whole, and the utterance after the
// answer is heard and sent too. The uplink is PCM, so the service's record
// must be byte-exact stretches of the host's audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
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
using testing::HostSeen;

const char kBargeToken[] = "tok-E2eBarge-0123456789abcdef";
const char kBargeApiKey[] = "sk-E2eBarge-kestrum-0123456789abcdef";
constexpr size_t kBargeMs = 16;      // samples per ms at 16 kHz
constexpr size_t kBargeFrame = 320;  // 20 ms
constexpr size_t kToneMs = 1500;
// The service ends a turn this long after the detector's start (the
// detector starts at most 420 ms before the onset): well past the offset.
constexpr size_t kTurnMs = kToneMs + 1000;
// How long the host goes on talking into a silent room for an event.
constexpr auto kEventWait = std::chrono::seconds(20);

struct BargeInCase {
  const char* name;
  const char* mode;
  bool wake_word;        // asleep until the spotter hears "ba"
  bool listening_first;  // the service listens before it accepts
};

void PrintTo(const BargeInCase& c, std::ostream* os) { *os << c.mode << " " << c.name; }

// Where an utterance lies in everything the host pushed.
struct Spoken {
  size_t onset = 0;
  size_t offset = 0;  // one past the last loud sample
};

// A microphone's low noise and a warbling tone the energy detector hears.
// Noise keeps every frame off zero (the service takes an all-zero frame
// for the client's keep-alive) and no frame repeats anywhere.
class Talker {
 public:
  explicit Talker(unsigned seed) : rng_(seed), noise_(0.0f, 30.0f) {}

  std::vector<int16_t> Noise(size_t ms) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < ms * kBargeMs; ++i) out.push_back(Sample(0));
    return out;
  }
  std::vector<int16_t> Tone(size_t ms, double base_hz) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < ms * kBargeMs; ++i) {
      const double t = static_cast<double>(i) / (1000 * kBargeMs);
      const double hz = base_hz + 120 * std::sin(2 * M_PI * 3 * t);
      out.push_back(Sample(7000 * std::sin(2 * M_PI * hz * t)));
    }
    return out;
  }
  // The oracle spotter's "ba" and the pause after it.
  std::vector<int16_t> Keyword() {
    std::vector<int16_t> out;
    for (const char* script : {"sil:30 ba", "sil:60"}) {
      for (int16_t v : deradudo::testing::OracleAudio(deradudo::testing::OracleScript(script, 9))) {
        out.push_back(Sample(v));
      }
    }
    return out;
  }

 private:
  int16_t Sample(double v) {
    return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v + noise_(rng_))));
  }
  std::mt19937 rng_;
  std::normal_distribution<float> noise_;
};

// A byte-exact stretch of the host's audio in the service's record.
struct Stretch {
  size_t from = 0;  // in the host's audio
  size_t length = 0;
};

// Cuts the record into stretches of the host's audio, in order; false when
// some part of it is no audio the host pushed at that point.
bool CutIntoStretches(const std::vector<int16_t>& uplink, const std::vector<int16_t>& pushed,
                      std::vector<Stretch>* out) {
  size_t at = 0;
  size_t search = 0;
  while (at + kBargeFrame <= uplink.size()) {
    Stretch s;
    s.from = pushed.size();
    for (size_t p = search; p + kBargeFrame <= pushed.size(); ++p) {
      if (std::equal(uplink.begin() + static_cast<long>(at),
                     uplink.begin() + static_cast<long>(at + kBargeFrame),
                     pushed.begin() + static_cast<long>(p))) {
        s.from = p;
        break;
      }
    }
    if (s.from == pushed.size()) return false;
    while (at + s.length < uplink.size() && s.from + s.length < pushed.size() &&
           uplink[at + s.length] == pushed[s.from + s.length]) {
      ++s.length;
    }
    out->push_back(s);
    at += s.length;
    search = s.from + s.length;
  }
  return at == uplink.size();
}

class BargeInAnswerOrderTest : public ::testing::TestWithParam<BargeInCase> {
 protected:
  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->Disconnect();
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
  }

  // The service answers the first utterance and goes on answering; the
  // user's request to speak then gets its acceptance and the Listening in
  // the case's order, 400 ms apart. Every later turn the service ends by
  // itself and answers in full.
  std::string Script(const BargeInCase& c) {
    const std::string accepted = R"({"event":"RequestAccepted"})";
    const std::string listening = R"({"event":"DialogStateChanged","state":"Listening"})";
    const std::string gap = R"({"delay_ms":400})";
    const std::string request = c.listening_first ? listening + "," + gap + "," + accepted
                                                  : accepted + "," + gap + "," + listening;
    const std::string answering =
        R"({"event":"SpeechEnded"},{"event":"DialogStateChanged","state":"Thinking"},)"
        R"({"event":"DialogStateChanged","state":"Responding"},{"event":"RespondingStarted"},)"
        R"({"audio":6400,"frames":2})";
    return std::string(R"({"mode":2,"expect_token":")") + kBargeToken + R"(","save_audio":")" +
           dir_.File("uplink.bin") + R"(","end_of_speech_bytes":)" +
           std::to_string(2 * kTurnMs * kBargeMs) + R"(,"replies":{"Start":[{"event":"Started"},)" +
           listening + R"(],"SendSpeech":[{"event":"SpeechStarted"}],"EndOfSpeech#1":[)" +
           answering + R"(],"EndOfSpeech":[)" + answering + R"(,{"event":"RespondingEnded"},)" +
           listening + R"(],"RequestToSpeak":[)" + request + "]}}";
  }

  std::string Config(const BargeInCase& c) {
    const std::string spotter =
        c.wake_word ? R"("enable_kws_module":true,)"
                      R"("key_words_spotting_attributes":{"word_list":[{"name":"ba"}]},)"
                    : R"("enable_kws_module":false,)";
    return std::string(R"({"url":")") + sim_.Url("/ws/v1/dialog", "localhost") +
           R"(","ws_version":2,"apikey":")" + kBargeApiKey +
           R"(","app_id":"app-1","workspace_id":"ws-1","token":")" + kBargeToken +
           R"(","appkey":"appkey-1","device_id":"dev-1","mode":")" + c.mode +
           R"(","sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm",)"
           R"("outbound_format":"pcm","outbound_sample_rate":16000},)"
           R"("recv_timeout":5000,"enable_vad_module":true,"enable_aec_module":false,)" +
           spotter + R"("workspace":")" + dir_.path() + R"("})";
  }

  // Pushes the audio in 20 ms frames at real-time pace, as a microphone
  // does; everything pushed is kept in pushed_.
  void Say(const std::vector<int16_t>& pcm) {
    for (size_t at = 0; at + kBargeFrame <= pcm.size(); at += kBargeFrame) {
      ASSERT_EQ(conversation_->SendAudioData(reinterpret_cast<const uint8_t*>(pcm.data() + at),
                                             2 * kBargeFrame, kEncoderTypePcm),
                0);
      pushed_.insert(pushed_.end(), pcm.begin() + static_cast<long>(at),
                     pcm.begin() + static_cast<long>(at + kBargeFrame));
      next_ += milliseconds(20);
      std::this_thread::sleep_until(next_);
    }
  }
  void Utter(Spoken* spoken, double base_hz) {
    Say(talker_.Noise(500));
    if (HasFatalFailure()) return;
    spoken->onset = pushed_.size();
    Say(talker_.Tone(kToneMs, base_hz));
    if (HasFatalFailure()) return;
    spoken->offset = pushed_.size();
    Say(talker_.Noise(1000));
  }
  // The room stays quiet until `done`, for at most kEventWait.
  bool QuietUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kEventWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Say(talker_.Noise(100));
      if (HasFatalFailure()) return false;
    }
    return true;
  }
  bool Seen(int type, size_t count) { return host_.Count(type) >= count; }
  size_t Dialogs(int state) {
    size_t n = 0;
    for (const HostSeen& e : host_.Events()) {
      n += e.type == ConvEvent::kDialogStateChanged && e.dialog_state == state;
    }
    return n;
  }

  testing::TempDir dir_;
  DialogSimPeer sim_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
  Talker talker_{17};
  std::vector<int16_t> pushed_;
  std::chrono::steady_clock::time_point next_;
};

TEST_P(BargeInAnswerOrderTest, TheBargeInAndTheNextUtteranceReachTheServiceWhole) {
  const BargeInCase& c = GetParam();
  std::string made;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.path(), &made)) << made;
  ASSERT_TRUE(sim_.Start(Script(c))) << sim_.error();
  conversation_ = Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host_);
  ASSERT_NE(conversation_, nullptr);
  const std::string config = Config(c);
  ASSERT_EQ(conversation_->Connect(config.c_str()), 0) << config;
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  ASSERT_TRUE(host_.WaitForDialog(kDialogListening, 0, milliseconds(5000)));
  next_ = std::chrono::steady_clock::now();

  Spoken first, barge_in, next;
  if (c.wake_word) {
    Say(talker_.Noise(500));
    ASSERT_FALSE(HasFatalFailure());
    Say(talker_.Keyword());
    ASSERT_FALSE(HasFatalFailure());
  }
  Utter(&first, 300);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(QuietUntil([&] { return Dialogs(kDialogResponding) >= 1; }))
      << "the first utterance was not answered";
  Utter(&barge_in, 420);  // over the service's answer
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(QuietUntil([&] {
    return (Seen(ConvEvent::kRequestAccepted, 1) || Seen(ConvEvent::kVoiceRequestAccepted, 1)) &&
           Dialogs(kDialogListening) >= 2;
  })) << "the request to speak got no answer";
  // The barge-in's own answer ends in Listening.
  ASSERT_TRUE(QuietUntil([&] { return Dialogs(kDialogListening) >= 3; }))
      << "the barge-in was not answered";
  Utter(&next, 360);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(QuietUntil([&] { return Dialogs(kDialogListening) >= 4; }))
      << "the utterance after the barge-in was not answered";
  conversation_->Disconnect();
  EXPECT_EQ(conversation_->DestroyConversation(), 0);
  delete conversation_;
  conversation_ = nullptr;
  const Json::Value record = sim_.Record();

  const std::vector<std::string> names = testing::CommandNames(record);
  EXPECT_EQ(std::count(names.begin(), names.end(), "RequestToSpeak"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SendSpeech"), 3)
      << "each utterance opened once";
  // The acceptance answers the voice's request in either order.
  EXPECT_EQ(host_.Count(ConvEvent::kVoiceRequestAccepted), 1u);
  EXPECT_EQ(host_.Count(ConvEvent::kRequestAccepted), 0u);
  const std::vector<int16_t> uplink =
      testing::BytesToPcm(testing::ReadFile(dir_.File("uplink.bin")));
  std::vector<Stretch> stretches;
  ASSERT_TRUE(CutIntoStretches(uplink, pushed_, &stretches))
      << "the uplink is no sequence of stretches of the host's audio";
  for (const Stretch& s : stretches) {
    std::printf("[ barge-in ] %s: uplink %.0f ms to %.0f ms\n", c.name,
                static_cast<double>(s.from) / kBargeMs,
                static_cast<double>(s.from + s.length) / kBargeMs);
  }
  const struct {
    const char* what;
    Spoken spoken;
  } utterances[] = {{"first", first}, {"barge-in", barge_in}, {"next", next}};
  for (const auto& u : utterances) {
    SCOPED_TRACE(u.what);
    std::printf("[ barge-in ] %s: %s utterance %.0f ms to %.0f ms\n", c.name, u.what,
                static_cast<double>(u.spoken.onset) / kBargeMs,
                static_cast<double>(u.spoken.offset) / kBargeMs);
    const bool whole = std::any_of(stretches.begin(), stretches.end(), [&](const Stretch& s) {
      return s.from <= u.spoken.onset && s.from + s.length >= u.spoken.offset;
    });
    EXPECT_TRUE(whole) << "no stretch of the uplink holds the whole utterance";
  }
}

const BargeInCase kMixCases[] = {
    {"AcceptedFirst", "duplex", false, false},
    {"ListeningFirst", "duplex", false, true},
};
const BargeInCase kWakeWordCases[] = {
    {"AcceptedFirst", "mix_kws_duplex", true, false},
    {"ListeningFirst", "mix_kws_duplex", true, true},
};

std::string CaseName(const ::testing::TestParamInfo<BargeInCase>& info) { return info.param.name; }

// One suite per mode: each runs apart from the other.
INSTANTIATE_TEST_SUITE_P(MixDuplex, BargeInAnswerOrderTest, ::testing::ValuesIn(kMixCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(WakeWordDuplex, BargeInAnswerOrderTest,
                         ::testing::ValuesIn(kWakeWordCases), CaseName);

}  // namespace
}  // namespace redezur
