/*
 * Turns a text lexicon, or a word list with a pronunciation generator, into flat arrays and
 * answers lookups on them. Both sources collect units and pass them to BuildFromTxtLoadUnit, which
 * sorts them, drops duplicates, puts the special words in front and fills the arrays; LinkPointers
 * then points units and words into the shared phone and text data. Lookups depend on that layout:
 * a linear scan over the specials, then a binary search over the sorted rest. Pointers and
 * iterators handed out refer to these arrays, so a rebuild or a new load invalidates them.
 */
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/file_output.h"
#include "common/engine_core/base/text_split.h"

namespace deradudo {
namespace {

// These go in front of the sorted words in this order, which is not strcmp order, so they cannot
// take part in the binary search. kSpecialTypes runs parallel to this array.
const char* const kSpecialTexts[SortedPronunciationLexicon::kSpecialCount] = {"<unk>", "</s>",
                                                                              "<s>", "!@!SIL!@!"};
const uint8_t kSpecialTypes[SortedPronunciationLexicon::kSpecialCount] = {
    kLexUnknownWord, kLexSentenceBoundary, kLexSentenceBoundary, kLexSilenceWord};

// Phone arrays compare as their little-endian bytes, as the image stores them.
// Arrays of no phones have no storage, and memcmp takes no null pointer.
int ComparePhones(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  // Both arrays must have the same length; the callers compare sizes first. Byte order is not
  // numeric order: 256 is stored as 00 01 and sorts before 1, stored as 01 00. That is enough to
  // bring equal pronunciations together.
  if (a.empty()) return 0;
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(int16_t));
}

// The text order must stay the strcmp order that FindWord searches by. Within a word, fewer phones
// come first, so variant 0 is a shortest pronunciation.
bool UnitLess(const std::unique_ptr<CollectedLexUnit>& a,
              const std::unique_ptr<CollectedLexUnit>& b) {
  const int by_text = std::strcmp(a->text.c_str(), b->text.c_str());
  if (by_text != 0) return by_text < 0;
  if (a->phones.size() != b->phones.size()) return a->phones.size() < b->phones.size();
  return ComparePhones(a->phones, b->phones) < 0;
}

bool SameUnit(const CollectedLexUnit& a, const CollectedLexUnit& b) {
  return a.text == b.text && a.phones.size() == b.phones.size() &&
         ComparePhones(a.phones, b.phones) == 0;
}

}  // namespace

// The phone set is kept as a pointer and read again by later loads and by WriteTxtFile, so it must
// outlive them.
SortedPronunciationLexicon::SortedPronunciationLexicon(const PhoneSet* phones)
    : phone_set_(phones) {
  std::memcpy(header_.magic, "quantbit", 8);
  header_.phone_id_width = 2;
  std::memset(header_.reserved, 0, sizeof(header_.reserved));
}

// Leaves header_ alone. With the special counts at zero, FindSpecial finds nothing until the next
// build or load.
void SortedPronunciationLexicon::Clear() {
  words_.clear();
  units_.clear();
  pron_data_.clear();
  text_data_.clear();
  text_lengths_.clear();
  special_units_ = 0;
  special_words_ = 0;
}

// The exact names are tested before the general bracket form, which would otherwise claim them:
// "<unk>" is the unknown word, "<date>" a tag. The silence text gets no type of its own here; only
// the build assigns that. Empty text throws.
uint8_t SortedPronunciationLexicon::ClassifyWord(const std::string& text) {
  if (text.empty()) throw std::runtime_error("");
  if (text == "<s>" || text == "</s>") return kLexSentenceBoundary;
  if (text == "<unk>") return kLexUnknownWord;
  if (text.front() == '<' && text.back() == '>') return kLexTagWord;
  return kLexOrdinaryWord;
}

std::unique_ptr<CollectedLexUnit> SortedPronunciationLexicon::ReadLexUnit(
    const std::string& line) const {
  // Only a line that starts with "##" in its first two columns is a comment; a single '#' can
  // begin a word.
  if (line.size() >= 2 && line[0] == '#' && line[1] == '#') return nullptr;
  std::string trimmed = line;
  TrimWhiteSpace(&trimmed);
  std::vector<std::string> fields;
  SplitStringToVector(trimmed, " \t\n", true, &fields);
  // Texts are compared and stored as C strings: a stray NUL ends the field.
  for (std::string& f : fields) f = f.c_str();
  if (fields.empty() || fields[0].empty()) return nullptr;
  const uint8_t type = ClassifyWord(fields[0]);
  // The build adds these words itself, so entries for them in the text are passed over.
  if (type == kLexSentenceBoundary || type == kLexUnknownWord) return nullptr;
  // The image stores phone counts and text lengths (with the NUL) as uint16.
  if (fields.size() - 1 > UINT16_MAX || fields[0].size() >= UINT16_MAX) {
    DERADUDO_LOG_FROM("Error", "ReadLexUnit")
        << "word or pronunciation too long on line: " << fields[0].substr(0, 64);
    return nullptr;
  }
  std::unique_ptr<CollectedLexUnit> unit(new CollectedLexUnit());
  unit->type = type;
  unit->text = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) {
    int32_t id = -1;
    // An unknown phone stays in the pronunciation as -1, so the word is kept with its full phone
    // count. Known ids fit the 16-bit cast because PhoneSet stops at 32767.
    if (!phone_set_->FindId(fields[i], &id)) {
      id = -1;
      DERADUDO_LOG_FROM("Error", "ReadLexUnit")
          << "unknown phonetic symbol: \"" << fields[i]
          << "\", it is not defined in the phonetic symbol set: line " << line;
    }
    unit->phones.push_back(static_cast<int16_t>(id));
  }
  return unit;
}

int32_t SortedPronunciationLexicon::LoadTxtFile(const std::string& path) {
  FileInput input(path, true);
  if (input.Open() != kStatusOk) {
    DERADUDO_LOG_FROM("Error", "LoadTxtFile") << "cannot open the lexicon: " << path;
    return kStatusOpenFailed;
  }
  LoadTxtFile(input.Stream());
  input.Close();
  return kStatusOk;
}

// Returns kStatusOk even when nothing usable was read; in that case the lexicon keeps what it held
// before, since only the build clears it.
int32_t SortedPronunciationLexicon::LoadTxtFile(std::istream& is) {
  // A count below 2 means the phone set has at most "<eps>", so no real phone could be resolved.
  if (phone_set_ == nullptr || phone_set_->NumSymbols() < 2) {
    DERADUDO_LOG_FROM("Warning", "LoadTxtFile") << "Read lex unit empty!";
    return kStatusOk;
  }
  std::vector<std::unique_ptr<CollectedLexUnit>> units;
  std::string line;
  while (std::getline(is, line)) {
    std::unique_ptr<CollectedLexUnit> unit = ReadLexUnit(line);
    if (unit) units.push_back(std::move(unit));
  }
  if (units.empty()) {
    DERADUDO_LOG_FROM("Warning", "LoadTxtFile") << "Read lex unit empty!";
    return kStatusOk;
  }
  BuildFromTxtLoadUnit(&units);
  return kStatusOk;
}

// Takes over the collected units and empties the list. With an empty list the result still holds
// the special words.
void SortedPronunciationLexicon::BuildFromTxtLoadUnit(
    std::vector<std::unique_ptr<CollectedLexUnit>>* collected) {
  // Sorting puts the entries of a word side by side and equal ones next to each other, so
  // comparing with the last kept unit is enough to find duplicates.
  std::stable_sort(collected->begin(), collected->end(), UnitLess);
  std::vector<std::unique_ptr<CollectedLexUnit>> kept;
  int32_t variants = 0;
  for (auto& unit : *collected) {
    if (kept.empty()) {
      kept.push_back(std::move(unit));
      continue;
    }
    const CollectedLexUnit& last = *kept.back();
    if (unit->text != last.text) {
      if (variants >= kMaxUnitsPerWord) {
        DERADUDO_LOG_FROM("Warning", "BuildFromTxtLoadUnit")
            << variants << " of pron var, truncate to " << kMaxUnitsPerWord - 1;
      }
      variants = 0;
    } else {
      ++variants;
    }
    // Skips a repeat of the last kept unit, and entries of a word whose position in sort order,
    // counted from 0, has reached kMaxUnitsPerWord.
    if (SameUnit(*unit, last) || variants > kMaxUnitsPerWord - 1) continue;
    kept.push_back(std::move(unit));
  }
  collected->clear();

  std::vector<std::unique_ptr<CollectedLexUnit>> all;
  for (int32_t i = 0; i < kSpecialCount; ++i) {
    std::unique_ptr<CollectedLexUnit> special(new CollectedLexUnit());
    special->type = kSpecialTypes[i];
    special->text = kSpecialTexts[i];
    // Silence is the one special with a phone: the id of "sil", or -1 when the phone set is null
    // or lacks it.
    if (special->type == kLexSilenceWord) {
      int32_t sil = -1;
      if (phone_set_ == nullptr || !phone_set_->FindId("sil", &sil)) sil = -1;
      special->phones.push_back(static_cast<int16_t>(sil));
    }
    all.push_back(std::move(special));
  }
  for (auto& unit : kept) all.push_back(std::move(unit));

  Clear();
  special_units_ = kSpecialCount;
  special_words_ = kSpecialCount;
  // With four specials in units 0 to 3, a word "a" with two pronunciations becomes word 4 with
  // first_unit 4 and variants 0 and 1, and the next word starts at unit 6.
  for (size_t i = 0; i < all.size(); ++i) {
    const CollectedLexUnit& unit = *all[i];
    // The sorted words start a new word even when the first of them repeats
    // the last special's text.
    const bool new_word =
        i == 0 || static_cast<int32_t>(i) == kSpecialCount || unit.text != all[i - 1]->text;
    if (new_word) {
      words_.push_back(LexWord{static_cast<int32_t>(i), 0, nullptr});
      text_data_.insert(text_data_.end(), unit.text.begin(), unit.text.end());
      text_data_.push_back('\0');
      text_lengths_.push_back(static_cast<uint16_t>(unit.text.size() + 1));
    }
    LexWord& word = words_.back();
    // The phone pointer stays null for now: pron_data_ is still growing, and a reallocation would
    // leave earlier pointers dangling.
    units_.push_back(LexUnit{unit.type, static_cast<int32_t>(i), word.num_units,
                             static_cast<uint16_t>(unit.phones.size()), nullptr});
    ++word.num_units;
    pron_data_.insert(pron_data_.end(), unit.phones.begin(), unit.phones.end());
  }
  LinkPointers();
}

// Derives each start from the lengths before it: units with 0, 0, 0, 1 and 3 phones start at
// offsets 0, 0, 0, 0 and 1. It must run again after any change to pron_data_ or text_data_, and it
// throws when the lengths do not add up to the data.
void SortedPronunciationLexicon::LinkPointers() {
  size_t at = 0;
  for (LexUnit& unit : units_) {
    unit.phones = pron_data_.data() + at;
    at += unit.num_phones;
  }
  if (at != pron_data_.size()) throw std::runtime_error("");
  size_t offset = 0;
  for (size_t w = 0; w < words_.size(); ++w) {
    words_[w].text = text_data_.data() + offset;
    offset += text_lengths_[w];
  }
  if (offset != text_data_.size()) throw std::runtime_error("");
}

void SortedPronunciationLexicon::BuildFromWords(const std::vector<std::string>& words, bool,
                                                PronunciationGenerator* generator,
                                                std::vector<std::string>* unknown_words,
                                                void* user_data) {
  if (generator == nullptr) throw std::runtime_error("");
  unknown_words->clear();
  Clear();
  std::vector<std::unique_ptr<CollectedLexUnit>> units;
  std::vector<std::vector<int16_t>> prons;
  for (const std::string& word : words) {
    // Words too long for a 16-bit text length are reported as unknown, just like those the
    // generator has no pronunciation for.
    if (std::strlen(word.c_str()) >= UINT16_MAX ||
        generator->GeneratePronunciations(word, &prons, user_data) != 1) {
      unknown_words->push_back(word);
      continue;
    }
    for (const auto& pron : prons) {
      // The phone count is stored in 16 bits, so a longer pronunciation is left out while the
      // word's others are kept.
      if (pron.size() > UINT16_MAX) continue;
      std::unique_ptr<CollectedLexUnit> unit(new CollectedLexUnit());
      unit->text = word.c_str();
      unit->phones = pron;
      units.push_back(std::move(unit));
    }
  }
  BuildFromTxtLoadUnit(&units);
}

// text must not be null; FindWord checks that before calling. The NumWords() bound keeps the scan
// inside words_.
int32_t SortedPronunciationLexicon::FindSpecial(const char* text) const {
  for (int32_t i = 0; i < special_words_ && i < NumWords(); ++i) {
    if (std::strcmp(words_[i].text, text) == 0) return i;
  }
  return -1;
}

// Specials win: if a sorted word repeats a special's text, the special's index is returned. Gives
// -1 for null or unknown text.
int32_t SortedPronunciationLexicon::FindWord(const char* text) const {
  if (text == nullptr) return -1;
  const int32_t special = FindSpecial(text);
  if (special >= 0) return special;
  const int32_t from = std::min(special_words_, NumWords());
  // lower_bound gives the first word not less than text, which may be a different word, so
  // equality is tested afterwards.
  auto it =
      std::lower_bound(words_.begin() + from, words_.end(), text,
                       [](const LexWord& w, const char* t) { return std::strcmp(w.text, t) < 0; });
  if (it == words_.end() || std::strcmp(it->text, text) != 0) return -1;
  return static_cast<int32_t>(it - words_.begin());
}

int32_t SortedPronunciationLexicon::GetWordIndex(const char* text) const { return FindWord(text); }

const char* SortedPronunciationLexicon::GetWordText(int32_t word) const {
  if (word < 0 || word >= NumWords()) return nullptr;
  return words_[word].text;
}

const LexUnit* SortedPronunciationLexicon::GetLexUnit(int32_t unit) const {
  if (unit < 0 || unit >= NumLexUnits()) return nullptr;
  return &units_[unit];
}

// The caller deletes the iterator. An unknown word gives null, not an empty iterator.
LexUnitIterator* SortedPronunciationLexicon::GetWordLexUnits(const char* text) const {
  const int32_t word = FindWord(text);
  return word < 0 ? nullptr : GetWordLexUnitsByIndex(word);
}

LexUnitIterator* SortedPronunciationLexicon::GetWordLexUnitsByIndex(int32_t word) const {
  if (word < 0 || word >= NumWords()) return nullptr;
  const LexUnit* first = units_.data() + words_[word].first_unit;
  return new SortedLexUnitIterator(first, first + words_[word].num_units);
}

const char* SortedPronunciationLexicon::GetWordTextOfLexUnit(int32_t unit) const {
  const int32_t word = GetWordIndexOfLexUnit(unit);
  return word < 0 ? nullptr : GetWordText(word);
}

int32_t SortedPronunciationLexicon::GetWordIndexOfLexUnit(int32_t unit) const {
  if (unit < 0 || unit >= NumLexUnits() || words_.empty()) return -1;
  // Finds the first word that starts after the unit; the word before it owns the unit. With first
  // units 0, 1, 2, 3, 4 and 6, unit 5 stops at word 5 and gives word 4.
  auto it = std::upper_bound(words_.begin(), words_.end(), unit,
                             [](int32_t u, const LexWord& w) { return u < w.first_unit; });
  if (it == words_.begin()) throw std::runtime_error("");
  return static_cast<int32_t>(it - words_.begin()) - 1;
}

// Null as long as nothing has been built or loaded, because there are no specials to find then.
const LexUnit* SortedPronunciationLexicon::FirstUnitOfSpecial(const char* text) const {
  const int32_t word = FindSpecial(text);
  if (word < 0 || words_[word].num_units == 0) return nullptr;
  return &units_[words_[word].first_unit];
}

const LexUnit* SortedPronunciationLexicon::GetSilenceLexUnit() const {
  return FirstUnitOfSpecial("!@!SIL!@!");
}

const LexUnit* SortedPronunciationLexicon::GetSentenceBeginLexUnit() const {
  return FirstUnitOfSpecial("<s>");
}

const LexUnit* SortedPronunciationLexicon::GetSentenceEndLexUnit() const {
  return FirstUnitOfSpecial("</s>");
}

// Runs over the specials too, as they are the first units. An empty lexicon still gives an
// iterator, which the caller deletes.
LexUnitIterator* SortedPronunciationLexicon::GetAllLexUnits() const {
  return new SortedLexUnitIterator(units_.data(), units_.data() + units_.size());
}

// Writes one line per pronunciation in the form ReadLexUnit takes: the word, then its phone names,
// separated by spaces.
int32_t SortedPronunciationLexicon::WriteTxtFile(const std::string& path) const {
  FileOutput output(path, false);
  const EngineStatusCode opened = output.Open();
  if (opened != kStatusOk) return opened;
  std::ostream& os = output.Stream();
  for (const LexWord& word : words_) {
    for (int32_t u = word.first_unit; u < word.first_unit + word.num_units; ++u) {
      const LexUnit& unit = units_[u];
      // The specials are left out because a build from the text adds them again.
      if (unit.type == kLexSentenceBoundary || unit.type == kLexUnknownWord ||
          unit.type == kLexSilenceWord) {
        continue;
      }
      os << word.text << " ";
      for (uint16_t p = 0; p < unit.num_phones; ++p) {
        const int16_t id = unit.phones[p];
        // Ids the phone set lacks (unknown phones, -1) are written as "<>".
        if (phone_set_ != nullptr && id >= 0 && id < phone_set_->NumSymbols()) {
          os << phone_set_->GetSymbol(id) << " ";
        } else {
          os << "<> ";
        }
      }
      os << "\n";
    }
  }
  output.Close();
  return kStatusOk;
}

}  // namespace deradudo
