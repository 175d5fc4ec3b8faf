// Symbol tables of a search network ("wfst_sym_tab_v000" records). A table
// that reads is looked up both ways and written again; the copy must read
// back to the same symbols.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/engine_core/kwsr/decoder/wfst_symbol_table.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  deradudo::WfstSymbolTable table(is);
  if (!table.ok()) return 0;
  for (int64_t id = -1; id <= table.NumSymbols(); ++id) {
    const std::string symbol = table.Symbol(id);
    if (id >= 0 && id < table.NumSymbols()) table.Find(symbol);
  }
  std::ostringstream os;
  table.WriteBinary(os);
  std::istringstream again(os.str());
  deradudo::WfstSymbolTable copy(again);
  if (!copy.ok() || copy.symbols() != table.symbols()) std::abort();
  return 0;
}
