#include "aec/common/fixed_fft.h"

#include <kiss_fft.h>

#include <cmath>
#include <vector>

namespace redezur {
namespace {

// An N-point real transform as an N/2-point complex one of
// z_n = x(2n) + i x(2n+1) plus the split step. Plans and twiddles are built
// once, on first use, and shared read-only.
class HalfSizePlan {
 public:
  explicit HalfSizePlan(int n)
      : n_(n),
        forward_(kiss_fft_alloc(n / 2, 0, nullptr, nullptr)),
        inverse_(kiss_fft_alloc(n / 2, 1, nullptr, nullptr)),
        cos_(n / 4),
        sin_(n / 4) {
    for (int k = 0; k < n / 4; ++k) {
      double a = 2.0 * M_PI * k / n;
      cos_[k] = static_cast<float>(std::cos(a));
      sin_[k] = static_cast<float>(-std::sin(a));  // forward sign
    }
  }

  void Forward(float* out, float* in) const {
    kiss_fft(forward_, reinterpret_cast<kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
    const int half = n_ / 2;
    float z0r = out[0], z0i = out[1];
    out[0] = z0r + z0i;
    out[1] = z0r - z0i;
    for (int k = 1; k < n_ / 4; ++k) {
      int m = half - k;
      float ar = out[2 * k], ai = out[2 * k + 1];
      float br = out[2 * m], bi = out[2 * m + 1];
      SplitPair(ar, ai, br, bi, k, &out[2 * k], &out[2 * k + 1]);
      // bin m: twiddle e^(-2 pi i m / N) = -conj(e^(-2 pi i k / N)) reflected
      SplitPair(br, bi, ar, ai, m, &out[2 * m], &out[2 * m + 1]);
    }
    out[2 * (n_ / 4) + 1] = -out[2 * (n_ / 4) + 1];
  }

  void Inverse(float* out, float* in) const {
    const int half = n_ / 2;
    const float s = 1.0f / static_cast<float>(n_);
    float x0 = in[0], xh = in[1];
    in[0] = (x0 + xh) * s;
    in[1] = (x0 - xh) * s;
    for (int k = 1; k < n_ / 4; ++k) {
      int m = half - k;
      float ar = in[2 * k], ai = in[2 * k + 1];
      float br = in[2 * m], bi = in[2 * m + 1];
      UnsplitPair(ar, ai, br, bi, k, s, &in[2 * k], &in[2 * k + 1]);
      UnsplitPair(br, bi, ar, ai, m, s, &in[2 * m], &in[2 * m + 1]);
    }
    in[2 * (n_ / 4)] *= 2.0f * s;
    in[2 * (n_ / 4) + 1] *= -2.0f * s;
    kiss_fft(inverse_, reinterpret_cast<kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
  }

 private:
  // e^(-2 pi i k / N) for k in 0 .. N/2
  void Twiddle(int k, float* c, float* sn) const {
    if (k < n_ / 4) {
      *c = cos_[k];
      *sn = sin_[k];
    } else if (k == n_ / 4) {
      *c = 0.0f;
      *sn = -1.0f;
    } else {  // angle pi - a: cos -> -cos, sin unchanged
      *c = -cos_[n_ / 2 - k];
      *sn = sin_[n_ / 2 - k];
    }
  }

  // X_k = 1/2 (A + conj B) - 1/2 i W^k (A - conj B), A = Z_k, B = Z_(N/2-k).
  void SplitPair(float ar, float ai, float br, float bi, int k, float* xr, float* xi) const {
    float c, sn;
    Twiddle(k, &c, &sn);
    float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);  // even part
    float dr = 0.5f * (ar - br), di = 0.5f * (ai + bi);  // A - conj B, halved
    // -i W (dr + i di), W = c + i sn
    float wr = c * dr - sn * di, wi = c * di + sn * dr;
    *xr = er + wi;
    *xi = ei - wr;
  }

  // Z_k = s ((X_k + conj X_m) + i conj(W^k) (X_k - conj X_m)).
  void UnsplitPair(float ar, float ai, float br, float bi, int k, float s, float* zr,
                   float* zi) const {
    float c, sn;
    Twiddle(k, &c, &sn);
    float er = ar + br, ei = ai - bi;
    float dr = ar - br, di = ai + bi;
    // conj(W) (dr + i di) with conj(W) = c - i sn
    float wr = c * dr + sn * di, wi = c * di - sn * dr;
    *zr = s * (er - wi);
    *zi = s * (ei + wr);
  }

  int n_;
  kiss_fft_cfg forward_;
  kiss_fft_cfg inverse_;
  std::vector<float> cos_;
  std::vector<float> sin_;
};

const HalfSizePlan& Plan(int n) {
  static const HalfSizePlan p512(512), p640(640), p1024(1024), p1920(1920), p2048(2048);
  switch (n) {
    case 512: return p512;
    case 640: return p640;
    case 1024: return p1024;
    case 1920: return p1920;
    default: return p2048;
  }
}

}  // namespace

void fft512_radix4(float* output, float* input) { Plan(512).Forward(output, input); }
void fft640_forward(float* output, float* input) { Plan(640).Forward(output, input); }
void fft640_inverse(float* output, float* input) { Plan(640).Inverse(output, input); }
void fft1024_forward(float* output, float* input) { Plan(1024).Forward(output, input); }
void fft1920_forward(float* output, float* input) { Plan(1920).Forward(output, input); }
void fft1920_inverse(float* output, float* input) { Plan(1920).Inverse(output, input); }
void fft2048_forward(float* output, float* input) { Plan(2048).Forward(output, input); }

}  // namespace redezur
