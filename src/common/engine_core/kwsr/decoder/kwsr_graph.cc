/*
 * Holds a decoding network with its phone lists and keyword settings, saves and loads the network
 * as a packed binary file, and fills in detection thresholds that keywords leave unset. Write and
 * Read must keep the same field order, since the fields follow each other without names. Keyword
 * records are not part of the file. The threshold methods change only the keyword records, never
 * the network.
 */
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/file_output.h"
#include "common/engine_core/kwsr/decoder/keyword_list.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"
#include "common/engine_core/lex/packed_stream.h"

namespace deradudo {
namespace {

constexpr char kMagic[] = "kwsgraph_bin_v001";
// Leaves out the terminating zero, so the file holds just the 17 visible characters.
constexpr size_t kMagicLength = sizeof(kMagic) - 1;
constexpr uint8_t kFormatByte = 0x01;
// Has every bit set, including the two that Read tests, because Write stores both phone lists.
constexpr uint8_t kAllSections = 0xFF;
constexpr uint8_t kFillerSection = 0x01;
constexpr uint8_t kExclusiveSection = 0x02;

// NaN counts as unset too, because the comparison is then false.
bool IsSet(float v) { return std::fabs(v) >= KwsrGraph::kUnsetThreshold; }

// NaN limits to the upper bound.
float Limit(float v, float low, float high) {
  // Needs its own test, as every comparison with NaN is false and the line below would pass it
  // through.
  if (std::isnan(v)) return high;
  return std::min(std::max(v, low), high);
}

// An explicit value inside the range stays; an unset one takes the default
// when that is set and in range; everything else takes the fallback.
void ApplyDefault(float* threshold, float default_value, float low, float high, float fallback) {
  const bool unset = !IsSet(*threshold);
  const float v = unset ? default_value : *threshold;
  const bool acceptable = IsSet(v) && v >= low && v <= high;
  if (unset || !acceptable) *threshold = acceptable ? v : fallback;
}

void WritePhones(std::ostream& os, const std::vector<uint16_t>& phones) {
  // The count is stored in 16 bits, so a list may have at most 65535 phones.
  packed::Write(os, static_cast<uint16_t>(phones.size()));
  packed::WriteArray(os, phones.data(), phones.size());
}

bool ReadPhones(std::istream& is, std::vector<uint16_t>* phones) {
  uint16_t count = 0;
  return packed::Read(is, &count) && packed::ReadArray(is, count, phones);
}

}  // namespace

// Starts with an empty network rather than a null pointer, which Write would dereference.
KwsrGraph::KwsrGraph() : wfst_(new Wfst()) {}

// Takes ownership of wfst. The word map is built last because it needs both the network's symbols
// and the keywords.
KwsrGraph::KwsrGraph(Wfst* wfst, int32_t last_filler_state, int32_t keyword_end_state,
                     uint16_t sil_phone, const std::vector<uint16_t>& filler_phones,
                     const std::vector<uint16_t>& exclusive_phones,
                     const std::vector<KeywordParams>& keywords)
    : wfst_(wfst),
      keyword_end_state_(keyword_end_state),
      last_filler_state_(last_filler_state),
      sil_entry_state_(1),
      sil_phone_(sil_phone),
      filler_phones_(filler_phones),
      exclusive_phones_(exclusive_phones),
      keywords_(keywords) {
  BuildWordToKeyword();
}

KwsrGraph::~KwsrGraph() = default;

// Maps an output symbol number to the index of its keyword, with -1 for other symbols. Keywords
// missing from the symbol table are left out, and if two share a name the later one wins.
void KwsrGraph::BuildWordToKeyword() {
  word_to_keyword_.clear();
  const WfstSymbolTable* words = wfst_ ? wfst_->OutputSymbols() : nullptr;
  if (words == nullptr) return;
  word_to_keyword_.assign(static_cast<size_t>(words->NumSymbols()), -1);
  for (size_t i = 0; i < keywords_.size(); ++i) {
    const WfstSymbolTable::Entry* entry = words->Find(keywords_[i].name);
    if (entry != nullptr && entry->second >= 0 &&
        static_cast<size_t>(entry->second) < word_to_keyword_.size()) {
      word_to_keyword_[entry->second] = static_cast<int32_t>(i);
    }
  }
}

int KwsrGraph::Write(const std::string& path) const {
  FileOutput output(path, true);
  if (output.Open() != kStatusOk) return kKwsrFailed;
  std::ostream& os = output.Stream();
  os.write(kMagic, kMagicLength);
  packed::Write(os, kFormatByte);
  packed::Write(os, kAllSections);
  packed::Write(os, keyword_end_state_);
  packed::Write(os, sil_phone_);
  WritePhones(os, filler_phones_);
  WritePhones(os, exclusive_phones_);
  wfst_->Write(os);
  output.Close();
  return kKwsrOk;
}

int KwsrGraph::Read(const std::string& path) {
  FileInput input(path, true);
  if (input.Open() != kStatusOk) return kKwsrFailed;
  std::istream& is = input.Stream();
  if (!packed::ReadMagic(is, kMagic, kMagicLength)) return kKwsrFailed;
  // Everything is read aside first, so a damaged file leaves the graph whole.
  uint8_t format = 0;
  uint8_t sections = 0;
  int32_t keyword_end_state = 0;
  uint16_t sil_phone = 0;
  // Starting from the current lists means a file without one of these sections leaves that list as
  // it is.
  std::vector<uint16_t> filler = filler_phones_;
  std::vector<uint16_t> exclusive = exclusive_phones_;
  if (!packed::Read(is, &format) || !packed::Read(is, &sections) ||
      !packed::Read(is, &keyword_end_state) || !packed::Read(is, &sil_phone)) {
    return kKwsrFailed;
  }
  if ((sections & kFillerSection) != 0 && !ReadPhones(is, &filler)) return kKwsrFailed;
  if ((sections & kExclusiveSection) != 0 && !ReadPhones(is, &exclusive)) return kKwsrFailed;
  std::unique_ptr<Wfst> wfst(new Wfst());
  if (wfst->Read(is) != kKwsrOk) return kKwsrFailed;
  // The decoder enters the keyword end state without a check.
  if (keyword_end_state < 0 || keyword_end_state >= wfst->NumStates()) return kKwsrFailed;
  input.Close();
  // No failure can be returned from here on. The former network ends up in the local pointer and
  // is freed on return.
  keyword_end_state_ = keyword_end_state;
  sil_phone_ = sil_phone;
  filler_phones_.swap(filler);
  exclusive_phones_.swap(exclusive);
  wfst_.swap(wfst);
  return kKwsrOk;
}

int KwsrGraph::ResetKeywordListParams(const std::string& json) {
  return deradudo::ResetKeywordListParams(json, &keywords_);
}

// On this scale threshold1 lies in -1 to 0 and threshold2 in 0 to 100. An explicit threshold1 of
// -0.4 stays, while an explicit 0.5 becomes -0.15 whatever t1 is.
int KwsrGraph::SetDefaultWfstThresholds(float t1, float t2) {
  const float d1 = Limit(t1, -1.0f, 0.0f);
  const float d2 = Limit(t2, 0.0f, 100.0f);
  for (KeywordParams& k : keywords_) {
    ApplyDefault(&k.threshold1, d1, -1.0f, 0.0f, -0.15f);
    ApplyDefault(&k.threshold2, d2, 0.0f, 100.0f, 20.0f);
  }
  return kKwsrOk;
}

// Here both thresholds lie in 0 to 1. A threshold1 of -0.15 set by the other method counts as
// explicit but out of range, so it becomes 0.01.
int KwsrGraph::SetDefaultUnitThresholds(float t1, float t2) {
  const float d1 = Limit(t1, 0.0f, 1.0f);
  const float d2 = Limit(t2, 0.0f, 1.0f);
  for (KeywordParams& k : keywords_) {
    ApplyDefault(&k.threshold1, d1, 0.0f, 1.0f, 0.01f);
    ApplyDefault(&k.threshold2, d2, 0.0f, 1.0f, 1.0f);
  }
  return kKwsrOk;
}

float AverageThreshold1(const std::vector<KeywordParams>& keywords) {
  if (keywords.empty()) return std::numeric_limits<float>::quiet_NaN();
  float sum = 0.0f;
  int count = 0;
  for (const KeywordParams& k : keywords) {
    // Only negative values take part, so -0.2, 0 and -0.4 average to -0.3.
    if (k.threshold1 < 0.0f) {
      sum += k.threshold1;
      ++count;
    }
  }
  return count == 0 ? std::numeric_limits<float>::quiet_NaN() : sum / count;
}

float AverageThreshold2(const std::vector<KeywordParams>& keywords) {
  if (keywords.empty()) return std::numeric_limits<float>::quiet_NaN();
  float sum = 0.0f;
  int count = 0;
  for (const KeywordParams& k : keywords) {
    // Both ends of the scale are left out: 20, 40 and 100 average to 30.
    if (k.threshold2 > 0.0f && k.threshold2 < 100.0f) {
      sum += k.threshold2;
      ++count;
    }
  }
  return count == 0 ? std::numeric_limits<float>::quiet_NaN() : sum / count;
}

// Fills only unset thresholds; unlike ApplyDefault, it leaves set values alone even when out of
// range. If base has nothing to average, the NaN survives the offset and Limit turns it into the
// upper bound, 0 for the first and 100 for the second. Both averages are taken before the loop, so
// base may be this graph's own list.
int KwsrGraph::SetThresholdsFromAverage(const std::vector<KeywordParams>& base, float offset1,
                                        float offset2) {
  const float d1 = Limit(AverageThreshold1(base) + offset1, -1.0f, 0.0f);
  const float d2 = Limit(AverageThreshold2(base) + offset2, 0.0f, 100.0f);
  for (KeywordParams& k : keywords_) {
    if (!IsSet(k.threshold1)) k.threshold1 = d1;
    if (!IsSet(k.threshold2)) k.threshold2 = d2;
  }
  return kKwsrOk;
}

}  // namespace deradudo
