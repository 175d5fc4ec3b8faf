#ifndef REDEZUR_COMMON_ENGINE_CORE_LEX_SORTED_PRONUNCIATION_LEXICON_H
#define REDEZUR_COMMON_ENGINE_CORE_LEX_SORTED_PRONUNCIATION_LEXICON_H

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/pronunciation_lexicon.h"

namespace deradudo {

// A lexicon unit while it is collected from text, before sorting.
struct CollectedLexUnit {
  uint8_t type = kLexOrdinaryWord;
  std::string text;
  std::vector<int16_t> phones;
};

class SortedLexUnitIterator : public LexUnitIterator {
 public:
  SortedLexUnitIterator(const LexUnit* begin, const LexUnit* end) : current_(begin), end_(end) {}
  bool Valid() const override { return current_ != nullptr && current_ < end_; }
  LexUnitIterator* Next() override {
    ++current_;
    return this;
  }
  const LexUnit* Value() const override { return current_; }

 private:
  const LexUnit* current_;
  const LexUnit* end_;
};

// The lexicon as flat arrays: four special words first ("<unk>", "</s>",
// "<s>", "!@!SIL!@!"), then the words in byte order, each word's units
// contiguous. It can be stored as a "sortedpls" image.
class SortedPronunciationLexicon : public PronunciationLexicon {
 public:
  static constexpr int32_t kSpecialCount = 4;
  static constexpr int32_t kMaxUnitsPerWord = 251;

  struct ImageHeader {
    char magic[8];
    int32_t phone_id_width;
    uint8_t reserved[32];
  };

  // The phone set must outlive the lexicon.
  explicit SortedPronunciationLexicon(const PhoneSet* phones);

  int32_t NumLexUnits() const override { return static_cast<int32_t>(units_.size()); }
  int32_t NumWords() const override { return static_cast<int32_t>(words_.size()); }
  int32_t GetWordIndex(const char* text) const override;
  const char* GetWordText(int32_t word) const override;
  const LexUnit* GetLexUnit(int32_t unit) const override;
  LexUnitIterator* GetWordLexUnits(const char* text) const override;
  LexUnitIterator* GetWordLexUnitsByIndex(int32_t word) const override;
  const char* GetWordTextOfLexUnit(int32_t unit) const override;
  int32_t GetWordIndexOfLexUnit(int32_t unit) const override;
  const LexUnit* GetSilenceLexUnit() const override;
  const LexUnit* GetSentenceBeginLexUnit() const override;
  const LexUnit* GetSentenceEndLexUnit() const override;
  LexUnitIterator* GetAllLexUnits() const override;
  // 0; 4 (after an error line) when the file cannot be opened.
  int32_t LoadTxtFile(const std::string& path) override;
  int32_t LoadTxtFile(std::istream& is) override;
  // An image or a text lexicon, told apart by the magic.
  int32_t Load(const std::string& path) override;
  int32_t WriteImage(const std::string& path) override;
  int32_t WriteTxtFile(const std::string& path) const override;
  void BuildFromWords(const std::vector<std::string>& words, bool ignored,
                      PronunciationGenerator* generator, std::vector<std::string>* unknown_words,
                      void* user_data) override;

  // Reads an image, replacing the contents. Raises std::runtime_error for
  // an image whose counts, ids or lengths do not fit together or that ends
  // early; the lexicon is then empty.
  void Load(std::istream& is);
  void WriteImage(std::ostream& os);
  static bool IsSortedPlsImage(const std::string& path);

  static uint8_t ClassifyWord(const std::string& text);
  std::unique_ptr<CollectedLexUnit> ReadLexUnit(const std::string& line) const;
  void BuildFromTxtLoadUnit(std::vector<std::unique_ptr<CollectedLexUnit>>* units);

  const ImageHeader& header() const { return header_; }

 private:
  void Clear();
  int32_t FindWord(const char* text) const;
  int32_t FindSpecial(const char* text) const;
  const LexUnit* FirstUnitOfSpecial(const char* text) const;
  void LinkPointers();
  void CheckImage() const;

  const PhoneSet* phone_set_;
  std::vector<LexWord> words_;
  std::vector<LexUnit> units_;
  std::vector<int16_t> pron_data_;
  std::vector<char> text_data_;
  std::vector<uint16_t> text_lengths_;  // per word, with the NUL
  int32_t special_units_ = 0;
  int32_t special_words_ = 0;
  ImageHeader header_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_LEX_SORTED_PRONUNCIATION_LEXICON_H
