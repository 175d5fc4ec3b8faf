#ifndef REDEZUR_RUNTIME_LOG_UTF8_SPLIT_H
#define REDEZUR_RUNTIME_LOG_UTF8_SPLIT_H

#include <string>
#include <vector>

namespace redezur {

// Cuts a text into pieces of at most max_bytes, only between UTF-8
// characters. A byte that cannot start a character ends the walk: the rest of
// the text is left out. Returns the number of pieces.
int SplitUtf8Text(const std::string& text, size_t max_bytes, std::vector<std::string>* pieces);

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_UTF8_SPLIT_H
