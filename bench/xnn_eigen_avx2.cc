// Eigen's product Y += W' X built for AVX2 and FMA, for the network kernel
// bench to compare the runtime's AVX2 kernels with Eigen on the same
// instruction set. It is a shared library of its own with hidden symbols
// bound inside it: the bench's Eigen, built with the baseline flags, has
// template functions of the same names, and one program would keep only one
// copy of each.
#include <Eigen/Dense>

extern "C" __attribute__((visibility("default"))) void xnn_bench_eigen_avx2_gemm_add(
    float* y, long y_stride, const float* w, long w_stride, const float* x, long x_stride, long k,
    long o, long f) {
  using Map = Eigen::Map<Eigen::MatrixXf, Eigen::Aligned16, Eigen::OuterStride<>>;
  using ConstMap = Eigen::Map<const Eigen::MatrixXf, Eigen::Aligned16, Eigen::OuterStride<>>;
  Map yy(y, o, f, Eigen::OuterStride<>(y_stride));
  const ConstMap ww(w, k, o, Eigen::OuterStride<>(w_stride));
  const ConstMap xx(x, k, f, Eigen::OuterStride<>(x_stride));
  yy.noalias() += ww.transpose() * xx;
}
