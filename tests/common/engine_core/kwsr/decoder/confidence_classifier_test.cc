/*
 * Checks how keyword detections become feature columns and then a confidence in percent. A fixed
 * detection is run through the classifier with small networks whose answers can be worked out by
 * hand, in both the word-dependent and the word-independent layout. The logistic network also
 * keeps the column it was given, which exposes the feature order. The last test swaps in a real
 * log-softmax layer and recomputes its softmax independently.
 */
#include "common/engine_core/kwsr/decoder/confidence_classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/kwsr/decoder/confidence_features.h"
#include "common/engine_core/kwsr/decoder/xnn_confidence_network.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// A logistic two-class network: log P(class 1) = -log(1 + exp(-w.x)).
// Records the column it is given, so the feature rows can be read back.
class LogisticNetwork : public ConfidenceNetwork {
 public:
  explicit LogisticNetwork(std::vector<float> weights) : weights_(std::move(weights)) {}
  size_t InputDim() const override { return weights_.size(); }
  float ClassOneLogProb(const float* column) override {
    // Copies as many floats as InputDim reports. An empty copy therefore shows that the classifier
    // never evaluated the network.
    seen_.assign(column, column + weights_.size());
    double z = 0.0;
    for (size_t i = 0; i < weights_.size(); ++i) z += weights_[i] * column[i];
    // The log1p form keeps precision when the probability is near one. For z = 0 it gives -log 2,
    // which is 50 percent.
    return static_cast<float>(-std::log1p(std::exp(-z)));
  }
  const std::vector<float>& seen() const { return seen_; }

 private:
  std::vector<float> weights_;
  std::vector<float> seen_;
};

// Builds a detection with distinct whole-keyword values. The total duration stays 0.5 whatever the
// segment count, so relative durations are easy to predict: segment 0 lasts 0.1, which is 0.2 of
// the total.
KeywordResult Detection(size_t segments) {
  KeywordResult r;
  r.keyword = "hey";
  r.pduration = 0.5f;
  r.pam = -1.0f;
  r.pam_maxam = -0.2f;
  r.pam_sil = 0.3f;
  r.pam_gbg = 0.4f;
  r.psil_gbg = 0.1f;
  for (size_t k = 0; k < segments; ++k) {
    KeywordSegment s;
    s.duration = 0.1f * (k + 1);
    s.rel_duration = 99.0f;  // not used: recomputed from the durations
    s.am = -1.0f - k;
    s.am_maxam = -0.1f * (k + 1);
    s.am_sil = 0.5f;
    s.am_gbg = 0.6f;
    s.sil_gbg = 0.7f;
    r.segments.push_back(s);
  }
  return r;
}

TEST(ConfidenceClassifierTest, WordDependentFeaturesAndConfidence) {
  // Six features describe the whole keyword and seven each segment, so two segments need 20
  // inputs.
  LogisticNetwork net(std::vector<float>(6 + 7 * 2, 0.5f));
  ConfidenceClassifier classifier(&net, kConfidenceWordDependent);
  KeywordResult r = Detection(2);
  ASSERT_TRUE(classifier.Classify(&r));
  // After the six keyword values, each segment gives its duration, its share of the total, then
  // its five scores. Segment 1 has 0.2 / 0.5 = 0.4 as its share, not the 99 stored in the
  // detection.
  const std::vector<float> want = {0.5f, -1.0f, -0.2f, 0.3f, 0.4f, 0.1f,  0.1f,  0.2f, -1.0f, -0.1f,
                                   0.5f, 0.6f,  0.7f,  0.2f, 0.4f, -2.0f, -0.2f, 0.5f, 0.6f,  0.7f};
  ASSERT_EQ(want.size(), net.seen().size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(want[i], net.seen()[i]) << i;
  // The column sums to 1.3, so z is 0.65 and the confidence about 65.7 percent.
  double z = 0.0;
  for (float v : want) z += 0.5 * v;
  EXPECT_NEAR(100.0 / (1.0 + std::exp(-z)), r.cc_confidence, 1e-3);
}

TEST(ConfidenceClassifierTest, WordDependentFeaturesThatDoNotFitAreSkipped) {
  redezur::testing::LogCapture log;
  struct Case {
    size_t input_dim;
    size_t segments;
  };
  // Two segments need 20 inputs, so 13 is one segment short and 27 one too many. One segment needs
  // 13, so 6 leaves no room for it.
  for (const Case& c : {Case{13, 2}, Case{27, 2}, Case{6, 1}}) {
    LogisticNetwork net(std::vector<float>(c.input_dim, 1.0f));
    ConfidenceClassifier classifier(&net, kConfidenceWordDependent);
    KeywordResult r = Detection(c.segments);
    // A marker value, to show that a skipped detection keeps the confidence it had.
    r.cc_confidence = 42.0f;
    EXPECT_FALSE(classifier.Classify(&r)) << c.input_dim;
    EXPECT_FLOAT_EQ(42.0f, r.cc_confidence);
    EXPECT_TRUE(net.seen().empty());
  }
  EXPECT_TRUE(log.Contains("features, but its confidence network takes"));
}

TEST(ConfidenceClassifierTest, WordIndependentFeatures) {
  std::vector<float> column;
  FillWordIndependentFeatures(Detection(3), &column);
  ASSERT_EQ(10u, column.size());
  // Rows 6 to 9 are the maximum, minimum, mean and standard deviation of the segments' am_maxam.
  // For -0.1, -0.2 and -0.3 the squared deviations sum to 0.02, and they are divided by 3, not by
  // 2.
  EXPECT_FLOAT_EQ(-0.1f, column[6]);
  EXPECT_FLOAT_EQ(-0.3f, column[7]);
  EXPECT_NEAR(-0.2f, column[8], 1e-7);
  EXPECT_NEAR(std::sqrt(0.02f / 3.0f), column[9], 1e-6);
  // Without segments the maximum and minimum keep their starting extremes, the mean is 0 and the
  // deviation is not a number. The column still has to be filled.
  FillWordIndependentFeatures(Detection(0), &column);
  EXPECT_EQ(std::numeric_limits<float>::lowest(), column[6]);
  EXPECT_EQ(std::numeric_limits<float>::max(), column[7]);
  EXPECT_EQ(0.0f, column[8]);
  EXPECT_TRUE(std::isnan(column[9]));

  // A network whose class-1 log-probability is 0 gives 100 percent.
  struct Sure : ConfidenceNetwork {
    size_t InputDim() const override { return 10; }
    float ClassOneLogProb(const float*) override { return 0.0f; }
  } sure;
  ConfidenceClassifier classifier(&sure, kConfidenceWordIndependent);
  // Four segments fit the same ten inputs, since this layout summarises segments instead of
  // listing them.
  KeywordResult r = Detection(4);
  ASSERT_TRUE(classifier.Classify(&r));
  EXPECT_FLOAT_EQ(100.0f, r.cc_confidence);
}

}  // namespace
}  // namespace deradudo

namespace deradudo {
namespace {

// One float log-softmax layer of two classes, evaluated by the network
// evaluator: the classifier's confidence is 100 x softmax(W'x + b)[1].
TEST(XnnConfidenceNetworkTest, ClassOneProbabilityInPercent) {
  const size_t dim = kWordIndependentFeatures;
  auto layer = std::make_unique<xnnLogSoftmaxLayer<xnnFloatRuntimeMatrix>>();
  // Inputs are the rows and classes the columns. The weights are also kept in w0 and w1, because
  // the layer is moved into the network before the expected value is computed.
  layer->Weight().Resize(dim, 2);
  layer->Bias().Resize(2, 1);
  std::vector<float> w0(dim), w1(dim);
  for (size_t i = 0; i < dim; ++i) {
    w0[i] = 0.05f * static_cast<float>(i);
    w1[i] = -0.03f * static_cast<float>(i) + 0.1f;
    layer->Weight().At(i, 0) = w0[i];
    layer->Weight().At(i, 1) = w1[i];
  }
  layer->Bias().At(0, 0) = 0.2f;
  layer->Bias().At(1, 0) = -0.1f;
  auto network = std::make_unique<xnnNetwork>();
  network->Append(std::move(layer));
  XnnConfidenceNetwork net(std::move(network));
  ASSERT_EQ(dim, net.InputDim());
  ConfidenceClassifier classifier(&net, kConfidenceWordIndependent);
  for (size_t segments : {1u, 3u}) {
    KeywordResult r = Detection(segments);
    ASSERT_TRUE(classifier.Classify(&r));
    std::vector<float> x;
    FillWordIndependentFeatures(r, &x);
    double z0 = 0.2, z1 = -0.1;
    for (size_t i = 0; i < dim; ++i) {
      z0 += w0[i] * x[i];
      z1 += w1[i] * x[i];
    }
    // The two-class softmax reduces to 1 / (1 + exp(z0 - z1)). With the biases alone, 0.2 and
    // -0.1, that would be about 42.6 percent.
    EXPECT_NEAR(100.0 / (1.0 + std::exp(z0 - z1)), r.cc_confidence, 1e-3) << segments;
  }
}

}  // namespace
}  // namespace deradudo
