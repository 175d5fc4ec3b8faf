// Text lexicons (one pronunciation a line: the word, then its phones) over
// the phone set of the recognizer tests. What loads must answer every
// lookup from inside its arrays, and its image must load back to the same
// counts and pronunciations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "fuzz_loader_support.h"

namespace {

// Sums every phone of every unit of every word, through the word lookups.
int64_t WalkWords(const deradudo::SortedPronunciationLexicon& lex) {
  int64_t sum = 0;
  for (int32_t w = 0; w < lex.NumWords(); ++w) {
    std::unique_ptr<deradudo::LexUnitIterator> it(lex.GetWordLexUnitsByIndex(w));
    for (; it && it->Valid(); it->Next()) {
      const deradudo::LexUnit* unit = it->Value();
      for (uint16_t p = 0; p < unit->num_phones; ++p) sum += unit->phones[p];
    }
    const char* text = lex.GetWordText(w);
    if (text == nullptr || lex.GetWordIndex(text) < 0) std::abort();
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const deradudo::PhoneSet* phones = [] {
    auto* set = new deradudo::PhoneSet();
    set->LoadFromFile(fuzz_loader::OracleFeatDir() + "/phones.txt");
    return set;
  }();
  deradudo::SortedPronunciationLexicon lex(phones);
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  lex.LoadTxtFile(text);
  const int64_t sum = WalkWords(lex);
  for (int32_t u = 0; u < lex.NumLexUnits(); ++u) {
    if (lex.GetWordTextOfLexUnit(u) == nullptr) std::abort();
  }
  lex.GetSilenceLexUnit();
  lex.GetSentenceBeginLexUnit();
  lex.GetSentenceEndLexUnit();
  std::ostringstream image;
  lex.WriteImage(image);
  deradudo::SortedPronunciationLexicon back(phones);
  std::istringstream is(image.str());
  back.Load(is);
  if (back.NumWords() != lex.NumWords() || back.NumLexUnits() != lex.NumLexUnits() ||
      WalkWords(back) != sum) {
    std::abort();
  }
  return 0;
}
