/*
 * Keeps the same symbols in a hash map from text to id and a vector whose index is the id. Writing
 * walks the vector and stores no ids, so reading gives them out again by position. Lookups by text
 * use the map; lookups by id and the size use the vector.
 */
#include "common/engine_core/kwsr/decoder/wfst_symbol_table.h"

#include <cstring>
#include <limits>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/stream_strings.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"
#include "common/engine_core/lex/packed_stream.h"

namespace deradudo {
namespace {

constexpr char kMagic[] = "wfst_sym_tab_v000";
constexpr size_t kMagicLength = sizeof(kMagic) - 1;

}  // namespace

WfstSymbolTable::WfstSymbolTable() { symbol_to_id_.max_load_factor(1.0f); }

WfstSymbolTable::WfstSymbolTable(const Map& symbols) : symbol_to_id_(symbols) {
  symbol_to_id_.max_load_factor(symbols.max_load_factor());
  // Sized up front because the map yields its entries in no fixed order. With {a: 0, b: 5} slot 1
  // stays an empty string, while Find still returns b from the copied map.
  symbols_.resize(symbols.size());
  for (const auto& entry : symbols) {
    if (entry.second < 0 || static_cast<size_t>(entry.second) >= symbols.size()) {
      DERADUDO_LOG_FROM("Error", "WfstSymbolTable") << "ill-formed wfst symbol input";
      continue;
    }
    symbols_[entry.second] = entry.first;
  }
}

WfstSymbolTable::WfstSymbolTable(std::istream& is) : WfstSymbolTable() {
  ok_ = ReadBinary(is) == kKwsrOk;
}

int WfstSymbolTable::ReadBinary(std::istream& is) {
  if (!packed::ReadMagic(is, kMagic, kMagicLength)) {
    DERADUDO_LOG_FROM("Error", "ReadBinary") << "invalid wfst symbol table";
  }
  int64_t count = 0;
  if (!packed::Read(is, &count) || count < 0 || count > std::numeric_limits<int32_t>::max()) {
    return kKwsrFailed;
  }
  // A bad count returns before this and keeps the old contents; a string that fails later leaves
  // those read so far.
  symbols_.clear();
  symbol_to_id_.clear();
  for (int64_t i = 0; i < count; ++i) {
    std::string text;
    if (ReadString(is, &text, true) != kStatusOk) return kKwsrFailed;
    // Must copy text before the move below empties it; a repeated text keeps its last position
    // here.
    symbol_to_id_[text] = static_cast<int32_t>(i);
    symbols_.push_back(std::move(text));
  }
  return kKwsrOk;
}

int WfstSymbolTable::WriteBinary(std::ostream& os) const {
  os.write(kMagic, kMagicLength);
  packed::Write(os, static_cast<int64_t>(symbols_.size()));
  for (const std::string& s : symbols_) {
    WriteString(os, s, true);
  }
  return kKwsrOk;
}

const WfstSymbolTable::Entry* WfstSymbolTable::Find(const std::string& symbol) const {
  auto it = symbol_to_id_.find(symbol);
  // Points into the map, so a later ReadBinary invalidates it.
  return it == symbol_to_id_.end() ? nullptr : &*it;
}

std::string WfstSymbolTable::Symbol(int64_t id) const {
  if (id < 0 || id >= NumSymbols()) return std::string();
  return symbols_[static_cast<size_t>(id)];
}

}  // namespace deradudo
