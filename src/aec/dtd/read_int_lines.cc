/*
 * Reads a text file line by line into a growing list, converts each kept piece to 32 bits, and
 * hands the caller a malloc'd copy. The outputs are written only on success.
 */
#include "aec/dtd/read_int_lines.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {

int32_t parse_int_piece(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate in 64 bits, saturating like strtol does, then keep the low
  // 32 bits: a value written unsigned gives the same bit pattern.
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // The bound leaves room for one more digit; past it, digits are skipped without changing v.
    if (v < (INT64_MAX - 9) / 10) v = v * 10 + (*p - '0');
    ++p;
  }
  uint64_t bits = negative ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  // Both -1 and 4294967295 end as the bits 0xFFFFFFFF, hence -1.
  return static_cast<int32_t>(static_cast<uint32_t>(bits & 0xFFFFFFFFu));
}

int read_int_lines(const char* path, int64_t* count, int32_t** values) {
  if (path == nullptr || path[0] == '\0' || count == nullptr || values == nullptr) {
    return kFlInvalid;
  }
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return kFlInvalid;
  std::vector<int32_t> list;
  char piece[1000];
  try {
    while (std::fgets(piece, sizeof(piece), f) != nullptr) {
      if (piece[0] == '#') continue;
      piece[std::strcspn(piece, "\r\n")] = '\0';
      if (piece[0] == '\0') continue;
      list.push_back(parse_int_piece(piece));
    }
  } catch (...) {
    // push_back may throw; catching it here closes the file and turns the exception into a code.
    std::fclose(f);
    return kFlNoMemory;
  }
  std::fclose(f);
  // malloc(0) may return null, so an empty list asks for one byte and null still means failure.
  auto* out = static_cast<int32_t*>(std::malloc(list.empty() ? 1 : list.size() * 4));
  if (out == nullptr) return kFlNoMemory;
  if (!list.empty()) std::memcpy(out, list.data(), list.size() * 4);
  *count = static_cast<int64_t>(list.size());
  *values = out;
  return kFlOk;
}

}  // namespace aec
}  // namespace redezur
