#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_VECTOR_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_VECTOR_H

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <ostream>

namespace deradudo {
namespace kaldi {

enum MatrixResizeType {
  kSetZero = 0,
  kUndefined = 1,
  kCopyData = 2,
};

// A 16-byte aligned array of float or double with its dimension, stored in
// the Kaldi "FV"/"DV" forms.
template <typename Real>
class Vector {
 public:
  Vector() = default;
  explicit Vector(int32_t dim) { Resize(dim, kSetZero); }
  Vector(const Vector& other);
  Vector& operator=(const Vector& other);
  ~Vector() { std::free(data_); }

  void Resize(int32_t dim, MatrixResizeType mode = kSetZero);
  int32_t Dim() const { return dim_; }
  Real* Data() { return data_; }
  const Real* Data() const { return data_; }
  Real& operator()(int32_t i) { return data_[i]; }
  Real operator()(int32_t i) const { return data_[i]; }

  // Raises "Failed to read vector from stream. ..." on malformed input.
  void Read(std::istream& is, bool binary, bool add = false);
  void Write(std::ostream& os, bool binary) const;

 private:
  void ReadInto(std::istream& is, bool binary);

  Real* data_ = nullptr;
  int32_t dim_ = 0;
};

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_VECTOR_H
