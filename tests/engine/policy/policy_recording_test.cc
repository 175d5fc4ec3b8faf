// Debug recordings of each audio stage and the debug directory's budget,
// in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/audio_encoder.h"
#include "engine/policy/framework/recording_names.h"
#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace testing {
namespace {

// lstat looks at the entry itself, so a symbolic link counts as existing even if its target is
// gone, and a deleted link is noticed although its target remains.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The -A option lists names that begin with a dot but not "." and "..", so a hidden file cannot
// escape the exact comparisons. The directory is put between single quotes and must not contain
// one. If the listing cannot be started, the set is empty.
std::set<std::string> Entries(const std::string& directory) {
  std::set<std::string> names;
  std::string listing;
  const std::string command = "ls -A '" + directory + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  pclose(pipe);
  return names;
}

// Standard error is merged into the result so that a tool's complaint shows up in the failed
// check. A command that succeeds silently gives an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  // The number is the raw wait status from pclose, not the exit code: on Linux an exit code of 1
  // appears as 256.
  if (status != 0) out += "\nexit " + std::to_string(status);
  return out;
}

// Samples of a raw 16-bit mono file, read back through a WAV made by sox.
std::string PcmSamples(const std::string& pcm, const std::string& scratch) {
  // The WAV lies in the scratch directory, which the caller keeps apart from the recordings, so it
  // never appears in a listing of them.
  const std::string wav = scratch + "/check.wav";
  // sox prints nothing when it succeeds. Whatever it does print is returned in place of the count,
  // so the comparison fails and shows the reason.
  std::string out = Shell("sox -t raw -r 16000 -e signed -b 16 -c 1 '" + pcm + "' '" + wav + "'");
  if (!out.empty()) return out;
  out = Shell("soxi -s '" + wav + "'");
  unlink(wav.c_str());
  // soxi ends its count with a newline, which would make "1600" differ from the expected text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A sawtooth with a period of 32 samples, from -8000 up to 31 * 500 - 8000 = 7500, well inside the
// 16-bit range. Each sample takes two bytes, so Tone(1600) is 3200 bytes, or a tenth of a second
// at 16 kHz.
std::string Tone(int samples) {
  std::string pcm;
  for (int i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>((i % 32) * 500 - 8000);
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  return pcm;
}

// lutimes changes a link's own times and not those of its target. Call this after the file's last
// write, because writing sets the modification time to now again.
void SetAge(const std::string& path, time_t seconds_ago) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds_ago;
  times[0].tv_usec = times[1].tv_usec = 0;
  lutimes(path.c_str(), times);
}

// Adds a temporary directory to the policy fixture, with the recordings in its "debug" folder.
// Anything written outside that folder but below the root can therefore be detected.
class RecordingTest : public WsPolicyTest {
 protected:
  std::string Debug() const { return dir_.path() + "/debug"; }
  void MakeRecording(const WsPolicyTraits& row, int ws_version, const std::string& extra) {
    // The result is ignored on purpose of reuse: the budget tests create and fill the folder
    // first, and an existing one is kept as it is.
    mkdir(Debug().c_str(), 0755);
    // This is a list of JSON members without the outer braces, the form that Make takes; extra
    // must have the same form, with no leading comma.
    std::string json = R"("save_wav":true,"debug_path":")" + Debug() + R"(","ws_version":)" +
                       std::to_string(ws_version);
    if (!extra.empty()) json += "," + extra;
    Make(row, json);
  }
  // The budget runs on its own thread: the turn's call returns first.
  bool WaitGoverned() const {
    // Waits at most 2000 * 10 ms, about 20 seconds. The check after the loop catches a message
    // logged during the last sleep. An old message would end the wait at once, so the logs must be
    // cleared between rounds.
    for (int i = 0; i < 2000; ++i) {
      if (logs_.Contains("after governance.")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logs_.Contains("after governance.");
  }
  void Write(FileUtils* file, const std::string& bytes) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(file->IsOpen());
    ASSERT_EQ(file->Write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  }

  TempDir dir_;
};

TEST_F(RecordingTest, WithoutSaveWavNothingIsOpenedScannedOrDeleted) {
  mkdir(Debug().c_str(), 0755);
  const std::string old = Debug() + "/toVad_ti_old.pcm";
  // Two megabytes against a budget of one: if the budget ran at all, this file would be over it.
  WriteFile(old, std::string(2 * 1048576, 'x'));
  // MakeRecording always turns save_wav on, so this test has to build its own configuration.
  Make(Tap2TalkProcessPolicy::kWsRow,
       R"("save_wav":false,"audio_save_size":1,"debug_path":")" + Debug() + R"(")");
  config().SetSessionId("s-1");
  EXPECT_EQ(policy().OpenDebugRecording(), 0);
  ConvEvent started(ConvEvent::kDataOutputStarted);
  policy().RecordServerAudio(&started);
  EXPECT_FALSE(policy().ori_mic_file.IsOpen());
  EXPECT_FALSE(policy().to_vad_file.IsOpen());
  EXPECT_FALSE(policy().recv_file.IsOpen());
  EXPECT_FALSE(logs_.Contains("space usage"));
  // The exact listing covers both directions: nothing new was created and the old file was not
  // removed.
  EXPECT_EQ(Entries(Debug()), std::set<std::string>{"toVad_ti_old.pcm"});
}

struct StageCase {
  // The version decides which identifier goes into the names. Version 3 uses the task id
  // throughout; versions 1 and 2 use the session or dialog id for the microphone and reference
  // files and the local task id for the rest.
  int ws_version;
  // With pcm the uplink is recorded both before and after encoding; with opu or opus there is only
  // the encoded file, and the format becomes its extension.
  const char* inbound;
  // Only opus adds a decoded file beside the received one. An empty format is recorded as pcm.
  const char* outbound;
  std::vector<std::string> files;  // after the turn and the output started
};

TEST_F(RecordingTest, EachStageIsRecordedUnderItsNameAndReadable) {
  const StageCase cases[] = {
      {3,
       "pcm",
       "opus",
       {"ori_mic_ti_T1.pcm", "ori_ref_ti_T1.pcm", "toVad_ti_T1.pcm", "toOrv_ti_T1.pcm",
        "encoded_toOrv_ti_T1.pcm", "recv_T1.opus", "decoded_ti_T1.pcm"}},
      {1,
       "opu",
       "pcm",
       {"ori_mic_si_S1.pcm", "ori_ref_si_S1.pcm", "toVad_ti_L1.pcm", "encoded_toOrv_ti_L1.opu",
        "recv_L1.pcm"}},
      {2,
       "opus",
       "",
       {"ori_mic_si_D1.pcm", "ori_ref_si_D1.pcm", "toVad_ti_L1.pcm", "encoded_toOrv_ti_L1.opus",
        "recv_L1.pcm"}},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.ws_version));
    MakeRecording(Tap2TalkProcessPolicy::kWsRow, c.ws_version, "");
    // The four identifiers differ so that each file name shows which one was used. They and the
    // formats must be set before the recording is opened, since the names are made from them.
    config().orv_config.SetTaskId("T1");
    config().SetSessionId("S1");
    config().SetDialogId("D1");
    config().SetLocalTaskId("L1");
    config().orv_config.SetFormat(c.inbound);
    config().orv_config.SetOutboundFormat(c.outbound);
    ASSERT_EQ(policy().OpenDebugRecording(), 0);
    policy().session_state = kStateDataOutputStarted;
    ConvEvent output(ConvEvent::kDataOutputStarted);
    policy().RecordServerAudio(&output);

    std::set<std::string> expected(c.files.begin(), c.files.end());
    EXPECT_EQ(Entries(Debug()), expected);
    EXPECT_TRUE(logs_.Contains("for recording mic data."));

    const std::string pcm = Tone(1600);
    std::vector<FileUtils*> pcm_files = {&policy().ori_mic_file, &policy().ori_ref_file,
                                         &policy().to_vad_file};
    if (policy().to_orv_file.IsOpen()) pcm_files.push_back(&policy().to_orv_file);
    if (policy().decoded_file.IsOpen()) pcm_files.push_back(&policy().decoded_file);
    for (FileUtils* file : pcm_files) Write(file, pcm);
    // These two checks state when the optional files must be open, so the conditions above cannot
    // silently skip a file that is missing.
    EXPECT_EQ(policy().to_orv_file.IsOpen(), std::string(c.inbound) == "pcm");
    EXPECT_EQ(policy().decoded_file.IsOpen(), std::string(c.outbound) == "opus");
    if (std::string(c.inbound) == "opus") {
      // The uplink's Ogg Opus stream, as the encoder makes it.
      AudioEncoder encoder;
      int error = 0;
      ASSERT_EQ(encoder.TryCreateAudioEncoder("opus", 1, 16000, &error), 0);
      const std::string second = Tone(16000);
      const int step = encoder.GetFrameSampleBytes();
      std::vector<unsigned char> out(8192);
      // One second of audio is 32000 bytes. It is fed in whole frames, and a remainder shorter
      // than a frame is left out.
      for (size_t at = 0; at + step <= second.size(); at += step) {
        const int bytes =
            encoder.AudioEncoding(reinterpret_cast<const unsigned char*>(second.data()) + at, step,
                                  out.data(), static_cast<int>(out.size()));
        ASSERT_GE(bytes, 0);
        // Zero bytes is a valid answer, with nothing to write for that frame; only a negative
        // result is an error.
        if (bytes > 0)
          Write(&policy().encoded_to_orv_file, std::string(out.begin(), out.begin() + bytes));
      }
      encoder.DestroyAudioEncoder();
    }

    // The end of the output, then a failure: per-turn and server files
    // close, the host's microphone and reference files stay open.
    ConvEvent completed(ConvEvent::kDataOutputCompleted);
    policy().RecordServerAudio(&completed);
    EXPECT_FALSE(policy().recv_file.IsOpen());
    EXPECT_FALSE(policy().decoded_file.IsOpen());
    EXPECT_TRUE(policy().to_vad_file.IsOpen());
    ConvEvent failed(ConvEvent::kConversationFailed);
    policy().RecordServerAudio(&failed);
    EXPECT_FALSE(policy().to_vad_file.IsOpen());
    EXPECT_FALSE(policy().to_orv_file.IsOpen());
    EXPECT_FALSE(policy().encoded_to_orv_file.IsOpen());
    EXPECT_TRUE(policy().ori_mic_file.IsOpen());
    EXPECT_TRUE(policy().ori_ref_file.IsOpen());
    // These two files outlive the turn, so the test closes them itself before their contents are
    // read.
    policy().ori_mic_file.Close();
    policy().ori_ref_file.Close();

    for (const std::string& name : c.files) {
      // Some names end in .pcm although this test writes no tone to them, such as
      // encoded_toOrv_ti_T1.pcm and recv_L1.pcm. They are left out of the sample count.
      const bool pcm_stage = name.compare(name.size() - 4, 4, ".pcm") == 0 &&
                             name.rfind("encoded_", 0) != 0 && name.rfind("recv_", 0) != 0;
      if (pcm_stage) {
        EXPECT_EQ(PcmSamples(Debug() + "/" + name, dir_.path()), "1600") << name;
      }
    }
    if (std::string(c.inbound) == "opus") {
      const std::string info = Shell("opusinfo '" + Debug() + "/encoded_toOrv_ti_L1.opus'");
      // A stream cut at the turn's end has no end-of-stream page, which
      // opusinfo reports with a non-zero exit; its pages must read back.
      EXPECT_NE(info.find("Original sample rate: 16000 Hz"), std::string::npos) << info;
      EXPECT_NE(info.find("Playback length: 0m:01"), std::string::npos) << info;
    }
    TearDown();
    // The next case compares the whole listing, so no file of this one may remain.
    Shell("rm -rf '" + Debug() + "'");
  }
}

TEST_F(RecordingTest, HostileIdentifiersAndFormatsStayInsideTheDebugDirectory) {
  // 304 characters with a path step in the middle. Only the first 64 survive in the name expected
  // below: 17 for the prefix, 64 and 4 for ".bin" make 85, under the limit of 100.
  const std::string long_id = std::string(150, 'a') + "/../" + std::string(150, 'b');
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    MakeRecording(CloudDuplexProcessPolicy::kWsRow, mode, R"("enable_aec_module":true)");
    config().orv_config.SetTaskId("../x");
    config().SetSessionId("a/b");
    config().SetLocalTaskId(long_id);
    config().orv_config.SetFormat("../../etc/evil");
    config().orv_config.SetOutboundFormat(".hidden/x");
    ASSERT_EQ(policy().OpenDebugRecording(), 0);
    ConvEvent output(ConvEvent::kDataOutputStarted);
    policy().RecordServerAudio(&output);
    policy().ori_mic_file.Close();

    // Any file that escaped by one "../" would appear here beside the debug folder.
    EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"debug"});
    const std::set<std::string> names = Entries(Debug());
    EXPECT_GE(names.size(), 4u);
    for (const std::string& name : names) {
      EXPECT_NE(name[0], '.') << name;
      EXPECT_LE(name.size(), 100u) << name;
      EXPECT_TRUE(recording_names::IsOwnRecording(name)) << name;
      struct stat st;
      // lstat does not follow links, so a link to a regular file would fail the next check.
      ASSERT_EQ(lstat((Debug() + "/" + name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    if (mode == 3) {
      // Slashes and leading dots are removed, so "../x" becomes "x" and "a/b" becomes "ab". A
      // format that is not known becomes the extension "bin".
      EXPECT_EQ(names.count("ori_mic_ti_x.pcm"), 1u);
      EXPECT_EQ(names.count("recv_x.bin"), 1u);
    } else {
      EXPECT_EQ(names.count("ori_mic_si_ab.pcm"), 1u);
      EXPECT_EQ(names.count("encoded_toOrv_ti_" + std::string(64, 'a') + ".bin"), 1u);
    }
    TearDown();
    Shell("rm -rf '" + Debug() + "'");
  }
}

TEST_F(RecordingTest, BudgetDeletesOnlyOwnRecordingsOldestFirst) {
  mkdir(Debug().c_str(), 0755);
  const std::string outside = dir_.File("outside.dat");
  WriteFile(outside, std::string(300 * 1024, 'o'));
  const std::string own[] = {"toVad_ti_1.pcm", "recv_1.opus", "ori_mic_si_s.pcm"};
  // The ages are 300, 290 and 280 seconds, so the array is in the order of deletion. The sizes add
  // up to 1800 KB against a budget of 1024: the first deletion leaves 1200, still too much, and
  // the second leaves 600.
  for (int i = 0; i < 3; ++i) {
    WriteFile(Debug() + "/" + own[i], std::string(600 * 1024, 'r'));
    SetAge(Debug() + "/" + own[i], 300 - i * 10);
  }
  // This file is older than the three recordings, so a budget that went by age alone would delete
  // it first.
  WriteFile(Debug() + "/host_notes.txt", std::string(200 * 1024, 'h'));
  SetAge(Debug() + "/host_notes.txt", 1000);
  mkdir((Debug() + "/run_7").c_str(), 0755);
  WriteFile(Debug() + "/run_7/trace.bin", std::string(100 * 1024, 't'));
  SetAge(Debug() + "/run_7", 900);
  ASSERT_EQ(symlink(outside.c_str(), (Debug() + "/link_out").c_str()), 0);
  // This link has the name of a recording and is older than the three real ones, so it shows that
  // the name alone is not enough to be counted or deleted.
  ASSERT_EQ(symlink(outside.c_str(), (Debug() + "/recv_2.pcm").c_str()), 0);
  SetAge(Debug() + "/link_out", 800);
  SetAge(Debug() + "/recv_2.pcm", 1100);

  // Recordings in a folder below are not the budget's: it does not walk there.
  mkdir((Debug() + "/run_7/deep").c_str(), 0755);
  WriteFile(Debug() + "/run_7/deep/recv_9.pcm", std::string(700 * 1024, 'd'));
  SetAge(Debug() + "/run_7/deep/recv_9.pcm", 5000);

  MakeRecording(Tap2TalkProcessPolicy::kWsRow, 3, R"("audio_save_size":1)");
  ASSERT_EQ(config().GetAudioSaveSizeMb(), 1);
  ASSERT_EQ(policy().OpenDebugRecording(), 0);
  ASSERT_TRUE(WaitGoverned()) << logs_.Text();

  // Only the three recordings count (the turn's new files are empty); the
  // two oldest go. Host files, the folder, the links and what they point to
  // are neither counted nor touched.
  EXPECT_TRUE(logs_.Contains("space usage:" + std::to_string(3 * 600) + "kbytes, info size:"))
      << logs_.Text();
  EXPECT_TRUE(logs_.Contains("space usage:600kbytes and info size:")) << logs_.Text();
  EXPECT_TRUE(Exists(Debug() + "/recv_2.pcm"));
  EXPECT_EQ(ReadFile(Debug() + "/run_7/deep/recv_9.pcm").size(), 700u * 1024);
  EXPECT_FALSE(Exists(Debug() + "/" + own[0]));
  EXPECT_FALSE(Exists(Debug() + "/" + own[1]));
  EXPECT_TRUE(Exists(Debug() + "/" + own[2]));
  EXPECT_EQ(ReadFile(Debug() + "/host_notes.txt").size(), 200u * 1024);
  EXPECT_EQ(ReadFile(Debug() + "/run_7/trace.bin").size(), 100u * 1024);
  EXPECT_TRUE(Exists(Debug() + "/link_out"));
  EXPECT_EQ(ReadFile(outside).size(), 300u * 1024);
}

TEST_F(RecordingTest, ARecordingInUseIsKeptAndNotCountedAsFreed) {
  mkdir(Debug().c_str(), 0755);
  const std::string locked = Debug() + "/recv_locked.pcm";
  const std::string spare = Debug() + "/recv_spare.pcm";
  WriteFile(locked, std::string(1048576, 'l'));
  WriteFile(spare, std::string(512 * 1024, 's'));
  // The locked file is the older one, so the budget comes to it first and has to go on past it.
  SetAge(locked, 200);
  SetAge(spare, 100);
  // Another process holds a lock on the oldest recording.
  ChildProcess holder;
  // The lock is a POSIX record lock, which belongs to a process and does not conflict within it,
  // so a second process has to hold it. The file is opened for writing because an exclusive lock
  // requires that. The sleep of 30 seconds outlasts the 20 seconds of WaitGoverned.
  ASSERT_TRUE(holder.Start({"/usr/bin/python3", "-c",
                            "import fcntl,sys,time\n"
                            "f=open(sys.argv[1],'r+')\n"
                            "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                            "print('locked',flush=True)\n"
                            "time.sleep(30)\n",
                            locked}));
  std::string rest;
  // The budget may start only once the lock is held; otherwise the file could be deleted before
  // the other process locks it.
  ASSERT_TRUE(holder.WaitForLine("locked", &rest, 10000));
  MakeRecording(Tap2TalkProcessPolicy::kWsRow, 3, R"("audio_save_size":1)");
  config().orv_config.SetTaskId("");
  ASSERT_EQ(policy().OpenDebugRecording(), 0);
  ASSERT_TRUE(WaitGoverned()) << logs_.Text();
  holder.Stop();
  // The locked file stays and still counts, so the next one goes too.
  EXPECT_TRUE(Exists(locked));
  EXPECT_FALSE(Exists(spare));
  // 1024 + 512 = 1536 KB before. Only the 512 KB of the spare file are freed, so 1024 remain,
  // although that still reaches the budget.
  EXPECT_TRUE(logs_.Contains("space usage:1536kbytes, info size:")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("space usage:1024kbytes and info size:")) << logs_.Text();
}

TEST_F(RecordingTest, BudgetLimitsAndCaps) {
  struct Case {
    int own_files;
    int own_bytes;
    int host_bytes;
    int expected_left;
  };
  // In the third case 500 deletions leave 10 files of 2 MB, still 20 times the budget. In the
  // last, 1200 KB of recordings lose one file and end at 600 KB.
  const Case cases[] = {
      {1, 1048576, 0, 0},               // exactly at the budget: removed
      {1, 1048575, 0, 1},               // below it: kept
      {510, 2 * 1048576, 0, 10},        // above the budget after 500: capped
      {0, 0, 3 * 1048576, 0},           // only host files: nothing to delete
      {2, 600 * 1024, 3 * 1048576, 1},  // host files do not count toward the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own_files) + " x " + std::to_string(c.own_bytes));
    mkdir(Debug().c_str(), 0755);
    for (int i = 0; i < c.own_files; ++i) {
      const std::string path = Debug() + "/recv_" + std::to_string(i) + ".pcm";
      // Sparse: the budget reads the sizes the file system reports.
      WriteFile(path, "");
      ASSERT_EQ(truncate(path.c_str(), c.own_bytes), 0);
      // File 0 is the oldest, and each later one is a second younger, which gives a definite order
      // of deletion.
      SetAge(path, 10000 - i);
    }
    if (c.host_bytes > 0) WriteFile(Debug() + "/host.raw", std::string(c.host_bytes, 'h'));
    MakeRecording(MixDuplexProcessPolicy::kWsRow, 3, R"("audio_save_size":1)");
    config().orv_config.SetTaskId("");  // opens no microphone file
    ASSERT_EQ(policy().OpenDebugRecording(), 0);
    ASSERT_TRUE(WaitGoverned()) << logs_.Text();
    // WaitGoverned looks for a message in these logs, so the old one must go or the next round
    // would not wait.
    logs_.Clear();
    TearDown();  // closes this turn's files
    int left = 0;
    for (const std::string& name : Entries(Debug())) {
      // Counting by prefix leaves out the host's file and the turn's files of other stages.
      if (name.rfind("recv_", 0) == 0) ++left;
    }
    EXPECT_EQ(left, c.expected_left);
    if (c.host_bytes > 0) {
      EXPECT_TRUE(Exists(Debug() + "/host.raw"));
    }
    Shell("rm -rf '" + Debug() + "'");
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
