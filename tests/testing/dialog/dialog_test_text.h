#ifndef REDEZUR_TESTS_TESTING_DIALOG_DIALOG_TEST_TEXT_H
#define REDEZUR_TESTS_TESTING_DIALOG_DIALOG_TEST_TEXT_H

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace redezur {
namespace testing {

// The document of `text`; null when the text is not JSON.
Json::Value ParseJson(const std::string& text);
// The document of `text`, and a test failure when the text is not JSON.
Json::Value ParseJsonOrFail(const std::string& text);
// One line without indentation, members in jsoncpp's order.
std::string CompactJson(const Json::Value& value);

// 32 lower-case hex digits: the form of the library's generated ids.
bool IsHex32(const std::string& text);
// Every `from` in `text` replaced by `to`, left to right, replacements not rescanned.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// The lines of `text` without their line feeds; none for an empty text.
std::vector<std::string> Lines(const std::string& text);

// Lower-case hex of the SHA-256 of the bytes, as the dialog simulator records them.
std::string Sha256Hex(const void* data, size_t size);
inline std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  return Sha256Hex(bytes.data(), bytes.size());
}
inline std::string Sha256Hex(const std::string& bytes) {
  return Sha256Hex(bytes.data(), bytes.size());
}

// Polls done() every 5 ms; false once timeout_ms passed without it.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_DIALOG_TEST_TEXT_H
