/*
 * Loads an acoustic model from a tree and a transition model and checks the HMMs it gives for
 * phone windows, its transition-id queries, its written files and its behaviour on bad input.
 * Loading reports failure by returning null and logging, so tests check the pointer before using
 * it, whereas wrong calls on a loaded model throw. Queries rest on one numbering: each (phone,
 * state, pdf) triple owns consecutive transition ids, counted from 1.
 */
#include "common/engine_core/kaldi/kaldi_am.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/engine_core/kaldi/kaldi_test_util.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::ErrorOf;
using testing::FixturePath;

// tri.tree / tri.mdl (make_fixtures.py): phones 1 sil, 2 a, 3 b, 4 c, one
// 3-state left-to-right topology, pdf = (phone - 1) * 3 + class except that
// a's first state before b or c is pdf 12. Thirteen triples, 26 ids.
std::unique_ptr<KaldiAM> Triphone() {
  // The path has no extension; the loader adds .tree and .mdl itself. It returns a raw pointer
  // that the caller owns.
  return std::unique_ptr<KaldiAM>(CreateKaldiAMFromFile(FixturePath("kaldi/tri")));
}

TEST(KaldiAMTest, TriphoneGeometry) {
  auto am = Triphone();
  ASSERT_NE(nullptr, am);
  EXPECT_EQ(1, am->HalfContextWidth());
  EXPECT_EQ(1, am->CentralPosition());
  EXPECT_EQ(3, am->MaxNumEmittingStates());
  // Four phones with three classes give pdfs 0 to 11, and the context-dependent first state of
  // phone 2 adds pdf 12.
  EXPECT_EQ(13, am->NumPdfs());
  EXPECT_EQ(4, am->NumPhones());
  EXPECT_EQ(26, am->NumTransitionIds());
}

TEST(KaldiAMTest, HmmOfPhonesInContext) {
  auto am = Triphone();
  ASSERT_NE(nullptr, am);
  struct Case {
    // Left, central and right phone; the HMM returned is that of the middle one.
    std::vector<uint16_t> window;
    std::vector<int32_t> pdfs;
    std::vector<std::vector<int32_t>> ids;
  };
  // Triples in order: (1,0,0) (1,1,1) (1,2,2) (2,0,3) (2,0,12) (2,1,4) ...
  const Case cases[] = {
      {{1, 2, 3}, {12, 4, 5, -1}, {{9, 10}, {11, 12}, {13, 14}, {}}},
      {{1, 2, 1}, {3, 4, 5, -1}, {{7, 8}, {11, 12}, {13, 14}, {}}},
      {{4, 1, 4}, {0, 1, 2, -1}, {{1, 2}, {3, 4}, {5, 6}, {}}},
  };
  for (const Case& c : cases) {
    std::vector<HmmStateInfo> hmm(7);  // replaced, not appended to
    am->GetHMM(c.window, &hmm);
    ASSERT_EQ(c.pdfs.size(), hmm.size());
    for (size_t s = 0; s < hmm.size(); ++s) {
      EXPECT_EQ(c.pdfs[s], hmm[s].pdf) << s;
      EXPECT_EQ(c.ids[s], hmm[s].transition_ids) << s;
    }
  }
}

TEST(KaldiAMTest, TransitionIdQueries) {
  auto am = Triphone();
  ASSERT_NE(nullptr, am);
  // Ids 9 and 10 belong to triple 5, (2, 0, 12): the odd one is the self-loop at index 0, the even
  // one the forward transition at index 1.
  EXPECT_TRUE(am->IsSelfLoop(9));
  EXPECT_FALSE(am->IsSelfLoop(10));
  EXPECT_FALSE(am->IsForwardTransition(9));
  EXPECT_TRUE(am->IsForwardTransition(10));
  EXPECT_EQ(9, am->SelfLoopOfTransitionId(10));
  EXPECT_EQ(12, am->TransitionIdToPdf(9));
  EXPECT_EQ(2, am->TransitionIdToPhone(9));
  EXPECT_EQ(0, am->TransitionIdToHmmState(10));
  EXPECT_EQ(5, am->TransitionIdToTransitionState(10));
  EXPECT_EQ(1, am->TransitionIdToTransitionIndex(10));
  EXPECT_NEAR(std::log(0.75f), am->GetTransitionLogProb(9), 1e-6);
  EXPECT_NEAR(std::log(0.4f), am->GetTransitionLogProb(26), 1e-6);
}

TEST(KaldiAMTest, CallErrors) {
  auto am = Triphone();
  ASSERT_NE(nullptr, am);
  std::vector<HmmStateInfo> hmm;
  EXPECT_NE(std::string::npos,
            ErrorOf([&] {
              am->GetHMM({1, 2}, &hmm);
            })
                .find("Context size mismatch, ilabel-info [from context FST is 2, "
                      "context-dependency object expects 3"));
  EXPECT_NE(std::string::npos, ErrorOf([&] {
                                 // The width is right, but the central phone 7 is outside phones 1
                                 // to 4 of the topology.
                                 am->GetHMM({1, 7, 1}, &hmm);
                               }).find("phone 7 not covered"));
  for (auto slot : {&KaldiAM::ReservedSlot1, &KaldiAM::ReservedSlot2, &KaldiAM::ReservedSlot3,
                    &KaldiAM::ReservedSlot4}) {
    // Calls each reserved member through its pointer; all must throw the same text.
    EXPECT_EQ("not implemented", ErrorOf([&] { (am.get()->*slot)(); }));
  }
}

TEST(KaldiAMTest, WritesTheBytesOfTheIndependentWriter) {
  for (const char* model : {"kaldi/tri.mdl", "kaldi/tri_dv.mdl"}) {
    // The streams are opened anew in each round, since loading consumes them.
    std::ifstream tree(FixturePath("kaldi/tri.tree"), std::ios::binary);
    std::ifstream mdl(FixturePath(model), std::ios::binary);
    std::unique_ptr<KaldiAM> am(CreateKaldiAMFromStreams(tree, mdl));
    ASSERT_NE(nullptr, am) << model;
    redezur::testing::TempDir dir;
    // The target lies in a subdirectory that the test does not create itself.
    am->WriteToFiles(dir.File("out/am"));
    EXPECT_EQ(redezur::testing::ReadFile(FixturePath("kaldi/tri.tree")),
              redezur::testing::ReadFile(dir.File("out/am.tree")));
    // Doubles are written back as floats.
    EXPECT_EQ(redezur::testing::ReadFile(FixturePath("kaldi/tri.mdl")),
              redezur::testing::ReadFile(dir.File("out/am.mdl")));
  }
}

TEST(KaldiAMTest, MissingFilesGiveNull) {
  redezur::testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  {
    redezur::testing::LogCapture log;
    // With neither file present the result is null and nothing is logged.
    EXPECT_EQ(nullptr, CreateKaldiAMFromFile(dir.File("none")));
    EXPECT_EQ("", log.Text());
  }
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

  // Only the model is written, so the tree is missing. Unlike the case with no files at all, this
  // one must log an error.
  redezur::testing::WriteFile(dir.File("half.mdl"),
                              redezur::testing::ReadFile(FixturePath("kaldi/tri.mdl")));
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, CreateKaldiAMFromFile(dir.File("half")));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.Contains("ERROR (")) << log.Text();
}

TEST(KaldiAMTest, TextTreeIsReportedTwiceThenRefused) {
  // This tree is text and has no binary header, so it must be refused although the model beside it
  // is valid.
  std::istringstream tree("ContextDependency 3 1 ToPdf CE 0 EndContextDependency ");
  std::ifstream mdl(FixturePath("kaldi/tri.mdl"), std::ios::binary);
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, CreateKaldiAMFromStreams(tree, mdl));
  ::testing::internal::GetCapturedStderr();
  const std::string text = log.Text();
  const size_t first = text.find("only support kaldi binary format");
  ASSERT_NE(std::string::npos, first) << text;
  // Searching from first + 1 finds a second occurrence, not the same one again.
  EXPECT_NE(std::string::npos, text.find("only support kaldi binary format", first + 1)) << text;
  EXPECT_NE(std::string::npos, text.find("ReadBinaryCtxDep")) << text;
}

TEST(KaldiAMTest, EveryTruncationFailsCleanly) {
  const std::string tree = redezur::testing::ReadFile(FixturePath("kaldi/tri.tree"));
  const std::string mdl = redezur::testing::ReadFile(FixturePath("kaldi/tri.mdl"));
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  // Tries every proper prefix, from the empty file to one missing only its last byte. The full
  // length is left out because it loads. New streams are needed each time, since a failed read
  // leaves them partly consumed.
  for (size_t n = 0; n < tree.size(); ++n) {
    std::istringstream t(tree.substr(0, n));
    std::istringstream m(mdl);
    EXPECT_EQ(nullptr, CreateKaldiAMFromStreams(t, m)) << n;
  }
  // The same for the model, now with a complete tree, so that a failure can only come from the
  // shortened model.
  for (size_t n = 0; n < mdl.size(); ++n) {
    std::istringstream t(tree);
    std::istringstream m(mdl.substr(0, n));
    EXPECT_EQ(nullptr, CreateKaldiAMFromStreams(t, m)) << n;
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace deradudo
