/*
 * Prunes null members from JSON trees, masks part of a secret inside a text and shortens long
 * texts for logging. The functions keep no state between calls. The pruning edits its argument in
 * place, while masking and shortening leave the input text alone and build a new string.
 */
#include "runtime/util/text_utils.h"

#include <cstring>

namespace redezur {

bool IsNullOrEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

void RemoveNullMembers(Json::Value& value) {
  if (value.isObject()) {
    // Collect first: removing while iterating would invalidate the iterator.
    Json::Value::Members names = value.getMemberNames();
    for (const std::string& name : names) {
      Json::Value& member = value[name];
      if (member.isNull()) {
        // The reference in member is dead after this call, so nothing may use it afterwards.
        value.removeMember(name);
      } else if (member.isObject() || member.isArray()) {
        RemoveNullMembers(member);
      }
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      Json::Value& element = value[i];
      if (element.isObject() || element.isArray()) {
        RemoveNullMembers(element);
      }
    }
  }
}

const char* MaskSensitiveText(const char* text, std::string* out, std::string key, int keep,
                              int count, char mask) {
  if (out == nullptr) {
    return nullptr;
  }
  if (text == nullptr || text[0] == '\0') {
    return out->c_str();
  }
  *out = text;
  const size_t length = out->size();
  size_t found = key.empty() ? 0 : out->find(key);
  if (found == std::string::npos) {
    return out->c_str();
  }
  size_t pos = found + key.size() + 1;
  if (pos >= length) {
    return out->c_str();
  }
  for (int walked = 0; walked < keep && pos < length; ++walked) {
    char c = (*out)[pos++];
    if (c == '"') {
      break;
    }
  }
  // With text token:"abcdefgh", key token, keep 2 and count 3, the walk stops right behind the
  // opening quote at index 7, so indices 9 to 11 are masked: token:"ab***fgh".
  size_t start = pos + static_cast<size_t>(keep > 0 ? keep : 0);
  for (int masked = 0; masked < count && start < length; ++masked, ++start) {
    if ((*out)[start] == '"') {
      break;
    }
    (*out)[start] = mask;
  }
  return out->c_str();
}

std::string TextForLog(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte dropped. For "abc" plus a 3-byte character and max_bytes 4, cut
  // backs up to 3 and the whole character goes.
  size_t cut = max_bytes;
  // Back off continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace redezur
