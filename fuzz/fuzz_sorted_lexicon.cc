// Lexicon images: damaged ones must be refused with an exception, and an
// accepted one must answer every lookup from inside its arrays.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and never freed, so the phone set outlives each lexicon constructed
  // on it.
  static deradudo::PhoneSet* phones = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    auto* set = new deradudo::PhoneSet();
    std::istringstream is("sil\na\nb\nc\n");
    set->Load(is);
    return set;
  }();
  deradudo::SortedPronunciationLexicon lex(phones);
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  try {
    lex.Load(is);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (int32_t w = 0; w < lex.NumWords(); ++w) {
    const char* text = lex.GetWordText(w);
    // Looks the word up by its text rather than its index, so the search is exercised too; a null
    // iterator just skips the word.
    std::unique_ptr<deradudo::LexUnitIterator> it(lex.GetWordLexUnits(text));
    for (; it && it->Valid(); it->Next()) {
      const deradudo::LexUnit* unit = it->Value();
      // Volatile keeps the compiler from dropping the phone reads, so a sanitizer can see one past
      // the array.
      volatile int16_t sink = 0;
      for (uint16_t p = 0; p < unit->num_phones; ++p) sink = sink + unit->phones[p];
    }
  }
  for (int32_t u = 0; u < lex.NumLexUnits(); ++u) lex.GetWordTextOfLexUnit(u);
  lex.GetSilenceLexUnit();
  std::ostringstream os;
  // Writes the accepted lexicon to memory; the bytes are not compared.
  lex.WriteImage(os);
  return 0;
}
