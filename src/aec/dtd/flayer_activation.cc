/*
 * Applies activations in place to float arrays, chosen by type through a function pointer. Tanh
 * and sigmoid share one interpolated table, and the two softmax forms share the exponential step.
 */
#include "aec/dtd/flayer_activation.h"

#include <cfloat>
#include <cmath>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {
namespace {

struct TanhTable {
  float t[201];
  TanhTable() {
    for (int k = 0; k <= 200; ++k) t[k] = static_cast<float>(std::tanh(0.04 * k));
    // Forces the last point to 1 so that values just below 8 join the saturated range without a
    // step.
    t[200] = 1.0f;
  }
};

const TanhTable& Table() {
  // Built on first use; the language makes this initialisation thread-safe.
  static const TanhTable table;
  return table;
}

void Linear(float*, int32_t) {}

void Relu(float* x, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] >= 0.0f ? x[i] : 0.0f;
}

void Tanh(float* x, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = tanh_approx(x[i]);
}

void Sigmoid(float* x, int32_t n) {
  // Uses sigmoid(x) = 0.5 + 0.5 tanh(x / 2), so the result is exactly 1 from x = 16 up and 0 from
  // -16 down.
  for (int32_t i = 0; i < n; ++i) x[i] = 0.5f + 0.5f * tanh_approx(x[i] * 0.5f);
}

// Exponentials of the max-subtracted values and 1 / their sum (0 when the
// sum is too small to normalise).
float Exponentials(float* x, int32_t n) {
  float m = -FLT_MAX;
  for (int32_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // Subtracting the maximum keeps every exponent at or below zero, so finite inputs cannot
    // overflow. Inputs 1 and 3 give 0.135 and 1, and softmax then yields 0.119 and 0.881.
    x[i] = std::exp(x[i] - m);
    s += x[i];
  }
  return s >= 1e-6f ? 1.0f / s : 0.0f;
}

void Softmax(float* x, int32_t n) {
  if (n <= 0) return;
  float inv = Exponentials(x, n);
  if (inv == 0.0f) return;
  for (int32_t i = 0; i < n; ++i) x[i] *= inv;
}

void LogSoftmax(float* x, int32_t n) {
  if (n <= 0) return;
  float inv = Exponentials(x, n);
  if (inv == 0.0f) return;
  for (int32_t i = 0; i < n; ++i) x[i] = std::log(x[i] * inv);
}

}  // namespace

float tanh_approx(float x) {
  if (x >= 8.0f) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;  // also NaN
  const float a = std::fabs(x);
  const int k = static_cast<int>(std::floor(25.0f * a + 0.5f));
  const float t = Table().t[k];
  const float r = a - 0.04f * static_cast<float>(k);
  // Second-order Taylor step from the nearest table point. For x = 0.5, k is 13, t is tanh(0.52) =
  // 0.4777 and r is -0.02, giving 0.4621.
  const float y = t + r * (1.0f - t * t) * (1.0f - t * r);
  return x >= 0.0f ? y : -y;
}

int activation_create(int32_t type, fl_activation* out) {
  static void (*const kApply[6])(float*, int32_t) = {Linear,  Relu,    Tanh,
                                                     Sigmoid, Softmax, LogSoftmax};
  if (type < 0 || type > 5) return kFlInvalid;
  // Builds the table at creation rather than during the first apply.
  Table();
  *out = fl_activation{type, kApply[type]};
  return kFlOk;
}

void activation_apply(const fl_activation* a, fl_vector* v) { a->apply(v->data, v->len); }
void activation_apply_n(const fl_activation* a, float* x, int32_t n) { a->apply(x, n); }
int32_t activation_type(const fl_activation* a) { return a->type; }
void activation_free(fl_activation* a) { a->apply = nullptr; }

}  // namespace aec
}  // namespace redezur
