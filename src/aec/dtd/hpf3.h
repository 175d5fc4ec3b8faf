#ifndef REDEZUR_AEC_DTD_HPF3_H
#define REDEZUR_AEC_DTD_HPF3_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"

namespace redezur {
namespace aec {

// Third-order Butterworth high-pass for 16000 Hz; set k = 1..10 cuts at
// 25 (k + 1) Hz, set 0 passes the input through.
struct hpf3 {
  int32_t channels;
  int32_t samples;
  int32_t set;
  float b[4];
  float a[3];                // a1..a3
  float_matrix* in_history;  // channels x 4
  int32_t in_pos;
  float_matrix* out_history;  // channels x 3
  int32_t out_pos;
};

// The eight stored values of a set: b0..b3, 1, a1..a3. False outside 1..10.
bool hpf3_coefficients(int32_t set, float out[8]);

// 0, -95 on allocation failure, -97 for a set outside 0..10.
int hpf3_create(int32_t channels, int32_t samples, int32_t set, hpf3** out);
// Filters every row; in and out may be the same matrix.
void hpf3_process(hpf3* f, const float_matrix* in, float_matrix* out);
void hpf3_free(hpf3* f);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_HPF3_H
