// The local detector wrapper: creation from a resource directory, its JSON
// keys, states and codes, and the notices it turns engine events into.
#include "engine/audio/vad_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/engine_core/vad/vad_test_support.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using deradudo::testing::ScriptedAudio;

// Scripted audio is pushed through a detector and the listener calls that come back are compared
// as plain Notice values. The fixture lays out a resource directory, writes the JSON, creates the
// detector and attaches the recorder, while Feed supplies the samples in blocks. A run goes
// through creation, Start, data, Stop and Destroy, and several tests step out of that order on
// purpose to see the code returned. Directory, config path and recorder belong to the fixture, so
// detectors made in the same test share them.
struct Notice {
  char kind;  // 's' start, 'e' end, 't' time-out
  int32_t frame;
  int32_t total_frames;
  bool is_fake;
  bool operator==(const Notice& o) const {
    return kind == o.kind && frame == o.frame && total_frames == o.total_frames &&
           is_fake == o.is_fake;
  }
};

class Recorder : public VadListener {
 public:
  void OnVoiceStart(int32_t f, int32_t total, bool fake) override {
    notices.push_back({'s', f, total, fake});
  }
  // An end brings no total, so -1 fills the field and expected ends must carry -1 too.
  void OnVoiceEnd(int32_t f, bool fake) override { notices.push_back({'e', f, -1, fake}); }
  // Data and detection calls are recorded as well, so a check on the exact number of notices also
  // fails if one of these arrives.
  void OnVoiceData(const uint8_t*, int32_t) override { notices.push_back({'d', 0, 0, false}); }
  void OnVoiceDetected(int32_t) override { notices.push_back({'v', 0, 0, false}); }
  // The call has no fake flag. Storing true lets the front time-out test check is_fake the same
  // way for both forms.
  void OnVoiceTimeout(int32_t f, int32_t total) override {
    notices.push_back({'t', f, total, true});
  }
  std::vector<Notice> notices;
};

// A resource directory with the engine's pack and option file.
class VadImplTest : public ::testing::Test {
 protected:
  VadImplTest() {
    // The directory must exist before the option file can be written inside it.
    mkdir(dir_.File("vq_vad").c_str(), 0755);
    testing::WriteFile(dir_.File("vq_vad.bin"), deradudo::testing::SpeechSilenceModelBytes());
    testing::WriteFile(dir_.File("vq_vad/vq_vad.cfg"), "--NNVAD::sample-frequency=16000\n");
  }
  // Each call overwrites the same vad.json, so a second detector never sees the first one's keys.
  // The result may be null, which callers assert against, and the caller has to destroy it.
  VadImpl* Make(const std::string& json, bool fake_is_timeout = false) {
    const std::string cfg = dir_.File("vad.json");
    testing::WriteFile(cfg, json);
    VadImpl* v = VadImpl::Create(cfg.c_str(), dir_.path().c_str(), fake_is_timeout, "default");
    if (v != nullptr) v->SetListener(&rec_);
    return v;
  }
  // Feeds 20-ms blocks through the buffered path.
  void Feed(VadImpl* v, const std::vector<int16_t>& audio) {
    deradudo::PimVadResult* r = nullptr;
    // Each step reads a full 320 samples, so the audio length must be a multiple of 320. One block
    // is 20 ms, or two frames.
    for (size_t i = 0; i < audio.size(); i += 320) {
      ASSERT_EQ(kVadOk, v->UpdateDataWithResult(audio.data() + i, 320, &r));
    }
    // The same result pointer goes into each call and is released once, after the last block.
    v->ReleaseResult(&r);
  }

  deradudo::testing::ScriptedFrontEndScope scope_;
  testing::TempDir dir_;
  Recorder rec_;
};

TEST_F(VadImplTest, CreationNeedsTheEngineFiles) {
  testing::TempDir empty;
  testing::LogCapture log;
  EXPECT_EQ(nullptr, VadImpl::Create("", empty.path().c_str(), false, "default"));
  EXPECT_TRUE(log.Contains("does not exist, please check it"));
  EXPECT_TRUE(log.Contains("fail to initialize"));
  // The engine's maker, as the audio engine holds it.
  const Vad::Factory make = &VadImpl::Make;
  // The empty config path is the same as in the failed attempt above; only the directory differs,
  // so the engine files decide and a config file is optional.
  Vad* made = make("", dir_.path().c_str(), false, "default");
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(kVadOk, made->Start("run"));
  EXPECT_EQ(kVadOk, made->Stop());
  delete made;  // the engine goes with it

  VadImpl* v = Make("{}");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(kVadReady, v->state());
  // With -1 the name expected is that of the current state, just checked as kVadReady. A number
  // that matches no state, such as 7, gives "unknown".
  EXPECT_EQ("Ready", v->GetStateName(-1));
  EXPECT_EQ("Silenced", v->GetVoiceStatusName(-1));
  EXPECT_EQ("unknown", v->GetStateName(7));
  EXPECT_EQ(kVadOk, VadImpl::Destroy(v));
  EXPECT_EQ(kVadOk, VadImpl::Destroy(nullptr));
}

// The audio engine's entry gives the local detector by default.
TEST_F(VadImplTest, EngineEntryMakesTheLocalDetector) {
  const std::string cfg = dir_.File("vad.json");
  testing::WriteFile(cfg, R"({"vad": {"vad_param_is_detect_end": true,
                                     "vad_param_tail_timeout_interval": 800}})");
  Vad* v = Vad::Create(cfg.c_str(), dir_.path().c_str(), false, "default");
  // The cast gives null both for a null pointer and for another kind of detector, so one assertion
  // covers both.
  ASSERT_NE(nullptr, dynamic_cast<VadImpl*>(v));
  v->SetListener(&rec_);
  ASSERT_EQ(kVadOk, v->Start("run"));
  const auto audio = ScriptedAudio(700, {{100, 500}});
  // This goes through UpdateData, which hands back no result, and still expects the start at 77
  // and the end at 527 that the buffered path gives.
  for (size_t i = 0; i < audio.size(); i += 320) ASSERT_EQ(kVadOk, v->UpdateData(&audio[i], 320));
  ASSERT_EQ(2u, rec_.notices.size());
  EXPECT_EQ('s', rec_.notices[0].kind);
  EXPECT_EQ(77, rec_.notices[0].frame);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Notice{'e', 527, -1, false}), rec_.notices[1]);
  EXPECT_EQ(kVadOk, v->Stop());
  testing::LogCapture log;
  EXPECT_EQ(kVadOk, Vad::Destroy(v));
  // Released through the detector's own lines before it is deleted.
  EXPECT_EQ(testing::LinesOf(log, "VadItf", testing::kLogInfo),
            (std::vector<std::string>{"vad destroy [begin]", "vad destroy [done]"}));
  EXPECT_EQ(testing::LinesOf(log, "VadItfImpl", testing::kLogInfo),
            (std::vector<std::string>{"default release [begin]", "default release [done]"}));
}

TEST_F(VadImplTest, ConfigurationKeys) {
  // The file also holds vad_param_end, a key SetParam refuses below, and a null path. Neither
  // stops the creation.
  VadImpl* v = Make(R"({
    // comments are allowed
    "vad": {"vad_param_awake_max_speech_segment_time": 1234, "vad_param_work_stage": "awake ",
            "vad_param_is_detect_end": true, "vad_param_end": 1, "vad_param_debug_path": null}
  })");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(1234, v->cfg().awake_max_speech_segment_time);
  // The trailing blank is kept: the value is stored untrimmed.
  EXPECT_EQ("awake ", v->cfg().work_stage);
  EXPECT_TRUE(v->cfg().is_detect_end);
  // Text that is not a number is accepted and stored as 0, so kVadOk does not prove that the value
  // was numeric.
  EXPECT_EQ(kVadOk, v->SetParam("vad_param_front_timeout_interval", "abc", 16));
  EXPECT_EQ(0, v->cfg().front_timeout_interval);
  EXPECT_EQ(kVadInvalidParam, v->SetParam("vad_param_end", "1", 16));
  EXPECT_EQ(kVadInvalidParam, v->SetParam(nullptr, "1", 16));
  VadImpl::Destroy(v);

  testing::LogCapture log;
  v = Make("{ not json");
  ASSERT_NE(nullptr, v);
  // The path alone on the error line; the reason follows on a line of its own.
  EXPECT_EQ(testing::LinesOf(log, "VadImplCfg", testing::kLogError),
            (std::vector<std::string>{"wrong json format in " + dir_.File("vad.json"),
                                      dir_.File("vad.json") + ": syntax error"}));
  // A broken file is not fatal. The detector falls back to its own value, 60000, and not to the
  // 1234 of the earlier file.
  EXPECT_EQ(60000, v->cfg().awake_max_speech_segment_time);
  VadImpl::Destroy(v);
}

TEST_F(VadImplTest, StatesGateTheOperations) {
  VadImpl* v = Make("{}");
  ASSERT_NE(nullptr, v);
  const int16_t block[320] = {};
  // The arguments are valid here, so the refusal comes from the state alone: created but not
  // started.
  EXPECT_EQ(kVadInvalidState, v->UpdateData(block, 320));
  EXPECT_EQ(kVadInvalidState, v->Stop());
  EXPECT_TRUE(v->NeedRestart());
  ASSERT_EQ(kVadOk, v->Start("run"));
  // A repeated Start has a code of its own, distinct from both success and a wrong state.
  EXPECT_EQ(kVadSkipped, v->Start("run"));
  EXPECT_FALSE(v->NeedRestart());
  EXPECT_EQ(kVadInvalidParam, v->UpdateData(nullptr, 320));
  EXPECT_EQ(kVadInvalidParam, v->UpdateData(block, 0));
  EXPECT_EQ(kVadOk, v->UpdateData(block, 320));
  EXPECT_EQ(kVadOk, v->Stop());
  EXPECT_EQ(kVadOk, v->Release());
  // After Release the detector cannot be started again, while a further Release still succeeds.
  EXPECT_EQ(kVadInvalidState, v->Start("run"));
  EXPECT_EQ(kVadOk, v->Release());  // already idle
  EXPECT_EQ(300, v->GetWindowSize());
  VadImpl::Destroy(v);
}

TEST_F(VadImplTest, NoticesFollowTheEngine) {
  VadImpl* v = Make(R"({"vad": {"vad_param_work_stage": "awake", "vad_param_is_detect_end": true,
                                 "vad_param_tail_timeout_interval": 800}})");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(kVadOk, v->Start("run"));
  // Speech is scripted from frame 100 to 500. The reported start lies 23 frames before it and the
  // end 27 frames after it.
  Feed(v, ScriptedAudio(700, {{100, 500}}));
  // Start at frame 77, decided at frame 119 once 122 frames (61 blocks of
  // 20 ms) were fed; the end at 527.
  ASSERT_EQ(2u, rec_.notices.size());
  EXPECT_EQ((Notice{'s', 77, 122, false}), rec_.notices[0]);
  EXPECT_EQ((Notice{'e', 527, -1, false}), rec_.notices[1]);
  EXPECT_EQ(kVadSilenced, v->voice_status());
  EXPECT_EQ(kVadOk, v->Stop());
  VadImpl::Destroy(v);
}

TEST_F(VadImplTest, FrontTimeOutIsAFakeStartOrATimeOut) {
  for (bool as_timeout : {false, true}) {
    // The recorder outlives each detector, so the first round's notices would otherwise be counted
    // in the second.
    rec_.notices.clear();
    VadImpl* v = Make(R"({"vad": {"vad_param_front_timeout_interval": 3000,
                                   "vad_param_is_detect_end": true}})",
                      as_timeout);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(kVadOk, v->Start("run"));
    // 400 silent frames last 4 s, longer than the 3000 ms allowed before speech. Both modes then
    // report an end at frame 0 after the first notice.
    Feed(v, ScriptedAudio(400, {}));
    ASSERT_EQ(2u, rec_.notices.size()) << as_timeout;
    EXPECT_EQ(as_timeout ? 't' : 's', rec_.notices[0].kind);
    EXPECT_EQ(0, rec_.notices[0].frame);
    EXPECT_TRUE(rec_.notices[0].is_fake);
    EXPECT_EQ((Notice{'e', 0, -1, true}), rec_.notices[1]);
    VadImpl::Destroy(v);
  }
}

TEST_F(VadImplTest, StoppingSilencesTheFinalFlush) {
  VadImpl* v = Make(R"({"vad": {"vad_param_is_detect_end": true}})");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(kVadOk, v->Start("run"));
  // The speech runs up to the last frame fed, so only the start has been reported.
  Feed(v, ScriptedAudio(200, {{100, 200}}));
  ASSERT_EQ(1u, rec_.notices.size());
  EXPECT_TRUE(v->NeedRestart());  // voice started and not ended
  // This must be set before the flush: the result still closes its segment, but no end notice goes
  // out and the voice status stays at started.
  v->SetStopping(true);
  deradudo::PimVadResult* r = nullptr;
  EXPECT_EQ(kVadOk, v->FinishDetectionWithResult(&r));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, r->segment_count);
  EXPECT_EQ(1, r->segments[0].has_end);
  v->ReleaseResult(&r);
  EXPECT_EQ(1u, rec_.notices.size());
  EXPECT_EQ(kVadVoiceStarted, v->voice_status());
  v->SetStopping(false);
  EXPECT_EQ(kVadOk, v->Stop());
  VadImpl::Destroy(v);
}

}  // namespace
}  // namespace redezur
