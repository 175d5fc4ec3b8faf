#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_TEXT_SPLIT_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_TEXT_SPLIT_H

#include <cstddef>
#include <string>
#include <vector>

namespace deradudo {

// White space here: blank, tab, line feed, carriage return, form feed,
// vertical tab.

// Cuts text at every delimiter character; omit_empty drops empty pieces.
// Without it an empty text gives one empty piece.
void SplitStringToVector(const std::string& text, const char* delimiters, bool omit_empty,
                         std::vector<std::string>* out);
// SplitStringToVector, each piece through ConvertStringToFloat. False at
// the first piece that does not convert (out is sized to the pieces, the
// rest unset). An empty text empties out and is true. A null out throws.
bool SplitStringToFloats(const std::string& text, const char* delimiters, bool omit_empty,
                         std::vector<float>* out);
// strtod of the whole text (white space around it allowed); false for no
// number, trailing text or a value out of range.
bool ConvertStringToFloat(const std::string& text, float* out);
void TrimWhiteSpace(std::string* text);
// The first word, and the rest after the white space behind it, trimmed.
void SplitOnFirstSpace(const std::string& text, std::string* first, std::string* rest);
// False for null or n == 0; true when the first n bytes are ASCII letters.
bool IsAllAsciiLetters(const char* text, size_t n);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_TEXT_SPLIT_H
