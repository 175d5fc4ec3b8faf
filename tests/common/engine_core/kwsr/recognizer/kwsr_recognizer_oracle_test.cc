// The oracle model sets through the keyword recognizer: designed keywords
// are spotted, the same way from a directory and from a pack, whatever the
// push sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "oracle_support.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using testing::OracleDir;
using testing::OraclePack;
using testing::Spotted;

// An utterance as raw bytes with what is needed to push it: the code of its format, the size of a
// frame for cutting pushes at whole frames, and the frame's length for working out times.
struct Input {
  std::vector<char> bytes;
  int32_t quantization;
  size_t frame_bytes;
  float frame_seconds;
};

// Audio is 16-bit samples in 10 ms frames, code 2; features are floats in 30 ms frames, code 3.
// The 4 given to OracleScript for audio has to agree with per_state in the test below, which works
// out start times from it.
Input MakeInput(bool audio, const std::string& script) {
  Input in;
  if (audio) {
    const std::vector<int16_t> pcm = testing::OracleAudio(testing::OracleScript(script, 4));
    in.bytes.assign(reinterpret_cast<const char*>(pcm.data()),
                    reinterpret_cast<const char*>(pcm.data() + pcm.size()));
    in.quantization = 2;
    in.frame_bytes = testing::kOracleSamplesPerFrame * 2;
    in.frame_seconds = 0.01f;
  } else {
    const std::vector<float> f = testing::OracleFeatures(testing::OracleScript(script));
    in.bytes.assign(reinterpret_cast<const char*>(f.data()),
                    reinterpret_cast<const char*>(f.data() + f.size()));
    in.quantization = 3;
    in.frame_bytes = testing::kOraclePdfs * 4;
    in.frame_seconds = 0.03f;
  }
  return in;
}

// The constructor's flag is true for the set that brings ready-made features and false for the one
// that starts from audio. A failed init is reported here, but the recognizer is returned all the
// same.
std::unique_ptr<KwsrRecognizer> Open(const std::string& set, bool pack) {
  auto rec = std::make_unique<KwsrRecognizer>(set == "feat");
  const int r = pack ? rec->InitFromPack(OraclePack(set), false)
                     : rec->InitFromFile(OracleDir(set + "/kwsr.cfg"), OracleDir(set), false);
  EXPECT_EQ(0, r);
  return rec;
}

// The keywords in the order they were first spotted.
std::vector<std::string> Distinct(const std::vector<Spotted>& spotted) {
  std::vector<std::string> out;
  // Only neighbours are compared: ba, ba, cab becomes ba, cab, but ba, cab, ba would keep all
  // three.
  for (const Spotted& s : spotted) {
    if (out.empty() || out.back() != s.keyword) out.push_back(s.keyword);
  }
  return out;
}

struct OracleCase {
  const char* name;
  const char* set;
  bool pack;
};

class OracleSpotTest : public ::testing::TestWithParam<OracleCase> {};

// One recognizer serves all the utterances of a case, so anything left over from an earlier one
// would show up in a later one.
TEST_P(OracleSpotTest, SpotsTheDesignedKeywordsOnly) {
  const OracleCase& c = GetParam();
  const bool audio = std::string(c.set) != "feat";
  redezur::testing::LogCapture log;
  auto rec = Open(c.set, c.pack);
  auto graph = testing::LoadKeywords(
      rec.get(), testing::ReadText(OracleDir(std::string(c.set) + "/keywords.json")));
  ASSERT_NE(nullptr, graph) << log.Text();

  const Input in = MakeInput(audio, "sil:10 ba sil:10 cab sil:10");
  const std::vector<Spotted> spotted = testing::RunUtterance(
      rec.get(), in.bytes.data(), in.bytes.size(), in.quantization, in.frame_bytes * 5);
  ASSERT_EQ((std::vector<std::string>{"ba", "cab"}), Distinct(spotted)) << log.Text();
  // "ba" starts after 10 frames of silence, "cab" after "ba" (6 states)
  // and 10 more; the audio's analysis window reaches a frame early.
  const float per_state = audio ? 4.0f : 3.0f;
  // Both come to 15 ms: one and a half audio frames of 10 ms, or half a feature frame of 30 ms.
  const float tolerance = in.frame_seconds * (audio ? 1.5f : 0.5f);
  for (const Spotted& s : spotted) {
    // In audio "ba" is due at 0.10 s and "cab" at (20 + 24) * 0.01 = 0.44 s; with features they
    // are due at 0.30 s and (20 + 18) * 0.03 = 1.14 s.
    const float start =
        s.keyword == "ba" ? 10 * in.frame_seconds : (20 + 6 * per_state) * in.frame_seconds;
    EXPECT_NEAR(start, s.start_time, tolerance) << s.keyword;
    EXPECT_GE(s.confidence, -0.02f);  // the path's own scores are the frames' best
    EXPECT_EQ("main", s.tag);
  }

  // Nothing without the keywords: silence, and the phones of "ba" reversed
  // into a word the list does not hold.
  for (const char* script : {"sil:40", "sil:10 ab sil:10", "sil:10 b c sil:10"}) {
    const Input other = MakeInput(audio, script);
    EXPECT_TRUE(testing::RunUtterance(rec.get(), other.bytes.data(), other.bytes.size(),
                                      other.quantization, other.frame_bytes * 5)
                    .empty())
        << script;
  }

  // Push sizes do not change what is found, nor do earlier utterances.
  for (size_t frames : {1, 3, 8, 1000}) {
    const std::vector<Spotted> again = testing::RunUtterance(
        rec.get(), in.bytes.data(), in.bytes.size(), in.quantization, in.frame_bytes * frames);
    // Stops on a difference in length, because the loop indexes both lists.
    ASSERT_EQ(spotted.size(), again.size()) << frames;
    for (size_t i = 0; i < spotted.size(); ++i) {
      EXPECT_EQ(spotted[i].keyword, again[i].keyword);
      EXPECT_FLOAT_EQ(spotted[i].end_time, again[i].end_time);
      EXPECT_FLOAT_EQ(spotted[i].confidence, again[i].confidence);
    }
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Sets, OracleSpotTest,
                         ::testing::Values(OracleCase{"FeatDirectory", "feat", false},
                                           OracleCase{"FeatPack", "feat", true},
                                           OracleCase{"AudioDirectory", "audio", false},
                                           OracleCase{"AudioPack", "audio", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OracleSpotTest, DirectoryAndPackGiveTheSameResults) {
  for (const char* set : {"feat", "audio"}) {
    SCOPED_TRACE(set);
    const Input in = MakeInput(std::string(set) != "feat", "sil:10 cab sil:5 ba sil:10");
    // Each pass has its own recognizer and graph, which end with the loop body; just the results
    // are kept for comparison.
    std::vector<std::vector<Spotted>> runs;
    for (bool pack : {false, true}) {
      auto rec = Open(set, pack);
      auto graph = testing::LoadKeywords(
          rec.get(), testing::ReadText(OracleDir(std::string(set) + "/keywords.json")));
      runs.push_back(testing::RunUtterance(rec.get(), in.bytes.data(), in.bytes.size(),
                                           in.quantization, in.frame_bytes * 4));
    }
    // Two empty runs would agree with each other, so something must have been spotted.
    ASSERT_FALSE(runs[0].empty());
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
      // Times and confidences are compared exactly here, without the small slack used for
      // differing push sizes: the same model and the same pushes must give the same floats from
      // either source.
      EXPECT_EQ(runs[0][i].keyword, runs[1][i].keyword);
      EXPECT_EQ(runs[0][i].start_time, runs[1][i].start_time);
      EXPECT_EQ(runs[0][i].end_time, runs[1][i].end_time);
      EXPECT_EQ(runs[0][i].confidence, runs[1][i].confidence);
    }
  }
}

}  // namespace
}  // namespace deradudo
