#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_LEX_LEX_TEST_UTIL_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_LEX_LEX_TEST_UTIL_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

namespace deradudo {
namespace testing {

inline std::string LexFixture(const std::string& name) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/lex/" + name;
}

// sil 1, a 2, b 3, c 4: the phones of the lexicon fixtures.
inline std::unique_ptr<PhoneSet> FixturePhones() {
  std::unique_ptr<PhoneSet> phones(new PhoneSet());
  std::istringstream is("sil\na\nb\nc\n");
  phones->Load(is);
  return phones;
}

// Every unit of one word as its phone ids.
inline std::vector<std::vector<int16_t>> UnitsOf(const PronunciationLexicon& lex,
                                                 const char* word) {
  std::vector<std::vector<int16_t>> out;
  std::unique_ptr<LexUnitIterator> it(lex.GetWordLexUnits(word));
  if (!it) return out;
  for (; it->Valid(); it->Next()) {
    const LexUnit* u = it->Value();
    out.emplace_back(u->phones, u->phones + u->num_phones);
  }
  return out;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_LEX_LEX_TEST_UTIL_H
