/*
 * Cuts text into pieces or words, trims it, and converts pieces to floats. SplitStringToFloats
 * runs SplitStringToVector first and then ConvertStringToFloat on each piece, stopping at the
 * first one that fails. Trimming, word splitting and the check behind a number share one
 * white-space set, so they agree on where text ends.
 */
#include "common/engine_core/base/text_split.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace deradudo {

namespace {

constexpr const char* kWhiteSpace = " \t\n\r\f\v";

// strchr also finds the terminating zero of its string, so '\0' has to be ruled out first.
bool IsWhiteSpace(char c) { return c != '\0' && strchr(kWhiteSpace, c) != nullptr; }

}  // namespace

void SplitStringToVector(const std::string& text, const char* delimiters, bool omit_empty,
                         std::vector<std::string>* out) {
  out->clear();
  size_t start = 0;
  while (true) {
    const size_t end = text.find_first_of(delimiters, start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    // "a,,b" cut at "," gives "a", "" and "b", or "a" and "b" with omit_empty. A trailing
    // delimiter, as in "a,", leaves start at the text's size and yields one last empty piece.
    if (!omit_empty || stop > start) {
      out->push_back(text.substr(start, stop - start));
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
}

bool SplitStringToFloats(const std::string& text, const char* delimiters, bool omit_empty,
                         std::vector<float>* out) {
  if (out == nullptr) {
    throw std::runtime_error("");
  }
  // Without this exit an empty text would become one empty piece when omit_empty is false, and
  // that piece does not convert.
  if (text.empty()) {
    out->clear();
    return true;
  }
  std::vector<std::string> pieces;
  SplitStringToVector(text, delimiters, omit_empty, &pieces);
  out->resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!ConvertStringToFloat(pieces[i], &(*out)[i])) {
      return false;
    }
  }
  return true;
}

bool ConvertStringToFloat(const std::string& text, float* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it, so an old ERANGE would reject a
  // valid number.
  errno = 0;
  const double value = strtod(begin, &end);
  if (end == begin || errno == ERANGE) {
    return false;
  }
  for (const char* p = end; *p != '\0'; ++p) {
    if (!IsWhiteSpace(*p)) {
      return false;
    }
  }
  *out = static_cast<float>(value);
  return true;
}

void TrimWhiteSpace(std::string* text) {
  const size_t first = text->find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    text->clear();
    return;
  }
  const size_t last = text->find_last_not_of(kWhiteSpace);
  *text = text->substr(first, last - first + 1);
}

// "  a  b c " gives first "a" and rest "b c"; a single word leaves rest empty.
void SplitOnFirstSpace(const std::string& text, std::string* first, std::string* rest) {
  first->clear();
  rest->clear();
  const size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string::npos) {
    return;
  }
  const size_t end = text.find_first_of(kWhiteSpace, begin);
  if (end == std::string::npos) {
    *first = text.substr(begin);
    return;
  }
  *first = text.substr(begin, end - begin);
  *rest = text.substr(end);
  TrimWhiteSpace(rest);
}

bool IsAllAsciiLetters(const char* text, size_t n) {
  if (text == nullptr || n == 0) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace deradudo
