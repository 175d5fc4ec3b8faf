#include "testing/base/python_json_batch.h"

#include <sstream>

#include "testing/base/child_process.h"

namespace redezur {
namespace testing {

std::vector<std::string> PythonNormalizeJson(const std::vector<std::string>& docs) {
  // Documents travel as arguments so that their bytes (line feeds included)
  // reach json.loads unchanged; the output has one line per document.
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import json, sys\n"
      "for doc in sys.argv[1:]:\n"
      "    try:\n"
      "        out = json.dumps(json.loads(doc), sort_keys=True, separators=(',', ':'))\n"
      "    except ValueError:\n"
      "        out = 'INVALID'\n"
      "    sys.stdout.write(out + '\\n')\n"};
  argv.insert(argv.end(), docs.begin(), docs.end());
  std::string output;
  std::vector<std::string> lines;
  if (RunCommand(argv, &output, 30000) != 0) return lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (lines.size() != docs.size()) lines.clear();
  return lines;
}

}  // namespace testing
}  // namespace redezur
