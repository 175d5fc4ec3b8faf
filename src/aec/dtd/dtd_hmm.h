#ifndef REDEZUR_AEC_DTD_DTD_HMM_H
#define REDEZUR_AEC_DTD_DTD_HMM_H

#include <cstdint>

namespace redezur {
namespace aec {

// A small hidden Markov model whose transitions adapt to the evidence,
// with a Viterbi path over the last frames.
struct dtd_hmm {
  int32_t states;
  int32_t history;
  float p;   // self-transition weight of the adaptation
  float* a;  // states x states, row-major
  float* x;  // joint probabilities, states x states
  float* alpha;
  float* alpha_new;
  float* delta;
  float* delta_new;
  int32_t ring_pos;
  int32_t* back;  // states rings of history entries
  int32_t* path;  // history entries
  int32_t best;
};

// Divides by the sum when it is at least 1e-6, else every entry is 1 / n.
void prob_normalize(float* v, int32_t n);

// history below 1 means 100, p not above 0 means 0.99.
int dtd_hmm_create(int32_t states, int32_t history, dtd_hmm** out, float p);
void dtd_hmm_init(dtd_hmm* h);
// Returns the new state probabilities.
const float* dtd_hmm_step(dtd_hmm* h, const float* observation);
// The best path over the last history frames, newest last.
const int32_t* dtd_hmm_traceback(dtd_hmm* h);
void dtd_hmm_reset(dtd_hmm* h);
void dtd_hmm_free(dtd_hmm* h);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_DTD_HMM_H
