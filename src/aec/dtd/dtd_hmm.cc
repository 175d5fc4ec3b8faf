/*
 * Tracks hidden states frame by frame. Each step makes a forward update of the state
 * probabilities, blends the frame's joint probabilities into the transition matrix, then extends a
 * Viterbi pass whose back pointers go into one ring per state. A traceback follows those rings
 * from the best state of the latest step. Step and traceback return pointers to buffers inside the
 * model, which later calls overwrite.
 */
#include "aec/dtd/dtd_hmm.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {
namespace {

// Adds 0.001 to every transition before rescaling. Without it an entry that reached zero would
// stay there, since the joint probability in dtd_hmm_step is a product with that same entry.
void NormalizeRows(dtd_hmm* h) {
  const int32_t s = h->states;
  for (int32_t i = 0; i < s; ++i) {
    float* row = h->a + i * s;
    for (int32_t j = 0; j < s; ++j) row[j] += 0.001f;
    prob_normalize(row, s);
  }
}

}  // namespace

void prob_normalize(float* v, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += v[i];
  if (sum >= 1e-6f) {
    for (int32_t i = 0; i < n; ++i) v[i] /= sum;
  } else {
    for (int32_t i = 0; i < n; ++i) v[i] = 1.0f / static_cast<float>(n);
  }
}

int dtd_hmm_create(int32_t states, int32_t history, dtd_hmm** out, float p) {
  if (states < 1) return kFlInvalid;
  auto* h = static_cast<dtd_hmm*>(std::calloc(1, sizeof(dtd_hmm)));
  if (h == nullptr) return kFlNoMemory;
  h->states = states;
  h->history = history < 1 ? 100 : history;
  h->p = p > 0.0f ? p : 0.99f;
  const size_t s = static_cast<size_t>(states);
  h->a = static_cast<float*>(std::calloc(s * s, 4));
  h->x = static_cast<float*>(std::calloc(s * s, 4));
  h->alpha = static_cast<float*>(std::calloc(s, 4));
  h->alpha_new = static_cast<float*>(std::calloc(s, 4));
  h->delta = static_cast<float*>(std::calloc(s, 4));
  h->delta_new = static_cast<float*>(std::calloc(s, 4));
  h->back = static_cast<int32_t*>(std::calloc(s * static_cast<size_t>(h->history), 4));
  h->path = static_cast<int32_t*>(std::calloc(static_cast<size_t>(h->history), 4));
  if (!h->a || !h->x || !h->alpha || !h->alpha_new || !h->delta || !h->delta_new || !h->back ||
      !h->path) {
    // The struct came from calloc, so pointers that were not obtained are null, which free
    // accepts.
    dtd_hmm_free(h);
    return kFlNoMemory;
  }
  dtd_hmm_init(h);
  *out = h;
  return kFlOk;
}

void dtd_hmm_init(dtd_hmm* h) {
  const int32_t s = h->states;
  const float sf = static_cast<float>(s);
  for (int32_t i = 0; i < s; ++i) h->alpha[i] = 1.0f;
  // State 0 starts favoured: with two states the weights 3 and 1 become 0.75 and 0.25.
  h->alpha[0] += sf;
  prob_normalize(h->alpha, s);
  std::memcpy(h->delta, h->alpha, static_cast<size_t>(s) * 4);
  for (int32_t i = 0; i < s * s; ++i) h->a[i] = 1.0f;
  // Staying gets the most weight and moving on to the next state, cyclically, gets half the bonus.
  // Two states give rows (3, 2) and (2, 3), so about 0.6 to stay and 0.4 to switch.
  for (int32_t i = 0; i < s; ++i) h->a[i * s + i] += sf;
  for (int32_t i = 0; i + 1 < s; ++i) h->a[i * s + i + 1] += sf / 2.0f;
  h->a[(s - 1) * s] += sf / 2.0f;
  NormalizeRows(h);
  dtd_hmm_reset(h);
}

// Forgets the path only; the adapted transitions, alpha and delta keep their values. Zeroed back
// pointers make slots not yet written trace back to state 0.
void dtd_hmm_reset(dtd_hmm* h) {
  std::memset(h->back, 0, static_cast<size_t>(h->states) * h->history * 4);
  std::memset(h->path, 0, static_cast<size_t>(h->history) * 4);
  h->ring_pos = 0;
  h->best = 0;
}

const float* dtd_hmm_step(dtd_hmm* h, const float* o) {
  const int32_t s = h->states;
  float total = 0.0f;
  for (int32_t j = 0; j < s; ++j) h->alpha_new[j] = 0.0f;
  for (int32_t i = 0; i < s; ++i) {
    for (int32_t j = 0; j < s; ++j) {
      // Joint weight of being in i before and in j now, given observation o[j].
      const float v = h->a[i * s + j] * h->alpha[i] * o[j];
      h->x[i * s + j] = v;
      h->alpha_new[j] += v;
      total += v;
    }
  }
  const float t = total > 1e-6f ? total : 1e-6f;
  for (int32_t i = 0; i < s * s; ++i) h->x[i] /= t;
  prob_normalize(h->alpha_new, s);
  // The weight of the new evidence grows with the probability of the row's state.
  for (int32_t i = 0; i < s; ++i) {
    // With p = 0.99 and a state probability of 0.8, m is 0.992, so the new evidence weighs 0.008.
    const float m = h->p + (1.0f - h->alpha_new[i]) * (1.0f - h->p);
    const float n = h->alpha_new[i] > 1e-6f ? h->alpha_new[i] : 1e-6f;
    for (int32_t j = 0; j < s; ++j) {
      h->a[i * s + j] = m * h->a[i * s + j] + (1.0f - m) * h->x[i * s + j] / n;
    }
  }
  // The blended rows need not sum to 1, so they are rescaled before the Viterbi pass below reads
  // them.
  NormalizeRows(h);
  std::memcpy(h->alpha, h->alpha_new, static_cast<size_t>(s) * 4);

  float best_score = -FLT_MAX;
  for (int32_t i = 0; i < s; ++i) {
    float m = -FLT_MAX;
    int32_t arg = 0;
    for (int32_t j = 0; j < s; ++j) {
      const float v = h->a[j * s + i] * h->delta[j];
      // The strict comparison gives a tie to the lowest state.
      if (v > m) {
        m = v;
        arg = j;
      }
    }
    h->back[i * h->history + h->ring_pos] = arg;
    h->delta_new[i] = m * o[i];
    if (h->delta_new[i] > best_score) {
      best_score = h->delta_new[i];
      h->best = i;
    }
  }
  // Rescaling each frame keeps the running products from shrinking towards zero and does not
  // change which path wins.
  prob_normalize(h->delta_new, s);
  std::memcpy(h->delta, h->delta_new, static_cast<size_t>(s) * 4);
  h->ring_pos = (h->ring_pos + 1) % h->history;
  return h->alpha;
}

const int32_t* dtd_hmm_traceback(dtd_hmm* h) {
  const int32_t n = h->history;
  h->path[n - 1] = h->best;
  for (int32_t k = n - 1; k >= 1; --k) {
    // ring_pos is already one past the newest slot, so k = n - 1 lands on the newest. With n = 25
    // and ring_pos = 4, k = 24 reads slot 28 % 25 = 3.
    h->path[k - 1] = h->back[h->path[k] * n + (k + h->ring_pos) % n];
  }
  return h->path;
}

void dtd_hmm_free(dtd_hmm* h) {
  if (h == nullptr) return;
  std::free(h->a);
  std::free(h->x);
  std::free(h->alpha);
  std::free(h->alpha_new);
  std::free(h->delta);
  std::free(h->delta_new);
  std::free(h->back);
  std::free(h->path);
  std::free(h);
}

}  // namespace aec
}  // namespace redezur
