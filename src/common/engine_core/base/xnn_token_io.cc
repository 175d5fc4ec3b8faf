/*
 * Reads white-space-delimited tokens and checks them against expected names, logging each mismatch
 * or failed read. A successful read also consumes the single character behind the token, so binary
 * data that follows starts at the next byte. ExpectOneOrTwoTokens builds on the other two readers:
 * it reads one token and asks for the second only if the first name was found.
 */
#include "common/engine_core/base/xnn_token_io.h"

#include <cstdint>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_kaldi_utility";

bool IsTokenSpace(int c) { return (c >= 9 && c <= 13) || c == 32; }

int64_t Position(std::istream& is) { return static_cast<int64_t>(is.tellg()); }

}  // namespace

bool xnnReadToken(std::istream& is, bool binary, std::string* token) {
  if (!binary) {
    is >> std::ws;
  }
  is >> *token;
  if (is.fail()) {
    DERADUDO_LOG_AT("Error", "ReadToken", kSource)
        << "ReadToken, failed to read token at file position " << Position(is);
    return false;
  }
  // peek leaves the character in the stream until it is known to be white space. A token that ends
  // right at the end of the stream is a failure too.
  const int c = is.peek();
  if (!IsTokenSpace(c)) {
    DERADUDO_LOG_AT("Error", "ReadToken", kSource)
        << "ReadToken, expected space after token, saw instead "
        << (c == std::char_traits<char>::eof() ? std::string("EOF")
                                               : std::string(1, static_cast<char>(c)))
        << ", at file position " << Position(is);
    return false;
  }
  is.get();
  return true;
}

bool xnnExpectToken(std::istream& is, bool binary, const char* token) {
  // Taken before reading, because tellg gives -1 once the stream has failed.
  const int64_t start = Position(is);
  if (!binary) {
    is >> std::ws;
  }
  std::string word;
  is >> word;
  // At the end of the stream get sets the fail state, so the check below covers both a missing
  // word and a missing character behind it.
  is.get();
  if (is.fail()) {
    DERADUDO_LOG_AT("Error", "ExpectToken", kSource)
        << "Failed to read token [started at file position " << start << "], expected " << token;
    return false;
  }
  // The word and its separator are already consumed here, so a mismatch does not rewind the
  // stream.
  if (word != token) {
    DERADUDO_LOG_AT("Error", "ExpectToken", kSource)
        << "Expected token \"" << token << "\", got instead \"" << word << "\".";
    return false;
  }
  return true;
}

bool ExpectOneOrTwoTokens(std::istream& is, bool binary, const std::string& first,
                          const std::string& second) {
  std::string token;
  if (!xnnReadToken(is, binary, &token)) {
    return false;
  }
  if (token == first) {
    return xnnExpectToken(is, binary, second.c_str());
  }
  if (token == second) {
    return true;
  }
  DERADUDO_LOG_AT("Error", "ExpectOneOrTwoTokens", kSource)
      << "Expecting token " << first << " or " << second << " but got " << token;
  return false;
}

}  // namespace deradudo
