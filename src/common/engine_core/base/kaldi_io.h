#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_KALDI_IO_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_KALDI_IO_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace deradudo {

// Kaldi-style reading and writing of basic values, tokens and integer
// vectors, in binary mode (a size byte before each number) or text mode
// (values separated by white space). Every read failure throws
// std::runtime_error with a KaldiMessage "ERROR (" text.
//
// Binary forms: int32 and float are the size byte 4 and four bytes, double
// the size byte 8 and eight bytes; bool is 'T' or 'F'; a token is its
// characters and one space; an int32 vector is 4, an int32 count, the values.

// Defined for float, double, bool and int32_t. A float reader takes a
// stored double and a double reader a stored float.
template <class T>
void ReadBasicType(std::istream& is, bool binary, T* value);
// Defined for float, double, bool and int32_t.
template <class T>
void WriteBasicType(std::ostream& os, bool binary, T value);

template <>
void ReadBasicType<float>(std::istream& is, bool binary, float* value);
template <>
void ReadBasicType<double>(std::istream& is, bool binary, double* value);
template <>
void ReadBasicType<bool>(std::istream& is, bool binary, bool* value);
template <>
void ReadBasicType<int32_t>(std::istream& is, bool binary, int32_t* value);
template <>
void WriteBasicType<float>(std::ostream& os, bool binary, float value);
template <>
void WriteBasicType<double>(std::ostream& os, bool binary, double value);
template <>
void WriteBasicType<bool>(std::ostream& os, bool binary, bool value);
template <>
void WriteBasicType<int32_t>(std::ostream& os, bool binary, int32_t value);

// One white-space-delimited word; the white-space character after it must be
// there and is taken.
void ReadToken(std::istream& is, bool binary, std::string* token);
// Reads a word and takes the one character after it, whatever it is; throws
// when the word is not the expected one.
void ExpectToken(std::istream& is, bool binary, const char* token);
void ExpectToken(std::istream& is, bool binary, const std::string& token);
// The token and one space; throws "Write failure in WriteToken." when the
// stream fails.
void WriteToken(std::ostream& os, bool binary, const char* token);
void WriteToken(std::ostream& os, bool binary, const std::string& token);
// The next character without taking it (text mode skips white space first);
// EOF at the end.
int Peek(std::istream& is, bool binary);

// Binary: the count is refused when negative, and the vector grows only as
// values arrive. Text: "[ 1 2 3 ]". On failure the vector is left as it was.
void ReadIntegerVector(std::istream& is, bool binary, std::vector<int32_t>* values);
void WriteIntegerVector(std::ostream& os, bool binary, const std::vector<int32_t>& values);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_KALDI_IO_H
