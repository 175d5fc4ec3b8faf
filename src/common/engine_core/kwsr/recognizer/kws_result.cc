/*
 * Maps a keyword type name to its numeric code by a linear search of a small fixed table.
 */
#include "common/engine_core/kwsr/recognizer/kws_result.h"

#include <cstring>

namespace deradudo {

int32_t KwsKeywordTypeCode(const char* type_name) {
  if (type_name == nullptr) return kKwsTypeUnknown;
  // Names match exactly, including case; "main" and "wakeup" share a code, and null or unlisted
  // names give kKwsTypeUnknown.
  static const struct {
    const char* name;
    int32_t code;
  } kTypes[] = {{"wakeup", kKwsTypeWakeup},   {"main", kKwsTypeWakeup},
                {"action", kKwsTypeAction},   {"prefix", kKwsTypePrefix},
                {"dynamic", kKwsTypeDynamic}, {"wakeup_oneshot", kKwsTypeWakeupOneshot}};
  for (const auto& t : kTypes) {
    if (std::strcmp(type_name, t.name) == 0) return t.code;
  }
  return kKwsTypeUnknown;
}

}  // namespace deradudo
