/*
 * Stores a float or double vector in aligned memory and reads and writes it in Kaldi's binary and
 * text forms. Resize is where storage is allocated and replaced; copying and reading go through it
 * and then fill in the elements. Read either replaces the content or adds to it, and it collects
 * the incoming values in a temporary before touching the vector, so a failed read leaves the old
 * content in place. Both forms produced by Write can be read back.
 */
#include "common/engine_core/kaldi/kaldi_vector.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {
namespace kaldi {
namespace {

// Elements taken per read when loading binary data, not bytes.
constexpr int32_t kReadStep = 1 << 14;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first letter alone tells the precisions apart, which ReadInto uses to decide by peeking.
template <typename Real>
const char* OwnToken();
template <>
const char* OwnToken<float>() {
  return "FV";
}
template <>
const char* OwnToken<double>() {
  return "DV";
}

}  // namespace

template <typename Real>
Vector<Real>::Vector(const Vector& other) {
  Resize(other.dim_, kUndefined);
  // An empty vector has no storage, so the copy is skipped for it.
  if (dim_ > 0) std::memcpy(data_, other.data_, sizeof(Real) * dim_);
}

template <typename Real>
Vector<Real>& Vector<Real>::operator=(const Vector& other) {
  if (this != &other) {
    Resize(other.dim_, kUndefined);
    if (dim_ > 0) std::memcpy(data_, other.data_, sizeof(Real) * dim_);
  }
  return *this;
}

// With an unchanged dimension the elements stay as they are unless zeroing is asked for. Otherwise
// new storage is made, and kCopyData keeps the common front part: going from 3 to 5 elements keeps
// three and leaves two zeros. A dimension of zero or less empties the vector.
template <typename Real>
void Vector<Real>::Resize(int32_t dim, MatrixResizeType mode) {
  if (dim == dim_) {
    if (mode == kSetZero && dim_ > 0) std::memset(data_, 0, sizeof(Real) * dim_);
    return;
  }
  Real* fresh = nullptr;
  if (dim > 0) {
    void* memory = nullptr;
    // Aligned to 16 bytes. Memory obtained this way is released with free, not delete.
    if (posix_memalign(&memory, 16, sizeof(Real) * static_cast<size_t>(dim)) != 0) {
      throw std::bad_alloc();
    }
    fresh = static_cast<Real*>(memory);
    std::memset(fresh, 0, sizeof(Real) * static_cast<size_t>(dim));
    if (mode == kCopyData && dim_ > 0) {
      std::memcpy(fresh, data_, sizeof(Real) * std::min(dim, dim_));
    }
  }
  // Freed after the copy above, and after the allocation has succeeded, so bad_alloc leaves the
  // vector intact.
  std::free(data_);
  data_ = fresh;
  dim_ = dim < 0 ? 0 : dim;
}

template <typename Real>
void Vector<Real>::Read(std::istream& is, bool binary, bool add) {
  if (add) {
    Vector<Real> other;
    other.Read(is, binary, false);
    // An empty vector takes on the size of the input as zeros, so adding to it equals a plain
    // read.
    if (dim_ == 0) Resize(other.dim_, kSetZero);
    if (dim_ != other.dim_) {
      DERADUDO_KALDI_ERR("Vector<Real>::Read, adding but dimensions mismatch " << dim_ << " vs. "
                                                                               << other.dim_);
    }
    for (int32_t i = 0; i < dim_; ++i) data_[i] += other.data_[i];
    return;
  }
  ReadInto(is, binary);
}

template <typename Real>
void Vector<Real>::ReadInto(std::istream& is, bool binary) {
  const std::streamoff start = is.tellg();
  std::ostringstream reason;
  auto fail = [&]() {
    // The failed state has to be cleared or tellg would give -1 instead of the position.
    is.clear();
    DERADUDO_KALDI_ERR("Failed to read vector from stream.  "
                       << reason.str() << " File position at start is " << start << ", currently "
                       << is.tellg());
  };
  if (binary) {
    const char own = OwnToken<Real>()[0];
    const int next = Peek(is, binary);
    // Recurses at most once: the temporary has the precision of the data, so its own token
    // matches. Any other byte falls through to the token error below.
    if (next != own && (next == 'F' || next == 'D')) {
      // The other precision: read it as such and convert.
      if (next == 'D') {
        Vector<double> other;
        other.Read(is, binary, false);
        Resize(other.Dim(), kUndefined);
        for (int32_t i = 0; i < dim_; ++i) data_[i] = static_cast<Real>(other(i));
      } else {
        Vector<float> other;
        other.Read(is, binary, false);
        Resize(other.Dim(), kUndefined);
        for (int32_t i = 0; i < dim_; ++i) data_[i] = static_cast<Real>(other(i));
      }
      return;
    }
    std::string token;
    ReadToken(is, binary, &token);
    if (token != OwnToken<Real>()) {
      reason << ": Expected token " << OwnToken<Real>() << ", got " << token;
      fail();
    }
    int32_t size = 0;
    ReadBasicType<int32_t>(is, binary, &size);
    if (size < 0) {
      reason << "Error reading vector data (binary mode); truncated stream? (size = " << size
             << ")";
      fail();
    }
    // Read in steps, so that a damaged size ends at the end of the data.
    std::vector<Real> values;
    // A size of 40000 is read as 16384, 16384 and 7232 elements. The buffer grows by one step at a
    // time, so it stays at most one step ahead of the data really read.
    for (int32_t done = 0; done < size;) {
      const int32_t step = std::min(size - done, kReadStep);
      values.resize(static_cast<size_t>(done) + step);
      if (!is.read(reinterpret_cast<char*>(values.data() + done),
                   static_cast<std::streamsize>(sizeof(Real)) * step)) {
        reason << "Error reading vector data (binary mode); truncated stream? (size = " << size
               << ")";
        fail();
      }
      done += step;
    }
    if (size != dim_) Resize(size, kUndefined);
    if (size > 0) std::memcpy(data_, values.data(), sizeof(Real) * size);
    return;
  }
  std::string word;
  is >> word;
  if (is.fail()) {
    reason << "EOF while trying to read vector.";
    fail();
  }
  // The form without a space arrives as one word. "[ ]" passes through the loop below and also
  // ends up empty.
  if (word == "[]") {
    Resize(0, kSetZero);
    return;
  }
  if (word != "[") {
    reason << "Expected \"[\" but got " << word;
    fail();
  }
  std::vector<Real> values;
  while (true) {
    int c = is.peek();
    while (c == ' ' || c == '\t') {
      is.get();
      c = is.peek();
    }
    if (c == ']') {
      is.get();
      // Takes the line end along with the bracket. If the bracket is the last character of the
      // stream, the second peek sets the fail state; the vector is complete by then, so this warns
      // and clears it.
      if (is.peek() == '\r') is.get();
      if (is.peek() == '\n') is.get();
      if (is.fail()) {
        DERADUDO_KALDI_WARN("After end of vector data, read error.");
        is.clear();
      }
      break;
    }
    if (c == '\n' || c == '\r') {
      reason << "Newline found while reading vector (maybe it's a matrix?)";
      fail();
    }
    if (c == std::char_traits<char>::eof()) {
      reason << "EOF while reading vector data.";
      fail();
    }
    std::string number;
    // Stops at the bracket as well as at white space, so "2.5]" gives 2.5 and leaves the bracket
    // for the next round.
    while (c != std::char_traits<char>::eof() && !std::isspace(c) && c != ']') {
      number += static_cast<char>(is.get());
      c = is.peek();
    }
    const std::string lower = Lower(number);
    // Handled by name because stream extraction does not parse these words as numbers.
    if (lower == "inf" || lower == "infinity") {
      DERADUDO_KALDI_WARN("Reading infinite value into vector.");
      values.push_back(std::numeric_limits<Real>::infinity());
    } else if (lower == "nan") {
      DERADUDO_KALDI_WARN("Reading NaN value into vector.");
      values.push_back(std::numeric_limits<Real>::quiet_NaN());
    } else {
      std::istringstream piece(number);
      double value = 0;
      piece >> value;
      if (piece.fail()) {
        reason << "Expecting numeric vector data, got " << number;
        fail();
      }
      // Extraction stops at the first character that does not fit, so "1.5x" yields 1.5 with text
      // left over and is rejected here.
      if (!piece.eof()) {
        reason << "Expected whitespace after number.";
        fail();
      }
      values.push_back(static_cast<Real>(value));
    }
  }
  Resize(static_cast<int32_t>(values.size()), kUndefined);
  if (!values.empty()) std::memcpy(data_, values.data(), sizeof(Real) * values.size());
}

template <typename Real>
void Vector<Real>::Write(std::ostream& os, bool binary) const {
  if (!os.good()) DERADUDO_KALDI_ERR("Failed to write vector to stream: stream not good");
  if (binary) {
    WriteToken(os, binary, OwnToken<Real>());
    WriteBasicType<int32_t>(os, binary, dim_);
    if (dim_ > 0) {
      os.write(reinterpret_cast<const char*>(data_),
               static_cast<std::streamsize>(sizeof(Real)) * dim_);
    }
  } else {
    // The spaces around the bracket matter: the reader takes "[" as a separate word. An empty
    // vector is written as "[ ]".
    os << " [ ";
    for (int32_t i = 0; i < dim_; ++i) os << data_[i] << " ";
    os << "]\n";
  }
  if (!os.good()) DERADUDO_KALDI_ERR("Failed to write vector to stream");
}

// The member definitions are in this source file, so other sources can link against just these two
// instantiations.
template class Vector<float>;
template class Vector<double>;

}  // namespace kaldi
}  // namespace deradudo
