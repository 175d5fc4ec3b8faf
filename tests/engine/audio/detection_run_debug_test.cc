// Each detector and spotter run of the audio engine: its debug folder
// "<debug_path>/<%Y%m%d_%H%M%S>_<id>", the keys that point the engines at
// it, and the time-out lines of the detector's start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/base/log_lines.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/kws_policy_fixture.h"

namespace redezur {
namespace testing {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The one line of the module at the priority that contains `needle`.
std::string OneLine(const LogCapture& logs, int priority, const std::string& needle) {
  const std::vector<std::string> lines = LinesWith(logs, "AudioEngine", priority, needle);
  EXPECT_EQ(lines.size(), 1u) << needle;
  return lines.empty() ? std::string() : lines[0];
}

// The folder named at the end of a "create debug dir in ...: %s" line.
std::string FolderOf(const std::string& line) {
  const size_t at = line.find(": ");
  return at == std::string::npos ? std::string() : line.substr(at + 2);
}

struct RunCase {
  const char* name;
  int ws_version;
  const char* task_id;  // the service's id (mode 3 names the run after it)
  const char* run_id;   // the id part of the folder's name
};

const RunCase kRuns[] = {
    {"LocalTaskId", 1, "task-1", nullptr},
    {"ServiceTaskIdKeepsOnlySafeCharacters", 3, "../../up/and away", "upandaway"},
};

TEST_F(KwsPolicyTest, DetectionRunsGetTheirOwnDebugFolder) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.name);
    TempDir debug;
    Make(c.ws_version, R"("save_wav":true,"debug_path":")" + debug.path() + "\"");
    config().orv_config.SetTaskId(c.task_id);
    const std::string id = c.run_id != nullptr ? c.run_id : config().GetLocalTaskId();
    const std::regex folder_name(
        std::regex_replace(debug.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "/[0-9]{8}_[0-9]{6}_" + id);
    policy().speech_state = kSpeechSilent;
    logs_.Clear();
    ASSERT_EQ(engine_->audio_engine->RestartVad(true, false), 0);
    const std::string vad_folder =
        FolderOf(OneLine(logs_, kLogDebug, "create debug dir in HandleVadCmdStart: "));
    EXPECT_TRUE(std::regex_match(vad_folder, folder_name)) << vad_folder;
    EXPECT_TRUE(IsDirectory(vad_folder)) << vad_folder;
    const std::string states = policy().GetSpeechStateString(kSpeechSilent) + "/" +
                               policy().GetSpeechStateString(policy().sub_speech_state.load());
    EXPECT_NE(
        OneLine(logs_, kLogInfo, "set vad_param_front_timeout_interval ")
            .find("set vad_param_front_timeout_interval (14400000ms) success when " + states + "."),
        std::string::npos);
    EXPECT_NE(
        OneLine(logs_, kLogInfo, "set vad_param_tail_timeout_interval ")
            .find("set vad_param_tail_timeout_interval (2000ms) success when " + states + "."),
        std::string::npos);

    spotter().log.Clear();
    ASSERT_EQ(engine_->audio_engine->StartKws(), 0);
    const std::string kws_folder =
        FolderOf(OneLine(logs_, kLogDebug, "create debug dir in HandleKwsCmdStart: "));
    EXPECT_TRUE(std::regex_match(kws_folder, folder_name)) << kws_folder;
    EXPECT_TRUE(IsDirectory(kws_folder)) << kws_folder;
    const std::vector<std::string> calls = spotter().log.Calls();
    ASSERT_GE(calls.size(), 3u);
    const std::vector<std::string> debug_keys(calls.begin(), calls.begin() + 3);
    EXPECT_EQ(debug_keys,
              (std::vector<std::string>{"SetParam:kws_param_is_input_debug_enable=true",
                                        "SetParam:kws_param_is_output_debug_enable=true",
                                        "SetParam:kws_param_debug_path=" + kws_folder}));
    TearDown();
  }
}

TEST_F(KwsPolicyTest, WithoutSavingNoFolderIsMade) {
  TempDir debug;
  Make(1, R"("save_wav":false,"debug_path":")" + debug.path() + "\"");
  logs_.Clear();
  spotter().log.Clear();
  ASSERT_EQ(engine_->audio_engine->RestartVad(true, false), 0);
  ASSERT_EQ(engine_->audio_engine->StartKws(), 0);
  EXPECT_TRUE(LinesWith(logs_, "AudioEngine", kLogDebug, "create debug dir").empty());
  const std::vector<std::string> calls = spotter().log.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{"SetParam:kws_param_is_input_debug_enable=false",
                                      "SetParam:kws_param_is_output_debug_enable=false"}));
}

// The engine feeds and finishes the detector through the result calls; a
// result that holds segments is released at once, one without is kept and
// handed back (the detector replaces it).
TEST_F(KwsPolicyTest, DetectorIsFedAndFinishedWithItsResult) {
  struct ResultCase {
    int32_t segments;
    int releases_while_feeding;
    int live_after_feeding;
  };
  const ResultCase cases[] = {{0, 0, 1}, {2, 3, 0}};
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.segments);
    Make(1);
    ASSERT_EQ(engine_->audio_engine->RestartVad(true, false), 0);
    detector().result_segments = c.segments;
    detector().log.Clear();
    std::vector<uint8_t> pcm(640, 0);
    for (int block = 0; block < 3; ++block) {
      ASSERT_EQ(engine_->audio_engine->PushDataToVad(pcm.data(), static_cast<int>(pcm.size())), 0);
    }
    EXPECT_EQ(detector().log.Count("UpdateDataWithResult"), 3);
    EXPECT_EQ(detector().log.Count("ReleaseResult"), c.releases_while_feeding);
    EXPECT_EQ(detector().live_results.load(), c.live_after_feeding);
    EXPECT_EQ(detector().fed_samples(), 3u * 320u);
    ASSERT_EQ(engine_->audio_engine->StopVad(), 0);
    EXPECT_EQ(detector().log.Count("FinishDetectionWithResult"), 1);
    EXPECT_EQ(detector().live_results.load(), c.segments > 0 ? 0 : 1);
    TearDown();
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
