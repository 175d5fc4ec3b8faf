// Phone tables, one symbol a line (optionally in parentheses). Every id the
// table gives must name its symbol and find its way back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/engine_core/lex/phone_set.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  deradudo::PhoneSet phones;
  phones.Load(is);
  if (phones.NumSymbols() > deradudo::PhoneSet::kMaxId + 1) std::abort();
  for (int32_t id = 0; id < phones.NumSymbols(); ++id) {
    int32_t found = -1;
    if (!phones.FindId(phones.GetSymbol(id), &found)) std::abort();
    phones.Record(id);
  }
  return 0;
}
