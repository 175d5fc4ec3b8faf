/*
 * Gives a test its own directory for the lifetime of an object, and reads and writes whole files
 * in binary mode.
 */
#include "testing/base/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace redezur {
namespace testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "redezur-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and templ then holds the
  // real name.
  if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace testing
}  // namespace redezur
