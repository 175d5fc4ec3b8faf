/*
 * Drives the keyword recognizer through its public handles, from opening a model set to freeing
 * what it returns. The usual path is to open a set from a directory or a pack, create a grammar on
 * it, compile and load that, then begin an utterance, push audio, advance, and fetch results.
 * Synthetic audio with known frame counts lets the tests work out where each keyword must start
 * and end. Some tests cast to the implementation class to look at its stages and graphs. Arrays
 * handed out go back through the matching free call, and grammars are destroyed before their
 * recognizer.
 */
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_recognizer_impl2.h"
#include "common/engine_core/kwsr/recognizer/recognizer_codes.h"
#include "oracle_support.h"
#include "pim_kws_support.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using redezur::testing::TempDir;
using redezur::testing::WriteFile;
using testing::OracleDir;
using testing::OraclePack;
using testing::Reported;

// A recognizer handle and its main grammar, released in order.
struct Handle {
  // The grammar was created on the recognizer, so it goes first. It needs the null check because
  // destroying a null grammar is an error, while destroying a null recognizer succeeds. Both
  // pointers start as null, so a test that stops half way through opening still cleans up.
  ~Handle() {
    if (grammar != nullptr) PimKwsGrammar::Destroy(&grammar);
    PimKwsRecognizer::Destroy(&rec);
  }
  PimKwsRecognizer* rec = nullptr;
  PimKwsGrammar* grammar = nullptr;
};

// Only the "feat" set is opened in pass-through mode. The creation code is returned unchecked, for
// the caller to judge.
int32_t Open(Handle* h, const std::string& set, bool pack) {
  const bool pass_through = set == "feat";
  if (pack) return PimKwsRecognizer::CreateFromPack(&h->rec, OraclePack(set).c_str(), pass_through);
  return PimKwsRecognizer::CreateFromConfig(&h->rec, (OracleDir(set) + "/kwsr.cfg").c_str(),
                                            OracleDir(set).c_str(), pass_through);
}

// Opens the set and loads its keyword files as grammar "main".
void OpenWithKeywords(Handle* h, const std::string& set, bool pack) {
  // A failed assertion here returns from this helper only. The calling test carries on, with
  // whatever part of the handle was filled in.
  ASSERT_EQ(0, Open(h, set, pack));
  ASSERT_EQ(0, PimKwsGrammar::Create(&h->grammar, h->rec));
  // A null list is accepted because the flag is true, which selects the set's own keyword files.
  // With false, null makes Compile fail.
  ASSERT_EQ(0, h->grammar->Compile(nullptr, true));
  ASSERT_EQ(0, h->rec->LoadGrammar(h->grammar, "main", nullptr, nullptr));
}

// Only neighbouring repeats are merged: ba, ba, cab becomes ba, cab, but ba, cab, ba stays as
// three. Several reports of one spoken keyword thus count once, and the order is still checked.
std::vector<std::string> Distinct(const std::vector<Reported>& reported) {
  std::vector<std::string> out;
  for (const Reported& r : reported) {
    if (out.empty() || out.back() != r.keyword) out.push_back(r.keyword);
  }
  return out;
}

// The pointer refers into the given vector, so that must be a named variable that outlives it. The
// result is null when the keyword was not reported, so callers first check the list of keywords.
const Reported* First(const std::vector<Reported>& reported, const std::string& keyword) {
  for (const Reported& r : reported) {
    if (r.keyword == keyword) return &r;
  }
  return nullptr;
}

TEST(PimKwsRecognizerTest, FrontDoorErrors) {
  TempDir dir;
  WriteFile(dir.File("state_two.cfg"), "--KwsrRecognizer::state_two=true\n");
  WriteFile(dir.File("junk.pack"), std::string(3000, 'x'));
  ASSERT_TRUE(testing::MakeOraclePack(OracleDir("audio"), dir.File("nocfg.pack"),
                                      {"--without", "kwsr.cfg"}));
  WriteFile(dir.File("nameless.cfg"), "--\n");
  ASSERT_TRUE(testing::MakeOraclePack(OracleDir("audio"), dir.File("nameless.pack"),
                                      {"--replace", "kwsr.cfg", dir.File("nameless.cfg")}));
  // The resource directory matters only for the directory cases, since a pack is opened by its
  // path alone. The message is the inner cause; the outer message with the result code is checked
  // separately for every case.
  struct Case {
    const char* name;
    bool pack;
    std::string path;
    std::string resource_dir;
    int32_t result;
    const char* message;
  } cases[] = {
      // A configuration that cannot be opened reads as no option (the
      // registry names it): the stage starts from its defaults and then
      // misses its acoustic model.
      {"MissingConfig", false, dir.File("missing.cfg"), dir.path(), kKwsrRecNoAcousticModel,
       "unable to open config file: "},
      // The first stage's own configuration is missing: its front end takes
      // the default chain, and its acoustic model is then missing.
      {"StateTwoWithoutFirstStage", false, dir.File("state_two.cfg"), dir.path(),
       kKwsrRecNoAcousticModel, "KwsrRecognizer init failed with21"},
      {"MissingPack", true, dir.File("missing.pack"), "", kPimKwsPackStreamMissing,
       "get config stream from pack file failed"},
      {"NotAPack", true, dir.File("junk.pack"), "", kPimKwsPackStreamMissing,
       "get config stream from pack file failed"},
      {"PackWithoutConfig", true, dir.File("nocfg.pack"), "", kPimKwsPackStreamMissing,
       "get config stream from pack file failed"},
      {"PackConfigLineWithoutName", true, dir.File("nameless.pack"), "", kPimKwsConfigUnreadable,
       "read config file failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    PimKwsRecognizer* rec = reinterpret_cast<PimKwsRecognizer*>(&log);  // must be cleared
    const int32_t r = c.pack ? PimKwsRecognizer::CreateFromPack(&rec, c.path.c_str(), false)
                             : PimKwsRecognizer::CreateFromConfig(&rec, c.path.c_str(),
                                                                  c.resource_dir.c_str(), false);
    // The same code must come back from the call and appear in the outer log line, so a reader of
    // the log can tell which failure the caller saw.
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(nullptr, rec);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_TRUE(log.Contains("PimKwsRecognizer init failed with" + std::to_string(c.result)));
  }
  PimKwsRecognizer* none = nullptr;
  // Both a null handle and a null pointer to one count as success, so cleanup code needs no check
  // of its own.
  EXPECT_EQ(0, PimKwsRecognizer::Destroy(&none));
  EXPECT_EQ(0, PimKwsRecognizer::Destroy(nullptr));
}

TEST(PimKwsRecognizerTest, CheckPack) {
  TempDir dir;
  WriteFile(dir.File("junk.pack"), std::string(3000, 'x'));
  ASSERT_TRUE(testing::MakeOraclePack(OracleDir("audio"), dir.File("good.pack")));
  std::string bytes = redezur::testing::ReadFile(dir.File("good.pack"));
  // Flipping one bit is certain to change the byte while the file keeps its length, so only a
  // check of the content can notice it.
  bytes[bytes.size() - 2] ^= 0x20;  // inside the last entry: its digest no longer matches
  WriteFile(dir.File("damaged.pack"), bytes);
  EXPECT_EQ(0, PimKwsRecognizer::CheckPack(OraclePack("audio").c_str()));
  EXPECT_EQ(0, PimKwsRecognizer::CheckPack(dir.File("good.pack").c_str()));
  for (const std::string& bad :
       {dir.File("junk.pack"), dir.File("damaged.pack"), dir.File("missing.pack")}) {
    // A junk file, a damaged one and a missing one share one code, so a caller cannot tell them
    // apart by the result.
    EXPECT_EQ(kPimKwsConfigUnreadable, PimKwsRecognizer::CheckPack(bad.c_str())) << bad;
  }
  EXPECT_EQ(kPimKwsConfigUnreadable, PimKwsRecognizer::CheckPack(nullptr));
}

// Says whether the suite opens its sets as a pack or as a directory. The name becomes the test's
// suffix, so it must be made of characters that are valid in a test name.
struct SetCase {
  const char* name;
  bool pack;
};

class PimKwsOracleTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(PimKwsOracleTest, SpotsAndReportsFlatResults) {
  Handle h;
  OpenWithKeywords(&h, "audio", GetParam().pack);
  EXPECT_STREQ("1.0.0", h.rec->GetVersion());
  EXPECT_STREQ("oracle-audio-1", h.rec->GetModelVersion());
  EXPECT_EQ(1, h.rec->NumStages());
  // The script gives silences in 10-ms frames and holds each HMM state for 4 frames. A letter has
  // three states, so "ba" takes 2 x 3 x 4 = 24 frames.
  const std::vector<Reported> out = testing::RunPcm(
      h.rec, testing::OracleAudio(testing::OracleScript("sil:10 ba sil:10 cab sil:10", 4)));
  ASSERT_EQ((std::vector<std::string>{"ba", "cab"}), Distinct(out));
  const Reported* ba = First(out, "ba");
  EXPECT_EQ("b a", ba->pinyin);
  EXPECT_EQ("main_keyword", ba->tag);
  EXPECT_EQ(kKwsTypeWakeup, ba->type);
  EXPECT_EQ(kKwsCredibilityTrusted, ba->credibility);
  // Ten frames of silence come first, hence 0.10 s. The tolerance is one and a half frames.
  EXPECT_NEAR(0.10f, ba->start_time, 0.015f);
  const Reported* cab = First(out, "cab");
  EXPECT_EQ("", cab->pinyin);
  EXPECT_EQ("other_keyword", cab->tag);
  EXPECT_EQ(kKwsTypeAction, cab->type);
  // 10 frames of silence, 24 of "ba" and 10 more of silence put "cab" at frame 44, or 0.44 s.
  EXPECT_NEAR(0.44f, cab->start_time, 0.015f);
  for (const Reported& r : out) EXPECT_GE(r.confidence, -0.02f);
}

TEST_P(PimKwsOracleTest, CascadeConfirmsFirstStageHits) {
  Handle h;
  OpenWithKeywords(&h, "cascade", GetParam().pack);
  EXPECT_EQ(2, h.rec->NumStages());
  EXPECT_STREQ("oracle-first-1|oracle-second-1", h.rec->GetModelVersion());
  // Whether the second stage is running is not visible through the public interface, so the test
  // reads it from the implementation.
  auto* impl = dynamic_cast<ConvKelSpeech::PimKwsMultiRecognizerImpl2*>(h.rec);
  ASSERT_NE(nullptr, impl);

  // 30-ms frames in both stages: nine 10-ms frames of tone per HMM state.
  const std::vector<int16_t> pcm =
      testing::OracleAudio(testing::OracleScript("sil:30 ba sil:90 cab sil:90", 9));
  std::vector<Reported> out;
  bool handed_off = false;
  KwsResult* results = nullptr;
  int32_t count = 0;
  h.rec->BeginUtterance();
  // The audio goes in small blocks of at most 320 samples, so that the hand-off can be observed
  // between calls. The last block may be shorter. Sizes are passed in bytes, hence the doubling of
  // the sample count.
  for (size_t at = 0; at < pcm.size(); at += 320) {
    PimKwsAudioBlock block{pcm.data() + at,
                           static_cast<int32_t>(std::min<size_t>(320, pcm.size() - at) * 2), 4};
    h.rec->PushAudio(block);
    ASSERT_EQ(0, h.rec->Advance());
    // The second stage is active only for a while, so the flag remembers that it was seen after at
    // least one Advance.
    handed_off = handed_off || impl->cascade().second_stage_active != 0;
    h.rec->GetResults(&results, &count);
    // GetResults leaves its outputs alone when there is nothing to report, so the array may still
    // be null here.
    for (int32_t i = 0; results != nullptr && i < count; ++i) {
      // The pinyin and credibility are filled with blanks, as nothing below reads them.
      out.push_back({results[i].keyword, "", results[i].tag, results[i].type, 0,
                     results[i].confidence, results[i].start_time, results[i].end_time});
    }
    // Freeing resets the pointer and the count, so the next pass cannot copy the same results
    // again.
    h.rec->FreeResults(&results, &count);
  }
  EXPECT_TRUE(handed_off);
  // Each hand-off ends once the second stage has run past its limits.
  EXPECT_EQ(0, impl->cascade().second_stage_active);
  // Results that appear only at the end of the utterance are not collected, so both keywords must
  // have come out while audio was still going in. The 90 frames of silence after each leave time
  // for that.
  EXPECT_EQ(0, h.rec->EndUtterance());
  ASSERT_EQ((std::vector<std::string>{"ba", "cab"}), Distinct(out));
  // Second-stage times count from the start of the utterance.
  EXPECT_NEAR(0.30f, First(out, "ba")->start_time, 0.035f);
  for (const Reported& r : out) {
    // With 9 frames per state, "ba" takes 54 frames and ends at 30 + 54 = 84. After 90 frames of
    // silence "cab" starts at 174, takes 9 x 9 = 81 frames and ends at 255.
    const float end = r.keyword == "ba" ? 0.84f : 2.55f;  // the keyword's last frame
    // The tolerance is a little more than one 30-ms frame, the step in which both stages measure
    // time.
    EXPECT_LE(r.end_time, end + 0.035f) << r.keyword;
    EXPECT_GT(r.end_time, r.start_time) << r.keyword;
  }
  EXPECT_NEAR(1.74f, First(out, "cab")->start_time, 0.035f);
}

// Every test of the suite runs twice, so a set must behave the same whether it is read from a
// directory or from a pack.
INSTANTIATE_TEST_SUITE_P(Sets, PimKwsOracleTest,
                         ::testing::Values(SetCase{"Directory", false}, SetCase{"Pack", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PimKwsRecognizerTest, SecondStageCanRejectAFirstStageHit) {
  TempDir dir;
  // The keyword list is overwritten below, so the test works on its own copy and leaves the shared
  // set as it is for the other tests.
  const std::string set = testing::CopyOracleSet("cascade", dir.File("cascade"));
  // The second stage asks for more than any path can score.
  WriteFile(
      set + "/keywords.json",
      R"({"word_list": [{"name": "ba", "threshold1": 0.5}, {"name": "cab", "threshold1": 0.5}]})");
  Handle h;
  ASSERT_EQ(0, PimKwsRecognizer::CreateFromConfig(&h.rec, (set + "/kwsr.cfg").c_str(), set.c_str(),
                                                  false));
  ASSERT_EQ(0, PimKwsGrammar::Create(&h.grammar, h.rec));
  ASSERT_EQ(0, h.grammar->Compile(nullptr, true));
  ASSERT_EQ(0, h.rec->LoadGrammar(h.grammar, "main", nullptr, nullptr));
  h.rec->SetFeatDumpEnabled(true);
  // The test does not create the "dump" directory; the recognizer has to do so when it writes. The
  // switch, the file and the key are all set before the utterance begins.
  h.rec->SetFeatDumpFile(dir.File("dump/scores.txt").c_str());
  h.rec->SetUtteranceKey("utt1");
  const std::vector<Reported> out =
      testing::RunPcm(h.rec, testing::OracleAudio(testing::OracleScript("sil:30 ba sil:90", 9)));
  EXPECT_TRUE(out.empty());
  // The first stage did spot it: its results are in the score dump.
  const std::string dump = redezur::testing::ReadFile(dir.File("dump/scores.txt"));
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(0u, dump.rfind("utt1 [\n", 0)) << dump;
  // An utterance without results would leave just the key and the two brackets. Anything longer
  // means that at least some scores were written between them.
  EXPECT_GT(dump.size(), std::string("utt1 [\n]\n").size());
  EXPECT_EQ("]\n", dump.substr(dump.size() - 2));
}

TEST(PimKwsRecognizerTest, ScoreDumpWithoutKey) {
  Handle h;
  OpenWithKeywords(&h, "audio", false);
  TempDir dir;
  h.rec->SetFeatDumpEnabled(true);
  h.rec->SetFeatDumpFile(dir.File("a/b/dump.txt").c_str());
  LogCapture log;
  // Silence alone gives no results, so the brackets in the dump stay empty and only the handling
  // of the missing key is seen.
  testing::RunPcm(h.rec, testing::OracleAudio(testing::OracleScript("sil:10", 4)));
  EXPECT_TRUE(
      log.Contains("must call SetUtteranceKey before BeginUtterance for feature dump key "
                   "is not set for utterance"));
  EXPECT_EQ(" [\n]\n", redezur::testing::ReadFile(dir.File("a/b/dump.txt")));
  h.rec->SetFeatDumpEnabled(false);
  testing::RunPcm(h.rec, testing::OracleAudio(testing::OracleScript("sil:10", 4)));
  // The text is the same as after the first run: a disabled dump neither adds to the file nor
  // empties it.
  EXPECT_EQ(" [\n]\n", redezur::testing::ReadFile(dir.File("a/b/dump.txt")));
}

// Without a dump file the dump is the host's to read in the log; its
// stdout stays untouched.
TEST(PimKwsRecognizerTest, ScoreDumpWithoutAFileGoesToTheLog) {
  Handle h;
  OpenWithKeywords(&h, "audio", false);
  h.rec->SetFeatDumpEnabled(true);
  h.rec->SetFeatDumpFile("");
  h.rec->SetUtteranceKey("utt2");
  LogCapture log;
  ::testing::internal::CaptureStdout();
  testing::RunPcm(h.rec, testing::OracleAudio(testing::OracleScript("sil:10", 4)));
  // Fetching the text also ends the capture, so this must follow the run and can be done once
  // only.
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(log.Contains("utt2 [\n]")) << log.Text();
}

TEST(PimKwsRecognizerTest, ResultArrays) {
  Handle h;
  OpenWithKeywords(&h, "audio", false);
  KwsResult* results = nullptr;
  int32_t count = 0;
  h.rec->BeginUtterance();
  EXPECT_EQ(0, h.rec->GetResults(&results, &count));  // nothing yet: outputs untouched
  EXPECT_EQ(nullptr, results);
  EXPECT_EQ(0, count);
  const std::vector<int16_t> pcm =
      testing::OracleAudio(testing::OracleScript("sil:10 ba sil:10", 4));
  // The whole utterance goes in as one block, and a single Advance is enough to get through it and
  // spot the keyword.
  h.rec->PushAudio(PimKwsAudioBlock{pcm.data(), static_cast<int32_t>(pcm.size() * 2), 4});
  h.rec->Advance();
  ASSERT_EQ(0, h.rec->GetResults(&results, &count));
  ASSERT_NE(nullptr, results);
  ASSERT_GT(count, 0);
  // A second call frees the first array itself and hands out a fresh one.
  ASSERT_EQ(0, h.rec->GetResults(&results, &count));
  EXPECT_STREQ("ba", results[0].keyword);
  EXPECT_EQ(0, h.rec->FreeResults(&results, &count));
  EXPECT_EQ(nullptr, results);
  EXPECT_EQ(0, count);
  // The array is already null and the count zero here, so freeing twice in a row is no error.
  EXPECT_EQ(0, h.rec->FreeResults(&results, &count));
  h.rec->EndUtterance();
  // Ending the utterance may or may not bring more results. The pair of calls releases them in
  // either case.
  h.rec->GetResults(&results, &count);
  h.rec->FreeResults(&results, &count);
}

TEST(PimKwsRecognizerTest, KeywordTextsAndTypes) {
  Handle h;
  ASSERT_EQ(0, Open(&h, "audio", false));
  ASSERT_EQ(0, PimKwsGrammar::Create(&h.grammar, h.rec));
  // The name holds a space, but the keyword is reported as "bacab", without it. The type "custom"
  // is not in the table, so it is accepted at compile time and reported as unknown.
  ASSERT_EQ(0, h.grammar->Compile(
                   R"({"word_list": [{"name": "ba cab", "threshold1": -0.02, "type": "custom"}]})",
                   false));
  ASSERT_EQ(0, h.rec->LoadGrammar(h.grammar, "main", nullptr, nullptr));
  const std::vector<Reported> out = testing::RunPcm(
      h.rec, testing::OracleAudio(testing::OracleScript("sil:10 ba cab sil:10", 4)));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ("bacab", out[0].keyword);
  EXPECT_EQ(kKwsTypeUnknown, out[0].type);

  // "main" shares code 0 with "wakeup". Names must match in case too: "Wakeup" gives -1, as does a
  // name that is not listed.
  struct Case {
    const char* name;
    int32_t code;
  } types[] = {{"wakeup", 0},         {"main", 0},    {"action", 1},  {"prefix", 2}, {"dynamic", 3},
               {"wakeup_oneshot", 4}, {"custom", -1}, {"Wakeup", -1}, {"", -1}};
  for (const Case& c : types) EXPECT_EQ(c.code, KwsKeywordTypeCode(c.name)) << c.name;
  EXPECT_EQ(-1, KwsKeywordTypeCode(nullptr));
}

TEST(PimKwsRecognizerTest, KeywordParameters) {
  Handle h;
  ASSERT_EQ(0, Open(&h, "audio", false));
  EXPECT_EQ(nullptr, h.rec->GetKeywordsParams());  // no grammar yet
  // Even a valid list is refused while there is no grammar whose parameters it could change.
  EXPECT_EQ(kPimKwsGraphNotBuilt, h.rec->ResetKeywordListParams("{}"));
  ASSERT_EQ(0, PimKwsGrammar::Create(&h.grammar, h.rec));
  ASSERT_EQ(0, h.grammar->Compile(nullptr, true));
  ASSERT_EQ(0, h.rec->LoadGrammar(h.grammar, "main", nullptr, nullptr));
  const std::string json = h.rec->GetKeywordsParams();
  EXPECT_NE(std::string::npos, json.find("\"name\":\"ba\"")) << json;
  EXPECT_NE(std::string::npos, json.find("\"name\":\"cab\"")) << json;

  // "ba" made unreachable: only "cab" is left to spot.
  EXPECT_EQ(0,
            h.rec->ResetKeywordListParams(R"({"word_list": [{"name": "ba", "threshold1": 0.5}]})"));
  EXPECT_NE(std::string::npos, std::string(h.rec->GetKeywordsParams()).find("\"threshold1\":0.5"));
  // A list that cannot be parsed is refused without undoing the earlier change: the run below
  // still spots only "cab".
  EXPECT_EQ(kKwsrBadKeywordJson, h.rec->ResetKeywordListParams("not json"));
  EXPECT_EQ(kKwsrBadKeywordJson, h.rec->ResetKeywordListParams(nullptr));
  const std::vector<Reported> out = testing::RunPcm(
      h.rec, testing::OracleAudio(testing::OracleScript("sil:10 ba sil:10 cab sil:10", 4)));
  // The new threshold works on the grammar that is already loaded, with no new compile or load.
  // "cab" was not named in the list and keeps its own parameters.
  EXPECT_EQ((std::vector<std::string>{"cab"}), Distinct(out));

  // The list comes from the first grammar still there.
  PimKwsGrammar* other = nullptr;
  ASSERT_EQ(0, PimKwsGrammar::Create(&other, h.rec));
  // This grammar is compiled but not loaded, which is enough for its keywords to be listed once
  // the first one is gone.
  ASSERT_EQ(0, other->Compile(R"({"word_list": [{"name": "cab"}]})", false));
  ASSERT_EQ(0, PimKwsGrammar::Destroy(&h.grammar));
  EXPECT_EQ(nullptr, h.grammar);
  const std::string now = h.rec->GetKeywordsParams();
  EXPECT_EQ(std::string::npos, now.find("\"name\":\"ba\"")) << now;
  // It is not held by the handle, so it has to be destroyed here, before the handle releases the
  // recognizer.
  EXPECT_EQ(0, PimKwsGrammar::Destroy(&other));
}

TEST(PimKwsRecognizerTest, GrammarHandles) {
  Handle h;
  ASSERT_EQ(0, Open(&h, "audio", false));
  // With nowhere to put a grammar the call does nothing and reports success, whereas a missing
  // recognizer is an error.
  EXPECT_EQ(0, PimKwsGrammar::Create(nullptr, h.rec));
  PimKwsGrammar* g = nullptr;
  EXPECT_EQ(kPimKwsWrongRecognizer, PimKwsGrammar::Create(&g, nullptr));
  EXPECT_EQ(nullptr, g);
  // Unlike for a recognizer, destroying nothing is reported as a failure, both for a null pointer
  // and for a null handle.
  EXPECT_EQ(kPimKwsGrammarDestroyFailed, PimKwsGrammar::Destroy(nullptr));
  EXPECT_EQ(kPimKwsGrammarDestroyFailed, PimKwsGrammar::Destroy(&g));
  EXPECT_EQ(kPimKwsBadGrammar, h.rec->LoadGrammar(nullptr, "main", nullptr, nullptr));

  ASSERT_EQ(0, PimKwsGrammar::Create(&g, h.rec));
  LogCapture log;
  EXPECT_EQ(kPimKwsGraphNotBuilt, g->Compile("{\"word_list\": [", false));
  EXPECT_EQ(kPimKwsGraphNotBuilt, g->Compile(nullptr, false));
  EXPECT_EQ(-1, g->WriteGraph("/nonexistent/dir/graph.bin"));
  // The failed compiles above do not spoil the handle; the same grammar can still be built.
  ASSERT_EQ(0, g->Compile(R"({"word_list": [{"name": "ba", "threshold1": -0.02}]})", false));
  TempDir dir;
  EXPECT_EQ(0, g->WriteGraph(dir.File("graph.bin").c_str()));
  PimKwsGrammar* read = nullptr;
  ASSERT_EQ(0, PimKwsGrammar::Create(&read, h.rec));
  // A graph read from a file takes the place of a compile: this grammar was given no keyword list.
  EXPECT_EQ(0, read->ReadGraph(dir.File("graph.bin").c_str()));
  EXPECT_EQ(-1, read->ReadGraph(dir.File("missing.bin").c_str()));
  EXPECT_EQ(0, PimKwsGrammar::Destroy(&read));

  // Destroying a grammar that is loaded unloads its decoders with it.
  ASSERT_EQ(0, h.rec->LoadGrammar(g, "main", nullptr, nullptr));
  // The grammar is addressed by the tag it was loaded under. Switching it off keeps it loaded, so
  // switching it on again below needs no second load.
  EXPECT_EQ(0, h.rec->EnableGrammar("main", false));
  const std::vector<int16_t> pcm =
      testing::OracleAudio(testing::OracleScript("sil:10 ba sil:10", 4));
  EXPECT_TRUE(testing::RunPcm(h.rec, pcm).empty());
  EXPECT_EQ(0, h.rec->EnableGrammar("main", true));
  EXPECT_FALSE(testing::RunPcm(h.rec, pcm).empty());
  ASSERT_EQ(0, PimKwsGrammar::Destroy(&g));
  EXPECT_EQ(nullptr, g);
  auto* impl = dynamic_cast<ConvKelSpeech::PimKwsMultiRecognizerImpl2*>(h.rec);
  // The entry for the tag stays in the stage's list and only its decoder is gone. Code that walks
  // the list has to expect null there.
  EXPECT_EQ(nullptr, impl->stage(0)->decoder_sets()[0]->decoder);
  // An utterance can still be run with no decoder left; it simply reports nothing.
  EXPECT_TRUE(testing::RunPcm(h.rec, pcm).empty());
  EXPECT_EQ(0, h.rec->UnloadGrammar("main"));
}

TEST(PimKwsRecognizerTest, FeatureWindowForTheService) {
  Handle h;
  OpenWithKeywords(&h, "audio", false);
  // The window reaches back 20 frames before the keyword, so 30 frames of silence make sure that
  // the whole lead-in exists.
  const std::vector<int16_t> pcm =
      testing::OracleAudio(testing::OracleScript("sil:30 ba sil:10", 4));
  PimKwsFeatureWindow* window = nullptr;
  EXPECT_EQ(0, h.rec->GetFeatures(&window));  // no results: no window
  EXPECT_EQ(nullptr, window);
  h.rec->BeginUtterance();
  h.rec->PushAudio(PimKwsAudioBlock{pcm.data(), static_cast<int32_t>(pcm.size() * 2), 4});
  h.rec->Advance();
  ASSERT_EQ(0, h.rec->GetFeatures(&window));
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(testing::kOraclePdfs, window->dim);  // one 10-ms row a frame: nothing to pack
  // From 20 frames before the keyword's start to its end.
  ASSERT_GT(window->num_rows, 20 + 6 * 4 - 4);
  int32_t keyword_rows = 0;
  // Counting starts at row 20, where the lead-in ends and the keyword should begin.
  for (int32_t r = 20; r < window->num_rows; ++r) {
    const float* row = window->rows + static_cast<size_t>(r) * window->dim;
    // Rows lie one after another with dim scores each, and the index of the highest score is the
    // pdf that fits the frame best.
    const int32_t best = static_cast<int32_t>(std::max_element(row, row + window->dim) - row);
    if (best >= 3 && best <= 8) ++keyword_rows;  // a pdf of "b" or "a"
  }
  // At least 80 percent must match, in whole numbers: with 44 rows that is 24 x 8 / 10 = 19. The
  // rest allows for frames at the edges.
  EXPECT_GE(keyword_rows, (window->num_rows - 20) * 8 / 10);
  EXPECT_EQ(0, h.rec->FreeFeatures(&window));
  EXPECT_EQ(nullptr, window);
  EXPECT_EQ(0, h.rec->GetFeatures(&window));  // nothing new since
  EXPECT_EQ(nullptr, window);
  h.rec->EndUtterance();
}

TEST(PimKwsRecognizerTest, LaterGrammarsGetDefaultThresholds) {
  // In the second case the first grammar has one keyword, so the averages are its own values:
  // -0.02 - 0.01 = -0.03 and 60 + 5 = 65.
  struct Case {
    const char* name;
    const char* options;
    float threshold1;  // given to "cab", which names none
    float threshold2;
  } cases[] = {
      {"FromTheConfiguration",
       "--KwsrRecognizer::default_wuw_threshold1=-0.04\n"
       "--KwsrRecognizer::default_wuw_threshold2=30\n",
       -0.04f, 30.0f},
      // Unset: the first grammar's average plus the offsets.
      {"FromTheFirstGrammar",
       "--KwsrRecognizer::def_wuw_thresh1_by_avg_ofs_=-0.01\n"
       "--KwsrRecognizer::def_wuw_thresh2_by_avg_ofs_=5\n",
       -0.03f, 65.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The case's options are added after the set's own configuration, so everything else stays as
    // in the plain audio set.
    WriteFile(dir.File("kwsr.cfg"), testing::ReadText(OracleDir("audio/kwsr.cfg")) + c.options);
    Handle h;
    ASSERT_EQ(0, PimKwsRecognizer::CreateFromConfig(&h.rec, dir.File("kwsr.cfg").c_str(),
                                                    OracleDir("audio").c_str(), false));
    ASSERT_EQ(0, PimKwsGrammar::Create(&h.grammar, h.rec));
    // The first grammar is the reference and gets nothing filled in.
    LogCapture log;
    ASSERT_EQ(
        0, h.grammar->Compile(
               R"({"word_list": [{"name": "ba", "threshold1": -0.02, "threshold2": 60}]})", false));
    EXPECT_TRUE(log.Contains("default p1 threshold: ")) << log.Text();
    auto* first = dynamic_cast<ConvKelSpeech::PimKwsMultiGrammarImpl*>(h.grammar);
    EXPECT_FLOAT_EQ(-0.02f, first->graph(0)->keywords()[0].threshold1);
    // Only a grammar compiled after the first one on the same recognizer gets defaults, so this
    // second one has to be created while the first is still there.
    PimKwsGrammar* custom = nullptr;
    ASSERT_EQ(0, PimKwsGrammar::Create(&custom, h.rec));
    ASSERT_EQ(0, custom->Compile(R"({"word_list": [{"name": "cab"}]})", false));
    // The reference points into the grammar's graph, so it must not be used after the grammar is
    // destroyed below.
    const KeywordParams& cab =
        dynamic_cast<ConvKelSpeech::PimKwsMultiGrammarImpl*>(custom)->graph(0)->keywords()[0];
    EXPECT_NEAR(c.threshold1, cab.threshold1, 1e-6);
    EXPECT_NEAR(c.threshold2, cab.threshold2, 1e-4);
    EXPECT_EQ(0, PimKwsGrammar::Destroy(&custom));
  }
}

TEST(PimKwsRecognizerTest, StagesFromAListOfConfigurations) {
  // The arrays below hold bare pointers into these strings, which therefore have to stay alive
  // until the stages are initialised.
  const std::string audio_cfg = OracleDir("audio/kwsr.cfg");
  const std::string audio_dir = OracleDir("audio");
  const std::string feat_cfg = OracleDir("feat/kwsr.cfg");
  const std::string feat_dir = OracleDir("feat");
  const char* configs[] = {audio_cfg.c_str(), feat_cfg.c_str()};
  const char* dirs[] = {audio_dir.c_str(), feat_dir.c_str()};
  ConvKelSpeech::PimKwsMultiRecognizerImpl2 rec;
  ASSERT_EQ(0, rec.InitFromConfigs(configs, dirs, 2));
  EXPECT_EQ(2, rec.NumStages());
  // Only the last stage takes feature rows.
  EXPECT_EQ(10, rec.stage(0)->front_end()->FrameShiftInMs());
  EXPECT_EQ(30, rec.stage(1)->front_end()->FrameShiftInMs());
  EXPECT_TRUE(rec.keyword_files().empty());

  // The feature set now comes first. As it is no longer the last stage, it is built as an audio
  // pipeline, and that is what fails.
  const char* reversed[] = {feat_cfg.c_str(), audio_cfg.c_str()};
  const char* reversed_dirs[] = {feat_dir.c_str(), audio_dir.c_str()};
  ConvKelSpeech::PimKwsMultiRecognizerImpl2 bad;
  // A feature pipeline cannot be made from the one-hot set's options.
  LogCapture log;
  EXPECT_EQ(kStatusCheckFailed, bad.InitFromConfigs(reversed, reversed_dirs, 2));
  EXPECT_TRUE(log.Contains("kws: initialize FE [failed], return 14"));
  // An empty list of stages is refused, with a different code from that of a stage that cannot be
  // built.
  EXPECT_EQ(kPimKwsConfigUnreadable, bad.InitFromConfigs(nullptr, nullptr, 0));
}

TEST(PimKwsRecognizerTest, CompileSameStage) {
  const char* list = R"({"word_list": [{"name": "ba", "threshold1": -0.02}]})";
  Handle one;
  ASSERT_EQ(0, Open(&one, "audio", false));
  ASSERT_EQ(0, PimKwsGrammar::Create(&one.grammar, one.rec));
  // With a single stage the text is taken as the keyword list itself, so the grammar can be loaded
  // and used as after a normal compile.
  ASSERT_EQ(0, one.grammar->CompileSameStage(list));
  ASSERT_EQ(0, one.rec->LoadGrammar(one.grammar, "main", nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{"ba"}),
            Distinct(testing::RunPcm(
                one.rec, testing::OracleAudio(testing::OracleScript("sil:10 ba sil:10", 4)))));
  // Later stages take the content as a file name, which this text is not.
  Handle two;
  ASSERT_EQ(0, Open(&two, "cascade", false));
  ASSERT_EQ(0, PimKwsGrammar::Create(&two.grammar, two.rec));
  // The list is valid for the first stage, but a failure in a later one fails the whole call.
  EXPECT_EQ(kPimKwsGraphNotBuilt, two.grammar->CompileSameStage(list));
  EXPECT_EQ(kPimKwsGraphNotBuilt, two.grammar->CompileSameStage(nullptr));
}

TEST(PimKwsRecognizerTest, AlignmentOfTheFirstStage) {
  Handle h;
  OpenWithKeywords(&h, "audio", false);
  const std::vector<int16_t> pcm =
      testing::OracleAudio(testing::OracleScript("sil:10 ba sil:10", 4));
  h.rec->BeginUtterance();
  h.rec->PushAudio(PimKwsAudioBlock{pcm.data(), static_cast<int32_t>(pcm.size() * 2), 4});
  h.rec->Advance();
  PimKwsAlignItem* items = nullptr;
  // Starting below zero means that the check for a positive count can pass only if the call really
  // wrote it.
  int32_t count = -1;
  ASSERT_EQ(0, h.rec->GetAlignResults(&items, &count));
  ASSERT_GT(count, 0);
  bool ba = false;
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_NE(nullptr, items[i].word);
    // Items for other words may be in the list too; it is enough that one of them is "ba".
    ba = ba || std::string(items[i].word) == "ba";
    EXPECT_LE(items[i].start_time, items[i].end_time);
  }
  EXPECT_TRUE(ba);
  // Like the result arrays, the items are given back to the recognizer, which resets the pointer
  // and the count.
  EXPECT_EQ(0, h.rec->FreeAlignResults(&items, &count));
  EXPECT_EQ(nullptr, items);
  EXPECT_EQ(0, count);
  h.rec->EndUtterance();
}

}  // namespace
}  // namespace deradudo
