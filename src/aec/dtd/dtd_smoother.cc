/*
 * Runs one two-state HMM per channel and switches a channel's decision only when the end of its
 * best path has stayed in the opposite state long enough. Between the two conditions the decision
 * holds. The path is traced afresh on every update, so earlier frames can change state as new
 * evidence arrives.
 */
#include "aec/dtd/dtd_smoother.h"

#include <cstdlib>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {
namespace {

// Needs count <= history, or the index would start below zero.
bool TailIs(const int32_t* path, int32_t history, int32_t count, int32_t state) {
  for (int32_t k = history - count; k < history; ++k) {
    if (path[k] != state) return false;
  }
  return true;
}

}  // namespace

int dtd_smoother_create(int32_t channels, int32_t onset, int32_t release, dtd_smoother** out,
                        float self_transition) {
  if (channels < 1) return kFlInvalid;
  auto* s = static_cast<dtd_smoother*>(std::calloc(1, sizeof(dtd_smoother)));
  if (s == nullptr) return kFlNoMemory;
  s->channels = channels;
  s->onset = onset < 1 ? 3 : onset;
  s->release = release < 1 ? 25 : release;
  s->decisions = static_cast<float*>(std::calloc(static_cast<size_t>(channels), 4));
  s->hmms = static_cast<dtd_hmm**>(std::calloc(static_cast<size_t>(channels), sizeof(dtd_hmm*)));
  int rc = s->decisions != nullptr && s->hmms != nullptr ? kFlOk : kFlNoMemory;
  // The path must cover the longer of the two tests: onset 15 and release 10 need 15 frames.
  const int32_t history = s->onset > s->release ? s->onset : s->release;
  for (int32_t i = 0; rc == kFlOk && i < channels; ++i) {
    // A failed create leaves hmms[i] null, and dtd_hmm_free accepts null, so cleanup can walk the
    // whole array.
    rc = dtd_hmm_create(2, history, &s->hmms[i], self_transition);
  }
  if (rc != kFlOk) {
    dtd_smoother_free(s);
    return rc;
  }
  *out = s;
  return kFlOk;
}

void dtd_smoother_update(dtd_smoother* s, const fl_matrix* network_output) {
  for (int32_t i = 0; i < s->channels; ++i) {
    dtd_hmm* h = s->hmms[i];
    dtd_hmm_step(h, network_output->row[i]);
    const int32_t* path = dtd_hmm_traceback(h);
    // Exact comparison works because decisions only ever hold 0.0f, set by calloc, or 1.0f.
    if (s->decisions[i] == 0.0f && TailIs(path, h->history, s->onset, 1)) {
      s->decisions[i] = 1.0f;
    } else if (s->decisions[i] == 1.0f && TailIs(path, h->history, s->release, 0)) {
      s->decisions[i] = 0.0f;
    }
  }
}

const float* dtd_smoother_decisions(const dtd_smoother* s) { return s->decisions; }

void dtd_smoother_free(dtd_smoother* s) {
  if (s == nullptr) return;
  for (int32_t i = 0; s->hmms != nullptr && i < s->channels; ++i) dtd_hmm_free(s->hmms[i]);
  std::free(s->hmms);
  std::free(s->decisions);
  std::free(s);
}

}  // namespace aec
}  // namespace redezur
