#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_UINT_IO_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_UINT_IO_H

#include <cstdint>
#include <istream>
#include <ostream>

namespace deradudo {
namespace kaldi {

// Unsigned 32-bit fields of the tree file (table sizes): binary form is the
// size byte 0xFC and four little-endian bytes; text form a decimal number.
void ReadUint32(std::istream& is, bool binary, uint32_t* value);
void WriteUint32(std::ostream& os, bool binary, uint32_t value);

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_UINT_IO_H
