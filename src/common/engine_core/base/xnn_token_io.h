#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_XNN_TOKEN_IO_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_XNN_TOKEN_IO_H

#include <istream>
#include <string>

namespace deradudo {

// Token readers of the network loaders: the same conventions as ReadToken
// and ExpectToken, but a failure is an engine error log line and reading
// goes on. Each returns false after logging.
bool xnnReadToken(std::istream& is, bool binary, std::string* token);
bool xnnExpectToken(std::istream& is, bool binary, const char* token);
// Accepts first followed by second, or second alone.
bool ExpectOneOrTwoTokens(std::istream& is, bool binary, const std::string& first,
                          const std::string& second);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_XNN_TOKEN_IO_H
