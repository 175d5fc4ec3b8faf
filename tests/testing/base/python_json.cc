#include "testing/base/python_json.h"

#include "testing/base/child_process.h"

namespace redezur {
namespace testing {

bool PythonCompactJson(const std::string& input_json, const std::string& statements,
                       std::string* out) {
  const std::string script =
      "import json, sys\n"
      "obj = json.loads(sys.argv[1])\n" +
      statements +
      "\n"
      "sys.stdout.write(json.dumps(obj, sort_keys=True, separators=(',', ':')) + '\\n')\n";
  std::string output;
  if (RunCommand({"/usr/bin/python3", "-c", script, input_json}, &output, 20000) != 0) {
    return false;
  }
  // One line of output; RunCommand hands it back with a line feed.
  if (output.empty() || output.back() != '\n') return false;
  output.pop_back();
  if (output.find('\n') != std::string::npos) return false;
  *out = output;
  return true;
}

}  // namespace testing
}  // namespace redezur
