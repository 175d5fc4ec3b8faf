#include "aec/delay/tde_fft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "aec/common/fe_codes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace redezur {

namespace {

typedef float TdeF4 __attribute__((vector_size(16)));

inline TdeF4 Load4(const float* p) {
  TdeF4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void Store4(float* p, TdeF4 v) { std::memcpy(p, &v, sizeof(v)); }

inline TdeF4 Reverse4(TdeF4 v) { return TdeF4{v[3], v[2], v[1], v[0]}; }

}  // namespace

struct TdeFftStage {
  int32_t radix;    // 4 or 2
  int32_t n;        // length of the sub-transforms this stage splits
  int32_t s;        // stride: n * s is the complex size
  const float* tw;  // radix 4: w^p, w^2p, w^3p (re, im arrays of n / 4);
                    // radix 2: w^p (re, im arrays of n / 2)
};

struct tde_fft {
  int32_t n;  // real size
  int32_t m;  // complex size, n / 2
  int32_t stages;
  bool wide;  // the AVX2/FMA stages
  TdeFftStage stage[32];
  float* twiddles;  // every stage's, then the real split's cos/sin of 2 pi k / n
  const float* split_re;
  const float* split_im;
};

namespace {

#if defined(__x86_64__)
// The stages with a stride of eight or more, eight lanes wide with fused
// multiply-adds, for CPUs that have them (chosen once at creation).
__attribute__((target("avx2,fma"))) void Radix4Avx2(const TdeFftStage& st, const float* xr,
                                                    const float* xi, float* yr, float* yi) {
  const int32_t m = st.n / 4;
  const int32_t s = st.s;
  const float* w1r = st.tw;
  const float* w1i = w1r + m;
  const float* w2r = w1i + m;
  const float* w2i = w2r + m;
  const float* w3r = w2i + m;
  const float* w3i = w3r + m;
  for (int32_t p = 0; p < m; ++p) {
    const __m256 c1 = _mm256_set1_ps(w1r[p]), s1 = _mm256_set1_ps(w1i[p]);
    const __m256 c2 = _mm256_set1_ps(w2r[p]), s2 = _mm256_set1_ps(w2i[p]);
    const __m256 c3 = _mm256_set1_ps(w3r[p]), s3 = _mm256_set1_ps(w3i[p]);
    const int32_t ia = s * p, ib = s * (p + m), ic = s * (p + 2 * m), id = s * (p + 3 * m);
    const int32_t o0 = s * 4 * p, o1 = o0 + s, o2 = o1 + s, o3 = o2 + s;
    for (int32_t q = 0; q < s; q += 8) {
      const __m256 ar = _mm256_loadu_ps(xr + ia + q), ai = _mm256_loadu_ps(xi + ia + q);
      const __m256 br = _mm256_loadu_ps(xr + ib + q), bi = _mm256_loadu_ps(xi + ib + q);
      const __m256 cr = _mm256_loadu_ps(xr + ic + q), ci = _mm256_loadu_ps(xi + ic + q);
      const __m256 dr = _mm256_loadu_ps(xr + id + q), di = _mm256_loadu_ps(xi + id + q);
      const __m256 apcr = _mm256_add_ps(ar, cr), apci = _mm256_add_ps(ai, ci);
      const __m256 amcr = _mm256_sub_ps(ar, cr), amci = _mm256_sub_ps(ai, ci);
      const __m256 bpdr = _mm256_add_ps(br, dr), bpdi = _mm256_add_ps(bi, di);
      const __m256 bmdr = _mm256_sub_ps(br, dr), bmdi = _mm256_sub_ps(bi, di);
      _mm256_storeu_ps(yr + o0 + q, _mm256_add_ps(apcr, bpdr));
      _mm256_storeu_ps(yi + o0 + q, _mm256_add_ps(apci, bpdi));
      const __m256 t1r = _mm256_add_ps(amcr, bmdi), t1i = _mm256_sub_ps(amci, bmdr);
      _mm256_storeu_ps(yr + o1 + q, _mm256_fmsub_ps(t1r, c1, _mm256_mul_ps(t1i, s1)));
      _mm256_storeu_ps(yi + o1 + q, _mm256_fmadd_ps(t1r, s1, _mm256_mul_ps(t1i, c1)));
      const __m256 t2r = _mm256_sub_ps(apcr, bpdr), t2i = _mm256_sub_ps(apci, bpdi);
      _mm256_storeu_ps(yr + o2 + q, _mm256_fmsub_ps(t2r, c2, _mm256_mul_ps(t2i, s2)));
      _mm256_storeu_ps(yi + o2 + q, _mm256_fmadd_ps(t2r, s2, _mm256_mul_ps(t2i, c2)));
      const __m256 t3r = _mm256_sub_ps(amcr, bmdi), t3i = _mm256_add_ps(amci, bmdr);
      _mm256_storeu_ps(yr + o3 + q, _mm256_fmsub_ps(t3r, c3, _mm256_mul_ps(t3i, s3)));
      _mm256_storeu_ps(yi + o3 + q, _mm256_fmadd_ps(t3r, s3, _mm256_mul_ps(t3i, c3)));
    }
  }
}

// One radix-4 butterfly on eight lanes: inputs a..d, twiddles w1..w3,
// outputs in the stage's order.
struct Avx2Quad {
  __m256 r[4], i[4];
};

__attribute__((target("avx2,fma"), always_inline)) inline Avx2Quad Butterfly4Avx2(
    __m256 ar, __m256 ai, __m256 br, __m256 bi, __m256 cr, __m256 ci, __m256 dr, __m256 di,
    __m256 c1, __m256 s1, __m256 c2, __m256 s2, __m256 c3, __m256 s3) {
  Avx2Quad o;
  const __m256 apcr = _mm256_add_ps(ar, cr), apci = _mm256_add_ps(ai, ci);
  const __m256 amcr = _mm256_sub_ps(ar, cr), amci = _mm256_sub_ps(ai, ci);
  const __m256 bpdr = _mm256_add_ps(br, dr), bpdi = _mm256_add_ps(bi, di);
  const __m256 bmdr = _mm256_sub_ps(br, dr), bmdi = _mm256_sub_ps(bi, di);
  o.r[0] = _mm256_add_ps(apcr, bpdr);
  o.i[0] = _mm256_add_ps(apci, bpdi);
  const __m256 t1r = _mm256_add_ps(amcr, bmdi), t1i = _mm256_sub_ps(amci, bmdr);
  o.r[1] = _mm256_fmsub_ps(t1r, c1, _mm256_mul_ps(t1i, s1));
  o.i[1] = _mm256_fmadd_ps(t1r, s1, _mm256_mul_ps(t1i, c1));
  const __m256 t2r = _mm256_sub_ps(apcr, bpdr), t2i = _mm256_sub_ps(apci, bpdi);
  o.r[2] = _mm256_fmsub_ps(t2r, c2, _mm256_mul_ps(t2i, s2));
  o.i[2] = _mm256_fmadd_ps(t2r, s2, _mm256_mul_ps(t2i, c2));
  const __m256 t3r = _mm256_sub_ps(amcr, bmdi), t3i = _mm256_add_ps(amci, bmdr);
  o.r[3] = _mm256_fmsub_ps(t3r, c3, _mm256_mul_ps(t3i, s3));
  o.i[3] = _mm256_fmadd_ps(t3r, s3, _mm256_mul_ps(t3i, c3));
  return o;
}

// Rows p .. p + 7 of four output columns, stored as 32 consecutive floats.
__attribute__((target("avx2,fma"), always_inline)) inline void StoreRows8(float* y,
                                                                          const __m256* c) {
  const __m256 u0 = _mm256_unpacklo_ps(c[0], c[1]), u1 = _mm256_unpackhi_ps(c[0], c[1]);
  const __m256 u2 = _mm256_unpacklo_ps(c[2], c[3]), u3 = _mm256_unpackhi_ps(c[2], c[3]);
  const __m256 t0 = _mm256_shuffle_ps(u0, u2, 0x44), t1 = _mm256_shuffle_ps(u0, u2, 0xEE);
  const __m256 t2 = _mm256_shuffle_ps(u1, u3, 0x44), t3 = _mm256_shuffle_ps(u1, u3, 0xEE);
  // t0..t3: rows p..p+3 in the low halves, p+4..p+7 in the high ones.
  _mm256_storeu_ps(y, _mm256_permute2f128_ps(t0, t1, 0x20));
  _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(t2, t3, 0x20));
  _mm256_storeu_ps(y + 16, _mm256_permute2f128_ps(t0, t1, 0x31));
  _mm256_storeu_ps(y + 24, _mm256_permute2f128_ps(t2, t3, 0x31));
}

// w[p] in the low four lanes, w[p + 1] in the high four.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 TwiddlePair(const float* w,
                                                                             int32_t p) {
  return _mm256_set_m128(_mm_set1_ps(w[p + 1]), _mm_set1_ps(w[p]));
}

// The first stage (stride 1) eight butterflies wide over p, and the second
// (stride 4) two butterflies of four lanes side by side.
__attribute__((target("avx2,fma"))) void Radix4NarrowAvx2(const TdeFftStage& st, const float* xr,
                                                          const float* xi, float* yr, float* yi) {
  const int32_t m = st.n / 4;
  const float* w1r = st.tw;
  const float* w1i = w1r + m;
  const float* w2r = w1i + m;
  const float* w2i = w2r + m;
  const float* w3r = w2i + m;
  const float* w3i = w3r + m;
  if (st.s == 1) {
    for (int32_t p = 0; p < m; p += 8) {
      const Avx2Quad o = Butterfly4Avx2(
          _mm256_loadu_ps(xr + p), _mm256_loadu_ps(xi + p), _mm256_loadu_ps(xr + p + m),
          _mm256_loadu_ps(xi + p + m), _mm256_loadu_ps(xr + p + 2 * m),
          _mm256_loadu_ps(xi + p + 2 * m), _mm256_loadu_ps(xr + p + 3 * m),
          _mm256_loadu_ps(xi + p + 3 * m), _mm256_loadu_ps(w1r + p), _mm256_loadu_ps(w1i + p),
          _mm256_loadu_ps(w2r + p), _mm256_loadu_ps(w2i + p), _mm256_loadu_ps(w3r + p),
          _mm256_loadu_ps(w3i + p));
      StoreRows8(yr + 4 * p, o.r);
      StoreRows8(yi + 4 * p, o.i);
    }
    return;
  }
  // s == 4: lanes 0-3 are butterfly p, lanes 4-7 butterfly p + 1.
  for (int32_t p = 0; p < m; p += 2) {
    const int32_t ia = 4 * p, ib = 4 * (p + m), ic = 4 * (p + 2 * m), id = 4 * (p + 3 * m);
    const Avx2Quad o =
        Butterfly4Avx2(_mm256_loadu_ps(xr + ia), _mm256_loadu_ps(xi + ia), _mm256_loadu_ps(xr + ib),
                       _mm256_loadu_ps(xi + ib), _mm256_loadu_ps(xr + ic), _mm256_loadu_ps(xi + ic),
                       _mm256_loadu_ps(xr + id), _mm256_loadu_ps(xi + id), TwiddlePair(w1r, p),
                       TwiddlePair(w1i, p), TwiddlePair(w2r, p), TwiddlePair(w2i, p),
                       TwiddlePair(w3r, p), TwiddlePair(w3i, p));
    for (int r = 0; r < 4; ++r) {
      // Butterfly p writes 16 p + 4 r, butterfly p + 1 sixteen further.
      _mm_storeu_ps(yr + 16 * p + 4 * r, _mm256_castps256_ps128(o.r[r]));
      _mm_storeu_ps(yi + 16 * p + 4 * r, _mm256_castps256_ps128(o.i[r]));
      _mm_storeu_ps(yr + 16 * p + 16 + 4 * r, _mm256_extractf128_ps(o.r[r], 1));
      _mm_storeu_ps(yi + 16 * p + 16 + 4 * r, _mm256_extractf128_ps(o.i[r], 1));
    }
  }
}

__attribute__((target("avx2,fma"))) void Radix2Avx2(const TdeFftStage& st, const float* xr,
                                                    const float* xi, float* yr, float* yi) {
  const int32_t m = st.n / 2;
  const int32_t s = st.s;
  for (int32_t p = 0; p < m; ++p) {
    const __m256 c = _mm256_set1_ps(st.tw[p]), sn = _mm256_set1_ps(st.tw[m + p]);
    const int32_t ia = s * p, ib = s * (p + m), o0 = s * 2 * p, o1 = o0 + s;
    for (int32_t q = 0; q < s; q += 8) {
      const __m256 ar = _mm256_loadu_ps(xr + ia + q), ai = _mm256_loadu_ps(xi + ia + q);
      const __m256 br = _mm256_loadu_ps(xr + ib + q), bi = _mm256_loadu_ps(xi + ib + q);
      _mm256_storeu_ps(yr + o0 + q, _mm256_add_ps(ar, br));
      _mm256_storeu_ps(yi + o0 + q, _mm256_add_ps(ai, bi));
      const __m256 tr = _mm256_sub_ps(ar, br), ti = _mm256_sub_ps(ai, bi);
      _mm256_storeu_ps(yr + o1 + q, _mm256_fmsub_ps(tr, c, _mm256_mul_ps(ti, sn)));
      _mm256_storeu_ps(yi + o1 + q, _mm256_fmadd_ps(tr, sn, _mm256_mul_ps(ti, c)));
    }
  }
}
#endif

// One radix-4 stage (forward sign) from x to y, split arrays.
void Radix4(const TdeFftStage& st, const float* xr, const float* xi, float* yr, float* yi) {
  const int32_t m = st.n / 4;
  const int32_t s = st.s;
  const float* w1r = st.tw;
  const float* w1i = w1r + m;
  const float* w2r = w1i + m;
  const float* w2i = w2r + m;
  const float* w3r = w2i + m;
  const float* w3i = w3r + m;
  if (s >= 4) {
    for (int32_t p = 0; p < m; ++p) {
      const float c1 = w1r[p], s1 = w1i[p], c2 = w2r[p], s2 = w2i[p], c3 = w3r[p], s3 = w3i[p];
      const int32_t ia = s * p, ib = s * (p + m), ic = s * (p + 2 * m), id = s * (p + 3 * m);
      const int32_t o0 = s * 4 * p, o1 = o0 + s, o2 = o1 + s, o3 = o2 + s;
      for (int32_t q = 0; q < s; q += 4) {
        const TdeF4 ar = Load4(xr + ia + q), ai = Load4(xi + ia + q);
        const TdeF4 br = Load4(xr + ib + q), bi = Load4(xi + ib + q);
        const TdeF4 cr = Load4(xr + ic + q), ci = Load4(xi + ic + q);
        const TdeF4 dr = Load4(xr + id + q), di = Load4(xi + id + q);
        const TdeF4 apcr = ar + cr, apci = ai + ci, amcr = ar - cr, amci = ai - ci;
        const TdeF4 bpdr = br + dr, bpdi = bi + di, bmdr = br - dr, bmdi = bi - di;
        // j (b - d) = (-(bi - di), br - dr)
        Store4(yr + o0 + q, apcr + bpdr);
        Store4(yi + o0 + q, apci + bpdi);
        const TdeF4 t1r = amcr + bmdi, t1i = amci - bmdr;  // amc - j bmd
        Store4(yr + o1 + q, t1r * c1 - t1i * s1);
        Store4(yi + o1 + q, t1r * s1 + t1i * c1);
        const TdeF4 t2r = apcr - bpdr, t2i = apci - bpdi;
        Store4(yr + o2 + q, t2r * c2 - t2i * s2);
        Store4(yi + o2 + q, t2r * s2 + t2i * c2);
        const TdeF4 t3r = amcr - bmdi, t3i = amci + bmdr;  // amc + j bmd
        Store4(yr + o3 + q, t3r * c3 - t3i * s3);
        Store4(yi + o3 + q, t3r * s3 + t3i * c3);
      }
    }
    return;
  }
  if (s == 1 && m % 4 == 0) {
    // The first stage: four butterflies side by side over p, the results
    // turned from columns into rows before they are stored.
    for (int32_t p = 0; p < m; p += 4) {
      const TdeF4 ar = Load4(xr + p), ai = Load4(xi + p);
      const TdeF4 br = Load4(xr + p + m), bi = Load4(xi + p + m);
      const TdeF4 cr = Load4(xr + p + 2 * m), ci = Load4(xi + p + 2 * m);
      const TdeF4 dr = Load4(xr + p + 3 * m), di = Load4(xi + p + 3 * m);
      const TdeF4 c1 = Load4(w1r + p), s1 = Load4(w1i + p);
      const TdeF4 c2 = Load4(w2r + p), s2 = Load4(w2i + p);
      const TdeF4 c3 = Load4(w3r + p), s3 = Load4(w3i + p);
      const TdeF4 apcr = ar + cr, apci = ai + ci, amcr = ar - cr, amci = ai - ci;
      const TdeF4 bpdr = br + dr, bpdi = bi + di, bmdr = br - dr, bmdi = bi - di;
      const TdeF4 y0r = apcr + bpdr, y0i = apci + bpdi;
      const TdeF4 t1r = amcr + bmdi, t1i = amci - bmdr;
      const TdeF4 y1r = t1r * c1 - t1i * s1, y1i = t1r * s1 + t1i * c1;
      const TdeF4 t2r = apcr - bpdr, t2i = apci - bpdi;
      const TdeF4 y2r = t2r * c2 - t2i * s2, y2i = t2r * s2 + t2i * c2;
      const TdeF4 t3r = amcr - bmdi, t3i = amci + bmdr;
      const TdeF4 y3r = t3r * c3 - t3i * s3, y3i = t3r * s3 + t3i * c3;
#if defined(__SSE2__)
      __m128 r0 = y0r, r1 = y1r, r2 = y2r, r3 = y3r;
      __m128 i0 = y0i, i1 = y1i, i2 = y2i, i3 = y3i;
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
      Store4(yr + 4 * p, r0);
      Store4(yr + 4 * p + 4, r1);
      Store4(yr + 4 * p + 8, r2);
      Store4(yr + 4 * p + 12, r3);
      Store4(yi + 4 * p, i0);
      Store4(yi + 4 * p + 4, i1);
      Store4(yi + 4 * p + 8, i2);
      Store4(yi + 4 * p + 12, i3);
#else
      for (int l = 0; l < 4; ++l) {
        const TdeF4 rr = {y0r[l], y1r[l], y2r[l], y3r[l]};
        const TdeF4 ri = {y0i[l], y1i[l], y2i[l], y3i[l]};
        Store4(yr + 4 * (p + l), rr);
        Store4(yi + 4 * (p + l), ri);
      }
#endif
    }
    return;
  }
  for (int32_t p = 0; p < m; ++p) {
    const float c1 = w1r[p], s1 = w1i[p], c2 = w2r[p], s2 = w2i[p], c3 = w3r[p], s3 = w3i[p];
    for (int32_t q = 0; q < s; ++q) {
      const int32_t ia = q + s * p, ib = q + s * (p + m), ic = q + s * (p + 2 * m),
                    id = q + s * (p + 3 * m);
      const float apcr = xr[ia] + xr[ic], apci = xi[ia] + xi[ic];
      const float amcr = xr[ia] - xr[ic], amci = xi[ia] - xi[ic];
      const float bpdr = xr[ib] + xr[id], bpdi = xi[ib] + xi[id];
      const float bmdr = xr[ib] - xr[id], bmdi = xi[ib] - xi[id];
      const int32_t o0 = q + s * 4 * p, o1 = o0 + s, o2 = o1 + s, o3 = o2 + s;
      yr[o0] = apcr + bpdr;
      yi[o0] = apci + bpdi;
      const float t1r = amcr + bmdi, t1i = amci - bmdr;
      yr[o1] = t1r * c1 - t1i * s1;
      yi[o1] = t1r * s1 + t1i * c1;
      const float t2r = apcr - bpdr, t2i = apci - bpdi;
      yr[o2] = t2r * c2 - t2i * s2;
      yi[o2] = t2r * s2 + t2i * c2;
      const float t3r = amcr - bmdi, t3i = amci + bmdr;
      yr[o3] = t3r * c3 - t3i * s3;
      yi[o3] = t3r * s3 + t3i * c3;
    }
  }
}

void Radix2(const TdeFftStage& st, const float* xr, const float* xi, float* yr, float* yi) {
  const int32_t m = st.n / 2;
  const int32_t s = st.s;
  const float* wr = st.tw;
  const float* wi = wr + m;
  for (int32_t p = 0; p < m; ++p) {
    const float c = wr[p], sn = wi[p];
    const int32_t ia = s * p, ib = s * (p + m), o0 = s * 2 * p, o1 = o0 + s;
    int32_t q = 0;
    if (s >= 4) {
      for (; q < s; q += 4) {
        const TdeF4 ar = Load4(xr + ia + q), ai = Load4(xi + ia + q);
        const TdeF4 br = Load4(xr + ib + q), bi = Load4(xi + ib + q);
        Store4(yr + o0 + q, ar + br);
        Store4(yi + o0 + q, ai + bi);
        const TdeF4 tr = ar - br, ti = ai - bi;
        Store4(yr + o1 + q, tr * c - ti * sn);
        Store4(yi + o1 + q, tr * sn + ti * c);
      }
    }
    for (; q < s; ++q) {
      const float ar = xr[ia + q], ai = xi[ia + q], br = xr[ib + q], bi = xi[ib + q];
      yr[o0 + q] = ar + br;
      yi[o0 + q] = ai + bi;
      const float tr = ar - br, ti = ai - bi;
      yr[o1 + q] = tr * c - ti * sn;
      yi[o1 + q] = tr * sn + ti * c;
    }
  }
}

// Forward complex FFT of f->m points; x and y are both work arrays.
// Returns through *rr and *ri the arrays that hold the result.
void Complex(const tde_fft* f, float* xr, float* xi, float* yr, float* yi, float** rr, float** ri) {
  for (int32_t i = 0; i < f->stages; ++i) {
    const TdeFftStage& st = f->stage[i];
    if (st.radix == 4) {
#if defined(__x86_64__)
      if (f->wide && st.s >= 8) {
        Radix4Avx2(st, xr, xi, yr, yi);
      } else if (f->wide && ((st.s == 1 && st.n % 32 == 0) || (st.s == 4 && st.n % 8 == 0))) {
        Radix4NarrowAvx2(st, xr, xi, yr, yi);
      } else {
        Radix4(st, xr, xi, yr, yi);
      }
#else
      Radix4(st, xr, xi, yr, yi);
#endif
    } else {
#if defined(__x86_64__)
      if (f->wide && st.s >= 8) {
        Radix2Avx2(st, xr, xi, yr, yi);
      } else {
        Radix2(st, xr, xi, yr, yi);
      }
#else
      Radix2(st, xr, xi, yr, yi);
#endif
    }
    float* t = xr;
    xr = yr;
    yr = t;
    t = xi;
    xi = yi;
    yi = t;
  }
  *rr = xr;
  *ri = xi;
}

}  // namespace

int tde_fft_create(int32_t n, bool wide, tde_fft** out) {
  *out = nullptr;
  if (n < 2 || (n & (n - 1)) != 0) return kFeInvalidValue;
  auto* f = static_cast<tde_fft*>(std::calloc(1, sizeof(tde_fft)));
  if (f == nullptr) return kFeNoMemory;
  f->n = n;
  f->m = n / 2;
#if defined(__x86_64__)
  f->wide = wide;
#else
  (void)wide;
#endif
  // Twiddle floats: at most 1.5 m per radix-4 stage in a geometric series
  // (under 2 m in all), m per radix-2 stage, and m for the split.
  f->twiddles = static_cast<float*>(std::calloc(static_cast<size_t>(4) * f->m + 8, sizeof(float)));
  if (f->twiddles == nullptr) {
    std::free(f);
    return kFeNoMemory;
  }
  float* tw = f->twiddles;
  int32_t len = f->m;
  int32_t s = 1;
  while (len > 1) {
    TdeFftStage& st = f->stage[f->stages++];
    st.radix = len % 4 == 0 ? 4 : 2;
    st.n = len;
    st.s = s;
    st.tw = tw;
    const int32_t count = len / st.radix;
    for (int32_t r = 1; r < st.radix; ++r) {
      for (int32_t p = 0; p < count; ++p) {
        const double a = -2.0 * M_PI * static_cast<double>(r) * p / static_cast<double>(len);
        tw[p] = static_cast<float>(std::cos(a));
        tw[count + p] = static_cast<float>(std::sin(a));
      }
      tw += 2 * count;
    }
    len /= st.radix;
    s *= st.radix;
  }
  float* cr = tw;
  float* ci = tw + f->m / 2 + 1;
  for (int32_t k = 0; k <= f->m / 2; ++k) {
    const double a = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
    cr[k] = static_cast<float>(std::cos(a));
    ci[k] = static_cast<float>(std::sin(a));
  }
  f->split_re = cr;
  f->split_im = ci;
  *out = f;
  return kFeOk;
}

void tde_fft_free(tde_fft* f) {
  if (f == nullptr) return;
  std::free(f->twiddles);
  std::free(f);
}

void tde_fft_forward(const tde_fft* f, float* work, float* spectrum) {
  const int32_t m = f->m;
  float* zr;
  float* zi;
  float* other = work + 2 * m + 2 * kTdeFftPad;
  Complex(f, tde_fft_even(work), tde_fft_odd(work, f->n), other, other + m + kTdeFftPad, &zr, &zi);
  // X_k = E_k + W^k O_k with E = (Z_k + conj Z_(m-k)) / 2 the even samples'
  // transform and O = -j (Z_k - conj Z_(m-k)) / 2 the odd ones', W^k =
  // exp(-2 pi j k / n); bins k and m - k come from the same pair.
  spectrum[0] = zr[0] + zi[0];
  spectrum[2 * m - 1] = zr[0] - zi[0];
  const float* cr = f->split_re;
  const float* ci = f->split_im;
  int32_t k = 1;
  // Four pairs at a time while the four bins from below stay under the four
  // from above; the same operations per bin as the loop after it.
  const TdeF4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  for (; k + 3 < m - k - 3; k += 4) {
    const int32_t j = m - k - 3;  // lowest of the upper bins
    const TdeF4 ar = Load4(zr + k), ai = Load4(zi + k);
    const TdeF4 br = Reverse4(Load4(zr + j)), bi = -Reverse4(Load4(zi + j));
    const TdeF4 er = half * (ar + br), ei = half * (ai + bi);
    const TdeF4 odr = half * (ai - bi), odi = -half * (ar - br);
    const TdeF4 c = Load4(cr + k), sn = Load4(ci + k);
    const TdeF4 tr = odr * c + odi * sn, ti = odi * c - odr * sn;
    const TdeF4 lr = er + tr, li = ei + ti;
    Store4(spectrum + 2 * k - 1, TdeF4{lr[0], li[0], lr[1], li[1]});
    Store4(spectrum + 2 * k + 3, TdeF4{lr[2], li[2], lr[3], li[3]});
    const TdeF4 ur = er - tr, ui = ti - ei;  // lanes for bins m - k .. m - k - 3
    Store4(spectrum + 2 * j - 1, TdeF4{ur[3], ui[3], ur[2], ui[2]});
    Store4(spectrum + 2 * j + 3, TdeF4{ur[1], ui[1], ur[0], ui[0]});
  }
  for (; k <= m / 2; ++k) {
    const int32_t j = m - k;
    const float ar = zr[k], ai = zi[k], br = zr[j], bi = -zi[j];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const float odr = 0.5f * (ai - bi), odi = -0.5f * (ar - br);
    // W^k = (c, -s); bin m - k has W^(m-k) = (-c, -s) and the conjugate pair.
    const float c = cr[k], s = ci[k];
    const float tr = odr * c + odi * s, ti = odi * c - odr * s;
    spectrum[2 * k - 1] = er + tr;
    spectrum[2 * k] = ei + ti;
    if (j != k) {
      // E_(m-k) = conj E_k, O_(m-k) = conj O_k and W^(m-k) = -conj W^k, so
      // W^(m-k) O_(m-k) = -conj(W^k O_k).
      spectrum[2 * j - 1] = er - tr;
      spectrum[2 * j] = ti - ei;
    }
  }
}

void tde_fft_inverse(const tde_fft* f, const float* spectrum, float* work, float* signal) {
  const int32_t m = f->m;
  const int32_t n = f->n;
  // Z_k = (X_k + conj X_(m-k)) + j W^-k (X_k - conj X_(m-k)); its unscaled
  // inverse is n/2 times twice the interleaved signal, i.e. n x_(2i) + j n x_(2i+1).
  float* zr = tde_fft_even(work);
  float* zi = tde_fft_odd(work, n);
  float* other = work + 2 * m + 2 * kTdeFftPad;
  const float x0 = spectrum[0], xm = spectrum[n - 1];
  zr[0] = x0 + xm;
  zi[0] = x0 - xm;
  const float* cr = f->split_re;
  const float* ci = f->split_im;
  int32_t k = 1;
  for (; k + 3 < m - k - 3; k += 4) {
    const int32_t j = m - k - 3;
    const TdeF4 a0 = Load4(spectrum + 2 * k - 1), a1 = Load4(spectrum + 2 * k + 3);
    const TdeF4 b0 = Load4(spectrum + 2 * j - 1), b1 = Load4(spectrum + 2 * j + 3);
    const TdeF4 ar = {a0[0], a0[2], a1[0], a1[2]}, ai = {a0[1], a0[3], a1[1], a1[3]};
    // conj X for bins m - k .. m - k - 3
    const TdeF4 br = {b1[2], b1[0], b0[2], b0[0]}, bi = -TdeF4{b1[3], b1[1], b0[3], b0[1]};
    const TdeF4 er = ar + br, ei = ai + bi;
    const TdeF4 dr = ar - br, di = ai - bi;
    const TdeF4 c = Load4(cr + k), sn = Load4(ci + k);
    const TdeF4 or_ = dr * c - di * sn, oi = dr * sn + di * c;
    Store4(zr + k, er - oi);
    Store4(zi + k, ei + or_);
    // Bin m - k: E' = conj E, D' = -conj D and W^-(m-k) = (-c, s) give
    // the same products with the signs turned.
    Store4(zr + j, Reverse4(er + oi));
    Store4(zi + j, Reverse4(or_ - ei));
  }
  for (; k <= m / 2; ++k) {
    const int32_t j = m - k;
    const float ar = spectrum[2 * k - 1], ai = spectrum[2 * k];
    const float br = spectrum[2 * j - 1], bi = -spectrum[2 * j];  // conj X_(m-k)
    const float er = ar + br, ei = ai + bi;
    const float dr = ar - br, di = ai - bi;
    // W^-k = (c, s)
    const float c = cr[k], s = ci[k];
    const float or_ = dr * c - di * s, oi = dr * s + di * c;
    zr[k] = er - oi;
    zi[k] = ei + or_;
    if (j != k) {
      // For bin m - k: E' = conj E, D' = -conj D, W^-(m-k) = (-c, s).
      const float er2 = er, ei2 = -ei;
      const float dr2 = -dr, di2 = di;
      const float or2 = -dr2 * c - di2 * s, oi2 = dr2 * s - di2 * c;
      zr[j] = er2 - oi2;
      zi[j] = ei2 + or2;
    }
  }
  // The inverse through the forward stages: swapping the real and
  // imaginary parts on the way in and out conjugates the exponent.
  float* rr;
  float* ri;
  Complex(f, zi, zr, other + m + kTdeFftPad, other, &ri, &rr);
  int32_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const TdeF4 r = Load4(rr + i), q = Load4(ri + i);
    Store4(signal + 2 * i, TdeF4{r[0], q[0], r[1], q[1]});
    Store4(signal + 2 * i + 4, TdeF4{r[2], q[2], r[3], q[3]});
  }
  for (; i < m; ++i) {
    signal[2 * i] = rr[i];
    signal[2 * i + 1] = ri[i];
  }
}

}  // namespace redezur
