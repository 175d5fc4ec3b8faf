#ifndef REDEZUR_COMMON_ENGINE_CORE_LEX_PHONE_SET_H
#define REDEZUR_COMMON_ENGINE_CORE_LEX_PHONE_SET_H

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace deradudo {

struct PhoneSymbol {
  uint16_t id;
  std::string name;
  bool plain;  // false when the file wrote the symbol in parentheses
};

// The phonetic symbols of the keyword engine, numbered by line order from
// 1; id 0 is always "<eps>".
class PhoneSet {
 public:
  // Lexicon phone ids are signed 16-bit, so no symbol gets a larger id.
  static constexpr int32_t kMaxId = 32767;

  PhoneSet() = default;
  // 0, or 4 (after an error line) when the file cannot be opened; the table
  // is then empty.
  int32_t LoadFromFile(const std::string& path);
  // Always 0; problems are logged.
  int32_t Load(std::istream& is);

  // Nothing when the name is unknown.
  bool FindId(const std::string& name, int32_t* id) const;
  const std::string& GetSymbol(int32_t id) const { return symbols_[id]; }
  int32_t NumSymbols() const { return static_cast<int32_t>(records_.size()); }
  const PhoneSymbol& Record(int32_t id) const { return *records_[id]; }
  const std::string& path() const { return path_; }

 private:
  void Append(const std::string& name, bool plain);

  std::string path_;
  std::vector<std::string> symbols_;
  std::map<std::string, int32_t> ids_;
  std::vector<std::unique_ptr<PhoneSymbol>> records_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_LEX_PHONE_SET_H
