/*
 * Checks the text that a KeywordResult prints, the statistics over its segments, its default
 * values and its deletion. Segment and Result fill records with fixed numbers, so the expected
 * lines can be written out as constants.
 */
#include "common/engine_core/kwsr/decoder/keyword_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace deradudo {
namespace {

// Only the name and am_maxam vary, since am_maxam is the value the segment statistics are taken
// over.
KeywordSegment Segment(const std::string& name, float am_maxam) {
  KeywordSegment s;
  s.name = name;
  s.start_time = 0.1f;
  s.end_time = 0.3f;
  s.duration = 0.2f;
  s.rel_duration = 0.5f;
  s.am = -1.0f;
  s.am_maxam = am_maxam;
  s.am_sil = 2.0f;
  s.am_gbg = 3.0f;
  s.sil_gbg = 4.0f;
  return s;
}

KeywordResult Result(bool is_main) {
  KeywordResult r;
  r.keyword = "hey";
  r.type = "wakeup";
  r.is_main = is_main;
  r.start_time = 0.1f;
  r.end_time = 0.5f;
  r.cc_confidence = 87.5f;
  r.cc_threshold = 60.0f;
  r.pduration = 0.4f;
  r.pam = -0.25f;
  r.pam_maxam = -0.125f;
  r.pam_sil = 1.5f;
  r.pam_gbg = 2.5f;
  r.psil_gbg = 1.0f;
  return r;
}

TEST(KeywordResultTest, PrintFormat) {
  KeywordResult r = Result(true);
  std::ostringstream one;
  r.Print(one);
  EXPECT_EQ(
      "\t[0.1~0.5], keyword:hey  type:wakeup  is_main:true  cc_confidence:87.5  cc_threshold:60  "
      "pduration:0.4  pam:-0.25 pam_maxam:-0.125  pam_sil:1.5  pam_gbg:2.5  psil_gbg:1\n",
      one.str());
  r.segments.push_back(Segment("he", -0.5f));
  std::ostringstream two;
  r.Print(two);
  EXPECT_EQ(one.str() +
                "\t\t(0.1~0.3] segment:he duration:0.2 rel_duration:0.5 am:-1 am_maxam:-0.5 "
                "am_sil:2 am_gbg:3 sil_gbg:4\n",
            two.str());
}

TEST(KeywordResultTest, ScoreStats) {
  KeywordResult main = Result(true);
  // A main keyword prints seven figures for each segment, while the other kind below prints four
  // statistics over all of its segments.
  main.segments = {Segment("a", -0.5f), Segment("b", -0.25f)};
  std::ostringstream m;
  main.PrintScoreStats(m);
  EXPECT_EQ("\t0.5 0.4 -0.25 -0.125 1.5 2.5 1 0.2 0.5 -1 -0.5 2 3 4 0.2 0.5 -1 -0.25 2 3 4 \n",
            m.str());

  KeywordResult other = Result(false);
  other.segments = {Segment("a", -0.5f), Segment("b", -0.25f), Segment("c", 0.0f)};
  std::ostringstream o;
  other.PrintScoreStats(o);
  // max, min, mean, population deviation of am_maxam
  std::ostringstream want;
  // For -0.5, -0.25 and 0 the mean is -0.25 and the squared deviations add up to 0.125, which is
  // divided by 3, not 2. The values go through a stream so that they are rounded like the printed
  // ones.
  want << "\t0.5 0.4 -0.25 -0.125 1.5 2.5 1 " << 0.0f << " " << -0.5f << " " << -0.25f << " "
       << std::sqrt(0.125f / 3.0f) << " \n";
  EXPECT_EQ(want.str(), o.str());

  // Without segments max lies below min, so the two don't form a usable range. The deviation needs
  // isnan because NaN compares unequal even to itself.
  const SegmentMaxamStats none = ComputeSegmentMaxamStats({});
  EXPECT_EQ(std::numeric_limits<float>::lowest(), none.max);
  EXPECT_EQ(std::numeric_limits<float>::max(), none.min);
  EXPECT_EQ(0.0f, none.mean);
  EXPECT_TRUE(std::isnan(none.stddev));
}

TEST(KeywordResultTest, DefaultsAndDelete) {
  KeywordResult* r = new KeywordResult();
  EXPECT_EQ(-1, r->keyword_index);
  EXPECT_FLOAT_EQ(-1.0f, r->tail_speech_begin);
  EXPECT_FLOAT_EQ(-10.0f, r->amscore);
  EXPECT_FLOAT_EQ(-10.0f, r->amscore_avg);
  r->segments.resize(1);
  EXPECT_FLOAT_EQ(-10.0f, r->segments[0].amscore_avg);
  EXPECT_FLOAT_EQ(0.0f, r->segments[0].am);
  // Takes the address of the pointer so that it can also clear the caller's copy, which makes the
  // repeated call harmless.
  DeleteKeywordResult(&r);
  EXPECT_EQ(nullptr, r);
  DeleteKeywordResult(&r);  // a second call does nothing
  EXPECT_EQ(nullptr, r);
}

}  // namespace
}  // namespace deradudo
