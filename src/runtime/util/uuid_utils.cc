#include "runtime/util/uuid_utils.h"

#include <uuid/uuid.h>

#include <cstdio>

namespace redezur {

std::string GenerateUuidText() {
  uuid_t id;
  // uuid_generate picks the random generator when a random device is there
  // and falls back to the time-based one otherwise.
  uuid_generate(id);
  const unsigned char* b = id;
  unsigned int time_low = (static_cast<unsigned int>(b[0]) << 24) |
                          (static_cast<unsigned int>(b[1]) << 16) |
                          (static_cast<unsigned int>(b[2]) << 8) | b[3];
  unsigned int time_mid = (static_cast<unsigned int>(b[4]) << 8) | b[5];
  unsigned int time_hi = (static_cast<unsigned int>(b[6]) << 8) | b[7];
  char text[33];
  snprintf(text, sizeof(text), "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", time_low, time_mid,
           time_hi, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 32);
}

}  // namespace redezur
