#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_SYMBOL_TABLE_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_SYMBOL_TABLE_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace deradudo {

// Symbols of one side of a network, looked up both ways. Stored as
// "wfst_sym_tab_v000": magic, int64 count, then int32-length strings.
class WfstSymbolTable {
 public:
  using Map = std::unordered_map<std::string, int32_t>;
  using Entry = Map::value_type;

  WfstSymbolTable();
  // Ids must lie in [0, map size); others are logged and left out of the
  // id view.
  explicit WfstSymbolTable(const Map& symbols);
  // Reads the table; check ok() for a stream that ended early.
  explicit WfstSymbolTable(std::istream& is);

  // 0, or -1 when the stream ends early or a length is impossible. A wrong
  // magic is logged and reading goes on.
  int ReadBinary(std::istream& is);
  int WriteBinary(std::ostream& os) const;

  const Entry* Find(const std::string& symbol) const;
  std::string Symbol(int64_t id) const;
  int64_t NumSymbols() const { return static_cast<int64_t>(symbols_.size()); }
  bool ok() const { return ok_; }
  const std::vector<std::string>& symbols() const { return symbols_; }

 private:
  Map symbol_to_id_;
  std::vector<std::string> symbols_;
  bool ok_ = true;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_SYMBOL_TABLE_H
