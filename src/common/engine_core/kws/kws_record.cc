/*
 * Fills a record's fixed text buffers, refusing a text that does not fit instead of cutting it,
 * and maps type codes to names.
 */
#include "common/engine_core/kws/kws_record.h"

#include <cstring>

namespace voredurera {

namespace {
bool CopyIfFits(const char* text, char* out, size_t capacity) {
  if (text == nullptr) return false;
  // strnlen stops at capacity, so a 32-byte tag buffer takes 31 characters plus the zero, while a
  // text of 32 or more is refused.
  const size_t length = strnlen(text, capacity);
  if (length >= capacity) return false;
  memcpy(out, text, length + 1);
  return true;
}
}  // namespace

void KwsRecord::SetKeyword(const char* text) {
  memset(keyword_text, 0, sizeof(keyword_text));
  has_keyword = CopyIfFits(text, keyword_text, sizeof(keyword_text));
}

void KwsRecord::SetTag(const char* text) {
  memset(tag_text, 0, sizeof(tag_text));
  has_tag = CopyIfFits(text, tag_text, sizeof(tag_text));
}

const char* KwsTypeName(int32_t type) {
  static const char* const kNames[] = {"Wakeup", "Action", "Prefix", "Kws2Talk", "WakeupOneshot"};
  return type >= 0 && type < 5 ? kNames[type] : "unknown";
}

}  // namespace voredurera
