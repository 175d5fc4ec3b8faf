// The "sortedpls" image of a built lexicon: its arrays one after the other,
// optionally behind a 44-byte "quantbit" header that gives the phone-id width.

#include <cstring>
#include <stdexcept>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/file_output.h"
#include "common/engine_core/lex/packed_stream.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

namespace deradudo {
namespace {

constexpr char kHeaderMagic[] = "quantbit";
constexpr char kImageMagic[] = "sortedpls";
// sizeof counts the closing NUL, which the image does not store: 10 - 1 = 9 bytes.
constexpr size_t kImageMagicLength = sizeof(kImageMagic) - 1;
constexpr uint8_t kCountBlockMarker = 64;

// The reason names the check at the call site; the error itself carries an
// empty message, as every consistency error of the lexicon does.
[[noreturn]] void Damaged(const char* /*reason*/) { throw std::runtime_error(""); }

// The six numbers ahead of the records. In the image a marker byte sits between the four counts
// and the two byte sizes, so the block takes 16 + 1 + 8 = 25 bytes there and cannot be read as one
// struct.
struct CountBlock {
  int32_t units = 0;
  int32_t words = 0;
  int32_t special_units = 0;
  int32_t special_words = 0;
  uint32_t text_bytes = 0;
  uint32_t pron_bytes = 0;
};

// The && chain runs left to right, so the reads follow the stream order and stop at the first
// truncated field. The marker is read only to step past it.
bool ReadCounts(std::istream& is, CountBlock* c) {
  uint8_t marker = 0;
  return packed::Read(is, &c->units) && packed::Read(is, &c->words) &&
         packed::Read(is, &c->special_units) && packed::Read(is, &c->special_words) &&
         packed::Read(is, &marker) && packed::Read(is, &c->text_bytes) &&
         packed::Read(is, &c->pron_bytes);
}

}  // namespace

// Writes records field by field, which keeps struct padding and the in-memory pointers out of the
// image: a unit takes 1 + 4 + 1 + 2 = 8 bytes, a word 4 + 1 = 5. The order must match what the
// stream form of Load reads. The size checks throw when part of the image is already written.
void SortedPronunciationLexicon::WriteImage(std::ostream& os) {
  header_.phone_id_width = 2;
  os.write(header_.magic, sizeof(header_.magic));
  packed::Write(os, header_.phone_id_width);
  os.write(reinterpret_cast<const char*>(header_.reserved), sizeof(header_.reserved));
  os.write(kImageMagic, kImageMagicLength);
  packed::Write(os, NumLexUnits());
  packed::Write(os, NumWords());
  packed::Write(os, special_units_);
  packed::Write(os, special_words_);
  packed::Write(os, kCountBlockMarker);
  packed::Write(os, static_cast<uint32_t>(text_data_.size()));
  packed::Write(os, static_cast<uint32_t>(pron_data_.size() * sizeof(int16_t)));
  size_t phones = 0;
  for (const LexUnit& unit : units_) {
    packed::Write(os, unit.type);
    packed::Write(os, unit.id);
    packed::Write(os, unit.variant);
    packed::Write(os, unit.num_phones);
    phones += unit.num_phones;
  }
  // The image holds no phone offsets; a reader finds a unit's phones by summing the counts before
  // it, so the sum must cover the array exactly.
  if (phones != pron_data_.size()) throw std::runtime_error("");
  packed::WriteArray(os, pron_data_.data(), pron_data_.size());
  for (const LexWord& word : words_) {
    packed::Write(os, word.first_unit);
    packed::Write(os, word.num_units);
  }
  packed::WriteArray(os, text_data_.data(), text_data_.size());
  size_t total = 0;
  for (uint16_t length : text_lengths_) {
    packed::Write(os, length);
    total += length;
  }
  if (total != text_data_.size()) throw std::runtime_error("");
}

int32_t SortedPronunciationLexicon::WriteImage(const std::string& path) {
  FileOutput output(path, true);
  const EngineStatusCode opened = output.Open();
  if (opened != kStatusOk) return opened;
  WriteImage(output.Stream());
  output.Close();
  return kStatusOk;
}

// Replaces the contents with the image at the stream's current position. It ends filled and
// linked, or empty with a logged error when the image magic is absent, or empty with an exception
// when the data behind the magic is inconsistent.
void SortedPronunciationLexicon::Load(std::istream& is) {
  Clear();
  std::string head;
  const std::streampos start = is.tellg();
  packed::ReadBytes(is, sizeof(ImageHeader), &head);
  if (head.size() == sizeof(ImageHeader) && std::memcmp(head.data(), kHeaderMagic, 8) == 0) {
    std::memcpy(&header_, head.data(), sizeof(ImageHeader));
  } else {
    // Without a header the data is taken as an older image with one byte per phone. A short read
    // leaves the stream in a failed state, so clear() has to come before seekg.
    std::memcpy(header_.magic, kHeaderMagic, 8);
    header_.phone_id_width = 1;
    is.clear();
    is.seekg(start);
  }
  if (!packed::ReadMagic(is, kImageMagic, kImageMagicLength)) {
    DERADUDO_LOG_FROM("Error", "Load") << "wrong sorted pls image";
    return;
  }
  try {
    const int32_t width = header_.phone_id_width;
    if (width != 1 && width != 2) Damaged("phone id width is neither 1 nor 2");
    CountBlock c;
    if (!ReadCounts(is, &c)) Damaged("truncated count block");
    if (c.units < 0 || c.words < 0 || c.special_words < 0 || c.special_units < 0 ||
        c.special_words > c.words || c.special_units > c.units) {
      Damaged("impossible counts");
    }
    if (c.pron_bytes % width != 0) throw std::runtime_error("");
    // Records are read one by one, so damaged counts end at the data's end.
    int64_t phones = 0;
    for (int32_t u = 0; u < c.units; ++u) {
      LexUnit unit{0, 0, 0, 0, nullptr};
      if (!packed::Read(is, &unit.type) || !packed::Read(is, &unit.id) ||
          !packed::Read(is, &unit.variant) || !packed::Read(is, &unit.num_phones)) {
        Damaged("truncated unit records");
      }
      phones += unit.num_phones;
      units_.push_back(unit);
    }
    // Units with 2, 3 and 1 phones make 6, so pron_bytes must be 12 at width 2 and 6 at width 1.
    if (phones * width != static_cast<int64_t>(c.pron_bytes)) throw std::runtime_error("");
    if (width == 2) {
      if (!packed::ReadArray(is, phones, &pron_data_)) Damaged("truncated pronunciations");
    } else {
      // One byte per phone in older images: widen to the 16-bit form.
      std::vector<uint8_t> narrow;
      if (!packed::ReadArray(is, phones, &narrow)) Damaged("truncated pronunciations");
      pron_data_.assign(narrow.begin(), narrow.end());
    }
    for (int32_t w = 0; w < c.words; ++w) {
      LexWord word{0, 0, nullptr};
      if (!packed::Read(is, &word.first_unit) || !packed::Read(is, &word.num_units)) {
        Damaged("truncated word records");
      }
      words_.push_back(word);
    }
    if (!packed::ReadArray(is, c.text_bytes, &text_data_)) Damaged("truncated texts");
    if (!packed::ReadArray(is, c.words, &text_lengths_)) Damaged("truncated text lengths");
    uint64_t total = 0;
    for (uint16_t length : text_lengths_) total += length;
    if (total != c.text_bytes) throw std::runtime_error("");
    special_units_ = c.special_units;
    special_words_ = c.special_words;
    // The order matters: CheckImage reads the texts through the word pointers that LinkPointers
    // sets.
    LinkPointers();
    CheckImage();
  } catch (...) {
    // The vectors may be partly filled and not yet linked here; emptying them keeps lookups from
    // seeing half an image.
    Clear();
    throw;
  }
  header_.phone_id_width = 2;  // held as 16-bit ids from here on
}

// The lookups index and binary-search without checks, so an image must
// describe the same shape a build produces.
void SortedPronunciationLexicon::CheckImage() const {
  // The unit at which the next word must start. Words with 1, 1 and 3 units must start at 0, 1 and
  // 2, and the unit count must then be 5.
  int32_t next = 0;
  for (size_t w = 0; w < words_.size(); ++w) {
    const LexWord& word = words_[w];
    if (word.first_unit != next || word.num_units == 0)
      Damaged("word records do not tile the units");
    next += word.num_units;
    // The zero test protects the index length - 1, and the NUL found there bounds the strlen
    // below.
    if (text_lengths_[w] == 0 || word.text[text_lengths_[w] - 1] != '\0') {
      Damaged("a word text is not terminated");
    }
    if (std::strlen(word.text) + 1 != text_lengths_[w]) Damaged("a word text holds a NUL");
  }
  if (next != NumLexUnits()) Damaged("word records do not tile the units");
}

// Looks only at the leading magics, with or without the header, so true says nothing about the
// records behind them. A file that cannot be opened gives false.
bool SortedPronunciationLexicon::IsSortedPlsImage(const std::string& path) {
  FileInput input(path, true);
  if (input.Open() != kStatusOk) return false;
  std::istream& is = input.Stream();
  std::string head;
  packed::ReadBytes(is, sizeof(ImageHeader), &head);
  if (head.size() != sizeof(ImageHeader) || std::memcmp(head.data(), kHeaderMagic, 8) != 0) {
    is.clear();
    is.seekg(0);
  }
  const bool image = packed::ReadMagic(is, kImageMagic, kImageMagicLength);
  input.Close();
  return image;
}

// A file without the image magic, or one that cannot be opened, goes to the text loader, which
// reports the open failure. A damaged image makes this method throw.
int32_t SortedPronunciationLexicon::Load(const std::string& path) {
  if (!IsSortedPlsImage(path)) return LoadTxtFile(path);
  FileInput input(path, true);
  const EngineStatusCode opened = input.Open();
  if (opened != kStatusOk) return opened;
  Load(input.Stream());
  input.Close();
  return kStatusOk;
}

}  // namespace deradudo
