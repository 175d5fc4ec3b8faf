/*
 * Reads and writes single unsigned 32-bit numbers in tagged binary or in text, and raises when the
 * stream fails.
 */
#include "common/engine_core/kaldi/kaldi_uint_io.h"

#include <stdexcept>

#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {
namespace kaldi {
namespace {

constexpr int kUint32Tag = 252;  // -sizeof(uint32) as a byte: unsigned

}  // namespace

void ReadUint32(std::istream& is, bool binary, uint32_t* value) {
  if (binary) {
    // get() returns the byte as an unsigned value, so it compares with 252 and not with -4.
    const int tag = is.get();
    if (tag == std::char_traits<char>::eof()) {
      DERADUDO_KALDI_ERR("ReadBasicType: encountered end of stream.");
    }
    if (tag != kUint32Tag) {
      DERADUDO_KALDI_ERR("ReadBasicType: did not get expected integer type, "
                         << tag << " vs. " << kUint32Tag
                         << ".  You can change this code to successfully"
                         << " read it later, if needed.");
    }
    unsigned char bytes[4];
    // A short read sets the fail state, which the shared check below turns into an error. The
    // bytes are combined by shifts, so the result does not depend on the machine's byte order: 2C
    // 01 00 00 gives 300.
    is.read(reinterpret_cast<char*>(bytes), 4);
    *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
             (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  } else {
    is >> *value;
  }
  if (is.fail()) {
    // Cleared first, since tellg reports -1 on a failed stream.
    is.clear();
    const std::streamoff position = is.tellg();
    const int next = is.peek();
    DERADUDO_KALDI_ERR("Read failure in ReadBasicType, file position is "
                       << position << ", next char is " << next);
  }
}

void WriteUint32(std::ostream& os, bool binary, uint32_t value) {
  if (binary) {
    const char bytes[5] = {static_cast<char>(kUint32Tag), static_cast<char>(value & 0xff),
                           static_cast<char>((value >> 8) & 0xff),
                           static_cast<char>((value >> 16) & 0xff),
                           static_cast<char>((value >> 24) & 0xff)};
    os.write(bytes, 5);
  } else {
    // The space keeps the number apart from the next one.
    os << value << ' ';
  }
  if (os.fail()) throw std::runtime_error("Write failure in WriteBasicType.");
}

}  // namespace kaldi
}  // namespace deradudo
