/*
 * Builds Kaldi transition models and vectors byte by byte and checks what the readers make of
 * them. The output of Topology is nested in that of Model, and Read turns the string into a
 * TransitionModel; damaged variants take the same path and are judged by the error text that
 * ErrorOf catches. Warnings are collected by a LogCapture, which has to exist before the read that
 * raises them. The vector tests feed streams straight into Vector<float>, in binary and in text
 * form.
 */
#include "common/engine_core/kaldi/transition_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/kaldi_test_util.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace kaldi {
namespace {

using testing::ErrorOf;
using testing::F32;
using testing::I32;
using testing::IntVec;
using testing::Tok;

// Phone 10: states 0 and 1 emit (classes 0, 1) with a self-loop and a
// forward transition each; state 2 is final.
std::string Topology(float self_loop) {
  std::string t = Tok("<Topology>") + IntVec({10});
  std::string phone2idx(1, '\x04');
  // The map is indexed by phone number, so reaching phone 10 takes 11 entries. Phones 0 to 9 get
  // -1, which means not covered, and phone 10 gets entry 0.
  const int32_t n = 11;
  phone2idx.append(reinterpret_cast<const char*>(&n), 4);
  for (int i = 0; i < 11; ++i) {
    const int32_t v = i == 10 ? 0 : -1;
    phone2idx.append(reinterpret_cast<const char*>(&v), 4);
  }
  t += phone2idx + I32(1) + I32(3);
  // Each state is its class, its transition count and then pairs of target state and probability.
  t += I32(0) + I32(2) + I32(0) + F32(self_loop) + I32(1) + F32(1 - self_loop);
  t += I32(1) + I32(2) + I32(1) + F32(0.5f) + I32(2) + F32(0.5f);
  t += I32(-1) + I32(0);
  return t + Tok("</Topology>");
}

// Each triple is phone, HMM state and pdf. Nothing is checked here, so a test can also build a
// model that the reader must refuse.
std::string Model(const std::vector<std::vector<int32_t>>& triples,
                  const std::vector<float>& log_probs, float self_loop = 0.5f) {
  std::string m = Tok("<TransitionModel>") + Topology(self_loop) + Tok("<Triples>") +
                  I32(static_cast<int32_t>(triples.size()));
  for (const auto& t : triples) m += I32(t[0]) + I32(t[1]) + I32(t[2]);
  // The floats follow the count as one raw block, without the size byte that F32 would put before
  // each value.
  m += Tok("</Triples>") + Tok("<LogProbs>") + Tok("FV") +
       I32(static_cast<int32_t>(log_probs.size()));
  m.append(reinterpret_cast<const char*>(log_probs.data()), 4 * log_probs.size());
  return m + Tok("</LogProbs>") + Tok("</TransitionModel>");
}

// Transition ids start at 1, so entry 0 is a placeholder, and two triples with two transitions
// each need 1 + 4 = 5 entries.
const std::vector<float> kLogProbs = {0.0f, std::log(0.5f), std::log(0.5f), std::log(0.5f),
                                      std::log(0.5f)};

TransitionModel Read(const std::string& bytes) {
  TransitionModel model;
  std::istringstream is(bytes);
  model.Read(is, true);
  return model;
}

TEST(TransitionModelTest, IdsAndStatesOfTwoTriples) {
  TransitionModel m = Read(Model({{10, 0, 5}, {10, 1, 7}}, kLogProbs));
  // States count from 1 as well. State 1 owns ids 1 and 2, state 2 owns ids 3 and 4, and the
  // closing 5 is one past the last id, so the ids of state s end just before entry s + 1.
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 5}), m.FirstIdOfState());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 2, 2}), m.StateOfId());
  // The count is the highest pdf plus one, 7 + 1 = 8, although only pdfs 5 and 7 occur.
  EXPECT_EQ(8, m.NumPdfs());
  EXPECT_EQ(4, m.NumTransitionIds());
  EXPECT_EQ(10, m.NumPhones());
  struct Case {
    int32_t id, state, index, hmm_state, pdf;
    bool self_loop;
  };
  // An id is the first id of its state plus the transition index: id 4 is 3 + 1, hence state 2,
  // index 1.
  for (const Case& c : {Case{1, 1, 0, 0, 5, true}, Case{2, 1, 1, 0, 5, false},
                        Case{3, 2, 0, 1, 7, true}, Case{4, 2, 1, 1, 7, false}}) {
    EXPECT_EQ(c.state, m.TransitionIdToTransitionState(c.id));
    EXPECT_EQ(c.index, m.TransitionIdToTransitionIndex(c.id));
    EXPECT_EQ(c.id, m.PairToTransitionId(c.state, c.index));
    EXPECT_EQ(10, m.TransitionIdToPhone(c.id));
    EXPECT_EQ(c.hmm_state, m.TransitionIdToHmmState(c.id));
    EXPECT_EQ(c.pdf, m.TransitionIdToPdf(c.id));
    EXPECT_EQ(c.self_loop, m.IsSelfLoop(c.id)) << c.id;
  }
  EXPECT_EQ(1, m.SelfLoopOf(1));
  EXPECT_EQ(3, m.SelfLoopOf(2));
  EXPECT_FLOAT_EQ(std::log(0.5f), m.GetNonSelfLoopLogProb(1));
}

TEST(TransitionModelTest, TripleLookup) {
  TransitionModel m = Read(Model({{10, 0, 5}, {10, 1, 7}}, kLogProbs));
  EXPECT_EQ(2, m.TripleToTransitionState(10, 1, 7));
  EXPECT_EQ(1, m.TripleToTransitionState(10, 0, 5));
  // Phone and HMM state exist here and only the pdf differs, so the lookup has to compare the
  // whole triple.
  const std::string err = ErrorOf([&] { m.TripleToTransitionState(10, 1, 6); });
  EXPECT_NE(std::string::npos,
            err.find("TransitionModel::TripleToTransitionState, triple not found. (incompatible "
                     "tree and model?)"))
      << err;
}

TEST(TransitionModelTest, CertainSelfLoopWarnsAndFloorsTheRest) {
  std::vector<float> log_probs = kLogProbs;
  log_probs[1] = 0.0f;  // self-loop probability 1
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  TransitionModel m = Read(Model({{10, 0, 5}, {10, 1, 7}}, log_probs));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  const std::string err = log.Text();
  EXPECT_NE(std::string::npos, err.find("ComputeDerivedOfProbs(): non-self-loop prob is 0")) << err;
  // A self-loop of probability 1 leaves 1 - 1 = 0 for the other transition, whose log would be
  // minus infinity; the floor of 1e-10 keeps it finite.
  EXPECT_FLOAT_EQ(std::log(1e-10f), m.GetNonSelfLoopLogProb(1));
}

TEST(TransitionModelTest, WriteReadRoundTrip) {
  TransitionModel m = Read(Model({{10, 0, 5}, {10, 1, 7}}, kLogProbs));
  for (bool binary : {true, false}) {
    std::ostringstream first;
    m.Write(first, binary);
    TransitionModel back;
    std::istringstream is(first.str());
    back.Read(is, binary);
    std::ostringstream second;
    back.Write(second, binary);
    EXPECT_EQ(first.str(), second.str());
    EXPECT_EQ(m.StateOfId(), back.StateOfId());
  }
  std::ostringstream os;
  m.Write(os, true);
  // A mistake shared by Write and Read would survive the round trip, so the bytes are also
  // compared with the hand-built model.
  EXPECT_EQ(Model({{10, 0, 5}, {10, 1, 7}}, kLogProbs), os.str());
}

TEST(TransitionModelTest, InconsistentModelsAreRefused) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // A wrong order and a duplicate are both reported at the later triple, index 1. Pdf 2147483647
  // is the largest int32, so a count of pdf plus one would overflow. The cut at 200 bytes falls
  // inside the first triple: its values begin after byte 194, the phone takes five bytes, and only
  // the size byte of the HMM state is left.
  const Case cases[] = {
      {Model({{10, 1, 7}, {10, 0, 5}}, kLogProbs), "triples are not sorted and unique at 1"},
      {Model({{10, 0, 5}, {10, 0, 5}}, kLogProbs), "triples are not sorted and unique at 1"},
      {Model({{10, 0, 5}, {10, 9, 7}}, kLogProbs), "names HMM state 9 of phone 10"},
      {Model({{10, 0, -1}, {10, 1, 7}}, kLogProbs), "negative pdf in triple 0"},
      {Model({{10, 0, 5}, {10, 1, 2147483647}}, kLogProbs),
       "pdf 2147483647 in triple 1 leaves no pdf count"},
      {Model({{3, 0, 5}}, {0.0f, 0.0f, 0.0f}), "TopologyForPhone(), phone 3 not covered."},
      {Model({{10, 0, 5}, {10, 1, 7}}, {0.0f, 0.0f}), "2 log probs for 4 transition ids"},
      {Model({{10, 0, 5}, {10, 1, 7}}, kLogProbs).substr(0, 200), "ERROR ("},
  };
  for (const Case& c : cases) {
    // An accepted model gives "", in which no message is found, so it fails the check.
    const std::string err = ErrorOf([&] { Read(c.bytes); });
    EXPECT_NE(std::string::npos, err.find(c.message)) << c.message << " / " << err;
  }
}

TEST(KaldiVectorTest, BinaryFormsAndPrecisions) {
  std::string dv = Tok("DV") + I32(2);
  const double values[2] = {1.5, -2.25};
  dv.append(reinterpret_cast<const char*>(values), sizeof(values));
  Vector<float> v;
  std::istringstream is(dv);
  v.Read(is, true);
  ASSERT_EQ(2, v.Dim());
  EXPECT_FLOAT_EQ(1.5f, v(0));
  EXPECT_FLOAT_EQ(-2.25f, v(1));

  std::istringstream again(dv);
  // Adding puts the stream's values on top of the current ones, so 1.5 becomes 3.
  v.Read(again, true, true);  // adding
  EXPECT_FLOAT_EQ(3.0f, v(0));
  // The header promises three floats, 12 bytes, but only 4 follow.
  std::string short_fv = Tok("FV") + I32(3) + std::string(4, '\0');
  std::istringstream truncated(short_fv);
  EXPECT_NE(std::string::npos,
            ErrorOf([&] { v.Read(truncated, true); }).find("truncated stream? (size = 3)"));
  std::istringstream wrong(Tok("XV") + I32(0));
  EXPECT_NE(std::string::npos,
            ErrorOf([&] { v.Read(wrong, true); }).find(": Expected token FV, got XV"));
  // The 2 in the expected message is the dimension v had before the two failed reads.
  std::istringstream added(Tok("FV") + I32(1) + std::string(4, '\0'));
  EXPECT_NE(std::string::npos, ErrorOf([&] {
                                 v.Read(added, true, true);
                               }).find("adding but dimensions mismatch 2 vs. 1"));
}

TEST(KaldiVectorTest, TextForms) {
  struct Case {
    std::string text;
    std::vector<float> values;
    std::string error;
    std::string rest;
  };
  const Case cases[] = {
      {" [ 1 2 3 ]\nnext", {1, 2, 3}, "", "next"},
      {"[]", {}, "", ""},
      {"[ 1 2\n 3 ]\n", {}, "Newline found while reading vector (maybe it's a matrix?)", ""},
      {"( 1 ]", {}, "Expected \"[\" but got (", ""},
      {"[ 1 x ]", {}, "Expecting numeric vector data, got x", ""},
      {"[ 1 2", {}, "EOF while reading vector data.", ""},
      {"", {}, "EOF while trying to read vector.", ""},
  };
  for (const Case& c : cases) {
    Vector<float> v;
    std::istringstream is(c.text);
    const std::string err = ErrorOf([&] { v.Read(is, false); });
    if (c.error.empty()) {
      EXPECT_EQ("", err);
      ASSERT_EQ(static_cast<int32_t>(c.values.size()), v.Dim());
      for (size_t i = 0; i < c.values.size(); ++i) EXPECT_FLOAT_EQ(c.values[i], v(i));
      // A good read also consumes the newline after the bracket, so the next line starts at
      // "next".
      std::string rest;
      std::getline(is, rest);
      EXPECT_EQ(c.rest, rest);
    } else {
      EXPECT_NE(std::string::npos, err.find("Failed to read vector from stream.  ")) << err;
      EXPECT_NE(std::string::npos, err.find(c.error)) << err;
    }
  }
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  Vector<float> special;
  std::istringstream is("[ Inf nan ]");
  special.Read(is, false);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  const std::string err = log.Text();
  EXPECT_TRUE(std::isinf(special(0)));
  EXPECT_TRUE(std::isnan(special(1)));
  EXPECT_NE(std::string::npos, err.find("Reading infinite value into vector."));
  EXPECT_NE(std::string::npos, err.find("Reading NaN value into vector."));
}

TEST(KaldiVectorTest, ResizeModes) {
  Vector<float> v(3);
  v(0) = 1;
  v(1) = 2;
  v(2) = 3;
  v.Resize(5, kCopyData);
  EXPECT_EQ(5, v.Dim());
  EXPECT_FLOAT_EQ(3, v(2));
  EXPECT_FLOAT_EQ(0, v(4));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(v.Data()) % 16);
  // Resizing to the same length with kUndefined keeps the old values, while kSetZero clears them.
  v.Resize(5, kUndefined);
  EXPECT_FLOAT_EQ(2, v(1));
  v.Resize(5, kSetZero);
  EXPECT_FLOAT_EQ(0, v(1));
  v.Resize(0);
  EXPECT_EQ(nullptr, v.Data());
}

}  // namespace
}  // namespace kaldi
}  // namespace deradudo
