/*
 * Gives the decoder tests the path of their data files, a JSON parser, and a way to run the Python
 * format reader as an independent check on files written by the C++ code.
 */
#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_TEST_UTIL_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_TEST_UTIL_H

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/base/child_process.h"

namespace deradudo {
namespace testing {

// REDEZUR_SOURCE_DIR comes from the build, so the path doesn't depend on the directory the tests
// run in.
inline std::string DataPath(const std::string& name) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/" + name;
}

// Runs the independent Python reader (kws_formats.py) on a file; false when
// it fails.
inline bool PythonFormats(const std::string& command, const std::string& path, std::string* out) {
  // An exit status of 0 counts as success, and what the script printed is left in out.
  return redezur::testing::RunCommand(
             {"/usr/bin/python3", DataPath("kws_formats.py"), command, path}, out) == 0;
}

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_TEST_UTIL_H
