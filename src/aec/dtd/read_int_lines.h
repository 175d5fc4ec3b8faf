#ifndef REDEZUR_AEC_DTD_READ_INT_LINES_H
#define REDEZUR_AEC_DTD_READ_INT_LINES_H

#include <cstdint>

namespace redezur {
namespace aec {

// Reads a text file of one signed decimal per line (pieces of at most 999
// characters; "#" lines and empty lines skipped) into a new array the
// caller frees with std::free. 0, -97 for a null, empty or unreadable
// path, -95 when memory runs out.
int read_int_lines(const char* path, int64_t* count, int32_t** values);

// The conversion of one piece, like atoi: leading white space, a sign,
// digits up to the first non-digit; the low 32 bits of the value.
int32_t parse_int_piece(const char* text);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_READ_INT_LINES_H
