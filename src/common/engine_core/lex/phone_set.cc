/*
 * Builds a two-way table between phonetic symbols and ids from a text stream with one symbol per
 * line. LoadFromFile opens the file and passes its stream to Load, which filters the lines and
 * hands each accepted symbol to Append. Load puts "<eps>" in first, so on an empty table the
 * symbols that follow start at id 1.
 */
#include "common/engine_core/lex/phone_set.h"

#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/stream_strings.h"

namespace deradudo {

int32_t PhoneSet::LoadFromFile(const std::string& path) {
  path_ = path;
  FileInput input(path, true);
  // A table that silently stays empty only shows up much later as lexicon
  // lookups failing, so the open failure is reported here.
  if (input.Open() != kStatusOk) {
    DERADUDO_LOG_FROM("Error", "LoadFromFile") << "cannot open the phone table: " << path;
    return kStatusOpenFailed;
  }
  Load(input.Stream());
  input.Close();
  return kStatusOk;
}

// The next id is the current record count, so one index serves both symbols_ and records_. emplace
// leaves the id of a name that is already known as it is.
void PhoneSet::Append(const std::string& name, bool plain) {
  const int32_t id = static_cast<int32_t>(records_.size());
  symbols_.push_back(name);
  ids_.emplace(name, id);
  records_.emplace_back(new PhoneSymbol{static_cast<uint16_t>(id), name, plain});
}

int32_t PhoneSet::Load(std::istream& is) {
  Append("<eps>", true);
  std::string line;
  bool warned_full = false;
  while (std::getline(is, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word;
    ReadString(words, &word, false);
    if (word == "<eps>") continue;
    // The count is also the next id: at 32767 one last symbol still fits, at 32768 the id would
    // exceed kMaxId.
    if (NumSymbols() > kMaxId) {
      if (!warned_full) {
        DERADUDO_LOG_FROM("Error", "Load")
            << "more than " << kMaxId << " phonetic symbols; the rest are left out";
        warned_full = true;
      }
      continue;
    }
    // "(ax)" is stored as "ax" with plain false, so lookups use the name without parentheses.
    bool plain = true;
    if (word.size() >= 2 && word.front() == '(' && word.back() == ')') {
      word = word.substr(1, word.size() - 2);
      plain = false;
    }
    Append(word, plain);
  }
  if (NumSymbols() < 2) {
    DERADUDO_LOG_FROM("Error", "Load") << "no phonetic symbols found in the phonetic symbol file";
  }
  if (symbols_.size() != ids_.size() || ids_.size() != records_.size()) {
    DERADUDO_LOG_FROM("Error", "Load") << "s.th.wrong in loading code";
  }
  if (ids_.count("sil") == 0) {
    DERADUDO_LOG_FROM("Error", "Load")
        << "phonetic symbol sil must be defined in the phonetic symbol file";
  }
  return kStatusOk;
}

bool PhoneSet::FindId(const std::string& name, int32_t* id) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return false;
  *id = it->second;
  return true;
}

}  // namespace deradudo
