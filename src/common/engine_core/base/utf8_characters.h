#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_UTF8_CHARACTERS_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_UTF8_CHARACTERS_H

#include <string>
#include <vector>

namespace deradudo {

// Clears out, then appends one piece per character of the UTF-8 text that is
// a CJK ideograph (U+3400 to U+9FFF), an ASCII digit or an ASCII letter, in
// order. Everything else, and every byte that does not decode as a one- to
// three-byte character, is dropped.
void SplitUtf8Characters(const std::string& text, std::vector<std::string>* out);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_UTF8_CHARACTERS_H
