// The recognizer's confidence pass with the oracle sets' confidence network
// (class 1 at 0.75: a confidence of 75 for every detection), and the network
// loader it uses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/confidence_model_set.h"
#include "common/engine_core/kwsr/recognizer/confidence_network_loader.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "oracle_support.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::TempDir;
using testing::OracleDir;

// What one utterance gave, gathered before the recognizer goes away at the end of RunOracle.
struct Outcome {
  std::vector<testing::Spotted> spotted;
  bool keyword_accepted;
  size_t detections;
};

// Runs one utterance through a new recognizer. keyword_keys is pasted as raw JSON after
// threshold1, so it must be empty or start with a comma.
Outcome RunOracle(const std::string& set_config, bool pack, const std::string& keyword_keys,
                  const std::string& script = "sil:5 ba sil:6") {
  KwsrRecognizer rec(true);
  if (pack) {
    TempDir dir;
    const std::string set = testing::CopyOracleSet("feat", dir.File("set"));
    // InitFromPack takes no config name, so the wanted config is put over the set's kwsr.cfg
    // before packing. When it already is that file the copy is skipped, because copy_file reports
    // an error for a file copied onto itself.
    if (set_config != "kwsr.cfg") {
      std::filesystem::copy_file(set + "/" + set_config, set + "/kwsr.cfg",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_TRUE(testing::MakeOraclePack(set, dir.File("p.pack")));
    EXPECT_EQ(0, rec.InitFromPack(dir.File("p.pack"), false));
  } else {
    EXPECT_EQ(0, rec.InitFromFile(OracleDir("feat/" + set_config), OracleDir("feat"), false));
  }
  auto graph = testing::LoadKeywords(
      &rec, R"({"word_list": [{"name": "ba", "threshold1": -0.02)" + keyword_keys + "}]}");
  EXPECT_NE(nullptr, graph);
  // All in one push: the decoding pass of Advance sees every detection.
  const std::vector<float> feats = testing::OracleFeatures(testing::OracleScript(script));
  Outcome out;
  rec.BeginUtterance();
  // The length is in bytes, four a float, and 3 is the code these tests pass with ready-made float
  // features.
  rec.PushAudio(feats.data(), static_cast<int32_t>(feats.size() * 4), 3);
  rec.Advance();
  // Everything is read before EndUtterance, so the outcome shows the pass made by Advance and
  // nothing added by the last one.
  for (const KeywordResult* r : rec.accepted_results()) {
    out.spotted.push_back(
        {r->keyword, r->start_time, r->end_time, r->cc_confidence, r->credibility, r->lm_tag});
  }
  out.keyword_accepted = rec.keyword_accepted();
  out.detections = rec.decoder_sets()[0]->detections.size();
  rec.EndUtterance();
  return out;
}

// The network gives 75 throughout, so the thresholds alone decide. A threshold2 of 60 accepts; one
// of 80 does not, and the second transmit threshold is tried: 50 lists the keyword as suspected,
// 90 drops it.
TEST(KwsrConfidencePassTest, ClassifierDecidesAcceptance) {
  struct Case {
    const char* name;
    const char* config;
    const char* keys;
    bool listed;
    // A cc_name that is not in the list gives 100, which passes a threshold2 of 80. With no
    // classifier at all threshold2 does not hold the keyword back: 0 is accepted against 80.
    float confidence;  // of the listed results
    // 0 for a plain acceptance, 1 when accepted but under high_threshold (75 against 90), 2 when
    // suspected; a suspected keyword is listed without setting keyword_accepted.
    int32_t credibility;
    bool keyword_accepted;
  } cases[] = {
      {"Accepted", "kwsr_cc.cfg", R"(, "threshold2": 60)", true, 75.0f, 0, true},
      {"AcceptedBelowHigh", "kwsr_cc.cfg", R"(, "threshold2": 60, "high_threshold": 90)", true,
       75.0f, 1, true},
      {"Suspected", "kwsr_cc.cfg",
       R"(, "threshold2": 80, "vec_threshold1_transmit": "-0.02", "vec_threshold2_transmit": "50")",
       true, 75.0f, 2, false},
      {"Rejected", "kwsr_cc.cfg",
       R"(, "threshold2": 80, "vec_threshold1_transmit": "-0.02", "vec_threshold2_transmit": "90")",
       false, 0, 0, false},
      {"NamedModelMissing", "kwsr_cc.cfg", R"(, "threshold2": 80, "cc_name": "none")", true, 100.0f,
       0, true},
      {"NoClassifier", "kwsr.cfg", R"(, "threshold2": 80)", true, 0.0f, 0, true},
  };
  for (bool pack : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pack ? " pack" : " directory"));
      const Outcome o = RunOracle(c.config, pack, c.keys);
      // The decoder must have found something in every case, so an empty list in Rejected comes
      // from the confidence pass and not from a missed keyword.
      EXPECT_GT(o.detections, 0u);
      ASSERT_EQ(c.listed, !o.spotted.empty());
      for (const auto& s : o.spotted) {
        // Without the classifier the confidence is the path's score: 0 when
        // the keyword's frames are all best.
        EXPECT_NEAR(c.confidence, s.confidence, 1e-3) << s.end_time;
        EXPECT_EQ(c.credibility, s.credibility);
      }
      EXPECT_EQ(c.keyword_accepted, o.keyword_accepted);
    }
  }
}

TEST(KwsrConfidencePassTest, EndTimeOffsetAddedOnce) {
  // The runs differ in the offset alone. Adding it twice would move the end by 0.5 instead of
  // 0.25, and the start must not move.
  const Outcome plain = RunOracle("kwsr.cfg", false, "");
  const Outcome shifted = RunOracle("kwsr.cfg", false, R"(, "endtime_offset": 0.25)");
  ASSERT_FALSE(plain.spotted.empty());
  ASSERT_EQ(plain.spotted.size(), shifted.spotted.size());
  for (size_t i = 0; i < plain.spotted.size(); ++i) {
    EXPECT_NEAR(plain.spotted[i].end_time + 0.25f, shifted.spotted[i].end_time, 1e-5);
    EXPECT_FLOAT_EQ(plain.spotted[i].start_time, shifted.spotted[i].start_time);
  }
}

TEST(ConfidenceNetworkLoaderTest, LoadsTheListFromFilesAndPacks) {
  KeywordResult r;
  r.pam_maxam = -0.1f;
  r.segments.resize(2);
  for (const char* quantization : {"", "16bit", "8bit"}) {
    SCOPED_TRACE(quantization);
    ConfidenceClassifierModelSet files;
    // From files, the list is a path with a folder to resolve its entries. From a pack, below, it
    // is an entry name, the folder is empty and the pack's path is given.
    ASSERT_EQ(0, files.ReadFromScp(OracleDir("feat/cc.scp"), OracleDir("feat"), quantization, "",
                                   XnnConfidenceNetworkLoader()));
    ConfidenceClassifierModel* wi = files.FindWordIndependentModel();
    ASSERT_NE(nullptr, wi);
    EXPECT_EQ("wi", wi->name());
    EXPECT_EQ(10u, wi->network()->InputDim());
    ConfidenceClassifier classifier(wi->network(), wi->type());
    ASSERT_TRUE(classifier.Classify(&r));
    // All three quantization settings must reach the same 75, within half a point.
    EXPECT_NEAR(75.0f, r.cc_confidence, 0.5f);

    ConfidenceClassifierModelSet packed;
    ASSERT_EQ(0, packed.ReadFromScp("cc.scp", "", quantization, testing::OraclePack("feat"),
                                    XnnConfidenceNetworkLoader()));
    ASSERT_NE(nullptr, packed.FindWordIndependentModel());
  }
  // A network that does not read fails the list.
  TempDir dir;
  // The junk goes into a copy, so the shared set stays usable for the other tests.
  const std::string set = testing::CopyOracleSet("feat", dir.File("set"));
  redezur::testing::WriteFile(set + "/cc/wi.net", "junk");
  ConfidenceClassifierModelSet broken;
  redezur::testing::LogCapture log;
  EXPECT_EQ(2, broken.ReadFromScp(set + "/cc.scp", set, "", "", XnnConfidenceNetworkLoader()));
  EXPECT_TRUE(broken.models().empty());
  // Called directly, the loader answers a missing file with null, without a model set around it.
  EXPECT_EQ(nullptr, LoadXnnConfidenceNetwork(set + "/cc/missing", "", nullptr));
}

}  // namespace
}  // namespace deradudo
