#ifndef REDEZUR_COMMON_ENGINE_CORE_LEX_PRONUNCIATION_LEXICON_H
#define REDEZUR_COMMON_ENGINE_CORE_LEX_PRONUNCIATION_LEXICON_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace deradudo {

enum LexUnitType : uint8_t {
  kLexOrdinaryWord = 0,
  kLexTagWord = 1,
  kLexSentenceBoundary = 2,
  kLexUnknownWord = 3,
  kLexSilenceWord = 4,
};

// One pronunciation of one word.
struct LexUnit {
  uint8_t type;
  int32_t id;       // position in the lexicon's unit array
  uint8_t variant;  // position among the word's units
  uint16_t num_phones;
  const int16_t* phones;  // -1 for a phone name the phone set does not know
};

struct LexWord {
  int32_t first_unit;
  uint8_t num_units;
  const char* text;
};

class LexUnitIterator {
 public:
  virtual ~LexUnitIterator() = default;
  virtual bool Valid() const = 0;
  virtual LexUnitIterator* Next() = 0;
  virtual const LexUnit* Value() const = 0;
};

// Fills *prons with a word's pronunciations (replacing what the list held);
// 1 when the word has any.
class PronunciationGenerator {
 public:
  virtual ~PronunciationGenerator() = default;
  virtual int32_t GeneratePronunciations(const std::string& word,
                                         std::vector<std::vector<int16_t>>* prons,
                                         void* user_data) = 0;
};

// Words to pronunciations. Iterators returned here belong to the caller.
class PronunciationLexicon {
 public:
  virtual ~PronunciationLexicon() = default;
  virtual int32_t NumLexUnits() const = 0;
  virtual int32_t NumWords() const = 0;
  virtual int32_t GetWordIndex(const char* text) const = 0;
  virtual const char* GetWordText(int32_t word) const = 0;
  virtual const LexUnit* GetLexUnit(int32_t unit) const = 0;
  virtual LexUnitIterator* GetWordLexUnits(const char* text) const = 0;
  virtual LexUnitIterator* GetWordLexUnitsByIndex(int32_t word) const = 0;
  virtual const char* GetWordTextOfLexUnit(int32_t unit) const = 0;
  virtual int32_t GetWordIndexOfLexUnit(int32_t unit) const = 0;
  virtual const LexUnit* GetSilenceLexUnit() const = 0;
  virtual const LexUnit* GetSentenceBeginLexUnit() const = 0;
  virtual const LexUnit* GetSentenceEndLexUnit() const = 0;
  virtual LexUnitIterator* GetAllLexUnits() const = 0;
  virtual int32_t LoadTxtFile(const std::string& path) = 0;
  virtual int32_t LoadTxtFile(std::istream& is) = 0;
  virtual int32_t Load(const std::string& path) = 0;
  virtual int32_t WriteImage(const std::string& path) = 0;
  virtual int32_t WriteTxtFile(const std::string& path) const = 0;
  virtual void BuildFromWords(const std::vector<std::string>& words, bool ignored,
                              PronunciationGenerator* generator,
                              std::vector<std::string>* unknown_words, void* user_data) = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_LEX_PRONUNCIATION_LEXICON_H
