#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_KALDI_KALDI_TEST_UTIL_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_KALDI_KALDI_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace deradudo {
namespace testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/" + name;
}

// The text of the runtime error the call raises, or "" when it raises none.
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Kaldi binary pieces: a token with its blank, an int32 and a float with
// their size bytes.
inline std::string Tok(const std::string& token) { return token + " "; }
inline std::string I32(int32_t v) {
  std::string out(1, '\x04');
  out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}
inline std::string F32(float v) {
  std::string out(1, '\x04');
  out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}
inline std::string IntVec(std::initializer_list<int32_t> values) {
  std::string out(1, '\x04');
  const int32_t n = static_cast<int32_t>(values.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  for (int32_t v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_KALDI_KALDI_TEST_UTIL_H
