/*
 * Turns JSON keyword and filler lists into a decoding graph, using a phone set, a lexicon and an
 * acoustic model that the constructors load. Build parses both lists, gives each distinct name a
 * word id, and grows a linked network around a single start node. That network is then converted
 * to a Wfst and handed over to a new KwsrGraph. The steps pass data through members such as the
 * linked network, the word table and the modes, so one builder cannot run two builds at the same
 * time.
 */
#include "common/engine_core/kwsr/decoder/graph_builder.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/text_split.h"
#include "common/engine_core/base/utf8_characters.h"
#include "common/engine_core/kaldi/kaldi_am.h"
#include "common/engine_core/kwsr/decoder/keyword_list.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"
#include "common/engine_core/kwsr/decoder/wfst.h"

namespace deradudo {
namespace {

constexpr char kSilWord[] = "!@!SIL!@!";
constexpr char kSentenceBoundary[] = "<SB>";
constexpr char kWordDelimiters[] = " \t\n";

std::vector<std::string> SplitWords(const std::string& name) {
  std::vector<std::string> words;
  SplitStringToVector(name, kWordDelimiters, true, &words);
  return words;
}

}  // namespace

CdPhoneExtMode ParseCdPhoneExtMode(const std::string& text) {
  if (text == "SILCONTEXT_HYP_EXT") return kSilContextHypExt;
  if (text == "APPROX_CDPHONE_EXT") return kApproxCdPhoneExt;
  if (text == "FULLCONTEXT_EXT") return kFullContextExt;
  return kCdPhoneExtNone;
}

// A failed load raises no error here: CheckLoaded only records it, so callers have to look at
// load_status(). A missing acoustic model is not part of that status and shows up later, when
// Build returns null.
GraphBuilder::GraphBuilder(const std::string& lexicon_path, const std::string& phone_set_path,
                           const std::string& am_base_name, float acoustic_scale)
    : acoustic_scale_(acoustic_scale) {
  const int32_t phones = phone_set_.LoadFromFile(phone_set_path);
  // The lexicon keeps to this phone set by pointer, so the phones are loaded before any
  // pronunciation is read. phone_set_ is also declared before lexicon_, which means it is
  // destroyed after it.
  lexicon_.reset(new SortedPronunciationLexicon(&phone_set_));
  const int32_t lexicon = lexicon_->LoadTxtFile(lexicon_path);
  CheckLoaded(phones, phone_set_path, lexicon, lexicon_path);
  am_.reset(CreateKaldiAMFromFile(am_base_name));
}

GraphBuilder::GraphBuilder(std::istream& lexicon, std::istream& phone_set, std::istream& tree,
                           std::istream& model, float acoustic_scale,
                           const std::string& lexicon_name, const std::string& phone_set_name)
    : acoustic_scale_(acoustic_scale) {
  const int32_t phones = phone_set_.Load(phone_set);
  lexicon_.reset(new SortedPronunciationLexicon(&phone_set_));
  const int32_t lexicon_status = lexicon_->LoadTxtFile(lexicon);
  CheckLoaded(phones, phone_set_name, lexicon_status, lexicon_name);
  am_.reset(CreateKaldiAMFromStreams(tree, model));
}

GraphBuilder::~GraphBuilder() = default;

// Records only the first problem found; when all checks pass, load_status_ keeps its initial 0.
void GraphBuilder::CheckLoaded(int32_t phone_status, const std::string& phone_name,
                               int32_t lexicon_status, const std::string& lexicon_name) {
  // The phone set first: a lexicon over no phones is empty because of it.
  if (phone_status != kStatusOk) {
    // Id 0 is "<eps>", so a table needs at least two symbols before it holds a real phone.
    load_failure_ = "phone table " + phone_name + " cannot be read";
  } else if (phone_set_.NumSymbols() < 2) {
    load_failure_ = "phone table " + phone_name + " holds no phonetic symbol";
  } else if (lexicon_status != kStatusOk) {
    load_failure_ = "lexicon " + lexicon_name + " cannot be read";
  } else if (lexicon_->NumWords() == 0) {
    load_failure_ = "lexicon " + lexicon_name + " holds no pronunciation";
  } else {
    return;
  }
  load_status_ = kStatusReadFailed;
  DERADUDO_LOG_FROM("Error", "GraphBuilder") << load_failure_;
}

// Ids follow creation order without gaps: the first node gets 0, the next 1. Build relies on this
// when it uses a node count as a boundary between filler and keyword states.
LinkedWfstNode* GraphBuilder::NewNode() {
  Node* node = linked_->AddNode();
  node->id = static_cast<int32_t>(linked_->NumNodes()) - 1;
  return node;
}

// 0xFFFF stands for a phone set that has no "sil" symbol.
uint16_t GraphBuilder::SilId() const {
  int32_t id = 0;
  return phone_set_.FindId("sil", &id) ? static_cast<uint16_t>(id) : 0xFFFF;
}

KwsrGraph* GraphBuilder::Build(std::istream& keywords, std::istream& fillers,
                               const std::string& exclusive_phones,
                               const GraphBuilderOptions& options) {
  // Stored before any check, so filler_mode() and keyword_mode() reflect this call even when it
  // returns null.
  filler_mode_ = ParseCdPhoneExtMode(options.fillers_cdphone_ext);
  keyword_mode_ = ParseCdPhoneExtMode(options.keyword_cdphone_ext_opt);
  sil_am_boost_ = options.sil_am_boost;
  sil_lm_boost_ = options.sil_lm_boost;
  if (!am_) {
    DERADUDO_LOG_FROM("Warning", "Build") << "am pointer invalid, return directly";
    return nullptr;
  }
  // Released on every way out, also when the acoustic model raises.
  struct LinkedGuard {
    std::unique_ptr<LinkedWfst>& graph;
    ~LinkedGuard() { graph.reset(); }
  } guard{linked_};
  linked_.reset(new LinkedWfst());

  std::vector<KeywordRecord> keyword_records;
  std::vector<KeywordParams> keyword_params;
  if (LoadKeywordList(keywords, &keyword_records, &keyword_params, true) != kKwsrOk) {
    return nullptr;
  }
  std::vector<KeywordRecord> filler_records;
  std::vector<KeywordParams> filler_params;
  // An empty filler stream means a graph without fillers. Anything else in it must parse, or the
  // whole build fails.
  if (fillers.peek() != std::char_traits<char>::eof()) {
    if (LoadKeywordList(fillers, &filler_records, &filler_params, false) != kKwsrOk) {
      return nullptr;
    }
  }
  // Has to run before the first BuildKeyword, which reads the word ids and the "<SB>" id set here.
  BuildWordSymbolTable(&keyword_records, &filler_records);

  const uint16_t sil = SilId();
  const std::vector<uint16_t> sil_context{sil};
  // The first node created, so its id is 0. It is both start and final, so a path may end whenever
  // it is back here.
  Node* start = NewNode();
  start->is_start = 1;
  start->is_final = 1;
  // The literal 1 is the id BuildWordSymbolTable reserves for the silence word; the two must
  // change together.
  BuildWord(start, start, kSilWord, 1, sil_context, sil_context, filler_mode_, sil_lm_boost_,
            sil_am_boost_);
  for (const KeywordRecord& filler : filler_records) {
    BuildKeyword(start, start, filler, filler_mode_);
  }
  // Taken after the last filler and before keyword_end, so ids up to this one are start, silence
  // or filler states and higher ones belong to keywords. If 12 nodes exist now, this is 11 and
  // keyword_end becomes 12.
  const int32_t last_filler_state = static_cast<int32_t>(linked_->NumNodes()) - 1;
  Node* keyword_end = NewNode();
  for (const KeywordRecord& keyword : keyword_records) {
    BuildKeyword(start, keyword_end, keyword, keyword_mode_);
  }
  // Both labels are 0, the id of "<eps>", so the return to the start consumes no input and emits
  // no word.
  linked_->AddArc(keyword_end, start, 0, 0, 0.0f);
  DERADUDO_LOG_FROM("Verbose", "Build") << "# Num of Nodes: " << linked_->NumNodes();
  DERADUDO_LOG_FROM("Verbose", "Build") << "# Num of Arcs : " << linked_->NumArcs();

  const std::vector<uint16_t> filler_phones = CollectFillerPhones(filler_records);
  if (keyword_mode_ != kApproxCdPhoneExt) ComputeKeywordFirstPdfs(keyword_records);
  const std::vector<uint16_t> exclusive = ParseExclusivePhones(exclusive_phones);

  WfstSymbolTable* output_symbols = new WfstSymbolTable(word_table_);
  std::unique_ptr<Wfst> wfst(new Wfst());
  if (wfst->BuildFromLinkedWfst(*linked_, nullptr, output_symbols) != kKwsrOk) {
    DERADUDO_LOG_FROM("Warning", "Build") << "keyword network refused";
    return nullptr;
  }
  // release() passes the Wfst to the graph. keyword_end is still readable here because the guard
  // frees the linked network only on return.
  KwsrGraph* graph = new KwsrGraph(wfst.release(), last_filler_state, keyword_end->id, sil,
                                   filler_phones, exclusive, keyword_params);
  graph->keyword_first_pdfs() = keyword_first_pdfs_;
  return graph;
}

// Both outputs are cleared first. On failure records stays empty, while params may hold whatever
// was read before the error.
int GraphBuilder::LoadKeywordList(std::istream& is, std::vector<KeywordRecord>* records,
                                  std::vector<KeywordParams>* params, bool normalize) {
  records->clear();
  params->clear();
  int result = kKwsrOk;
  if (!is.good()) {
    DERADUDO_LOG_FROM("Warning", "ReadJson") << "input json stream failed";
    result = kKwsrBadKeywordJson;
  } else {
    std::ostringstream text;
    text << is.rdbuf();
    const std::string json = text.str();
    // The list reader's rules hold here too: a value of the wrong type
    // fails the list instead of leaving the keyword out in silence.
    if (json.find('\0') != std::string::npos) {
      // ReadJson takes a C string and would stop at an embedded NUL, silently dropping the rest of
      // the list.
      DERADUDO_LOG_FROM("Warning", "ReadJson") << "Failed parsing keyword/filler Json";
      result = kKwsrBadKeywordJson;
    } else {
      result = ReadJson(json.c_str(), params);
    }
  }
  // Must come before the records are made, since their words are split from the normalized name.
  if (normalize) NormalizeKeywordNames(params);
  if (result != kKwsrOk) return result;
  for (size_t i = 0; i < params->size(); ++i) {
    KeywordRecord record;
    record.params = (*params)[i];
    // Ids are list positions counted from 1. Only the record's copy is changed; the entry in
    // params keeps its own id.
    record.params.id = static_cast<int32_t>(i) + 1;
    record.words = SplitWords(record.params.name);
    records->push_back(record);
  }
  return kKwsrOk;
}

// Puts spaces between the characters of a name written without any, so that each can be looked up
// as a word: "你好" becomes "你 好". Names that already have several words, such as "你好 world", and
// names made only of ASCII letters stay as they are.
void GraphBuilder::NormalizeKeywordNames(std::vector<KeywordParams>* params) {
  for (KeywordParams& keyword : *params) {
    std::vector<std::string> pieces = SplitWords(keyword.name);
    if (pieces.size() != 1 || IsAllAsciiLetters(keyword.name.c_str(), keyword.name.size())) {
      continue;
    }
    SplitUtf8Characters(keyword.name, &pieces);
    if (pieces.size() <= 1) continue;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += pieces[i];
    }
    keyword.name = joined;
  }
}

void GraphBuilder::BuildWordSymbolTable(std::vector<KeywordRecord>* keywords,
                                        std::vector<KeywordRecord>* fillers) {
  word_table_.clear();
  word_table_.max_load_factor(1.0f);
  word_table_.emplace("<eps>", 0);
  word_table_.emplace(kSilWord, 1);
  word_table_.emplace(kSentenceBoundary, 2);
  for (std::vector<KeywordRecord>* list : {keywords, fillers}) {
    for (KeywordRecord& record : *list) {
      // The size before insertion is the next free id, so the first new name gets 3. A repeated
      // name keeps its first id: keywords "A B" and "C" with a filler "A B" get 3, 4 and 3.
      auto inserted =
          word_table_.emplace(record.params.name, static_cast<int32_t>(word_table_.size()));
      record.word_id = inserted.first->second;
    }
  }
}

// Chains one BuildWord per word from from to to. Words before the last emit "<SB>" and only the
// last emits the record's word id, so the name is output once, at the end of the path.
void GraphBuilder::BuildKeyword(Node* from, Node* to, const KeywordRecord& record,
                                CdPhoneExtMode mode) {
  const size_t count = record.words.size();
  if (count == 0) return;
  // The language boost is divided among the words, while the acoustic boost goes whole to each: an
  // lm_boost of 3 over two words gives 1.5 per word. The return above keeps count from being zero.
  const float spread = record.params.lm_boost / static_cast<float>(count);
  const float arc_boost = record.params.am_boost;
  const uint16_t sil = SilId();
  const int32_t sb = word_table_[kSentenceBoundary];
  Node* prev = from;
  std::vector<uint16_t> left{sil};
  for (size_t i = 0; i + 1 < count; ++i) {
    Node* next = NewNode();
    std::vector<uint16_t> right;
    CollectFirstPhones(record.words[i + 1], &right);
    BuildWord(prev, next, record.words[i], sb, left, right, mode, spread, arc_boost);
    // Done after BuildWord, which still needs the old left context. The last phones of this word
    // then become the left context of the next one.
    left.clear();
    CollectLastPhones(record.words[i], &left);
    prev = next;
  }
  std::vector<uint16_t> right;
  if (record.params.is_main) {
    // Every id from 0 ("<eps>") below the highest phone id.
    for (int32_t id = 0; id + 1 < phone_set_.NumSymbols(); ++id) {
      right.push_back(static_cast<uint16_t>(id));
    }
  } else {
    right.push_back(sil);
  }
  BuildWord(prev, to, record.words[count - 1], record.word_id, left, right, mode, spread,
            arc_boost);
}

// Gathers the phones of every pronunciation of every filler word, sorted and without duplicates:
// 7, 3, 7 becomes 3, 7. Words the lexicon lacks are skipped.
std::vector<uint16_t> GraphBuilder::CollectFillerPhones(
    const std::vector<KeywordRecord>& fillers) const {
  std::vector<uint16_t> phones;
  for (const KeywordRecord& filler : fillers) {
    for (const std::string& word : filler.words) {
      std::unique_ptr<LexUnitIterator> it(lexicon_->GetWordLexUnits(word.c_str()));
      if (!it) continue;
      for (; it->Valid(); it->Next()) {
        const LexUnit* unit = it->Value();
        for (uint16_t k = 0; k < unit->num_phones; ++k) {
          phones.push_back(static_cast<uint16_t>(unit->phones[k]));
        }
      }
    }
  }
  std::sort(phones.begin(), phones.end());
  phones.erase(std::unique(phones.begin(), phones.end()), phones.end());
  return phones;
}

// Keeps one list per keyword, at the keyword's own index, even if the list is empty. Each phone of
// each pronunciation adds the pdf of its first HMM state, looked up without context through a
// window of one phone. Repeats and order are kept.
void GraphBuilder::ComputeKeywordFirstPdfs(const std::vector<KeywordRecord>& keywords) {
  keyword_first_pdfs_.assign(keywords.size(), {});
  std::vector<uint16_t> window(1);
  for (size_t i = 0; i < keywords.size(); ++i) {
    for (const std::string& word : keywords[i].words) {
      std::unique_ptr<LexUnitIterator> it(lexicon_->GetWordLexUnits(word.c_str()));
      if (!it) continue;
      for (; it->Valid(); it->Next()) {
        const LexUnit* unit = it->Value();
        for (uint16_t k = 0; k < unit->num_phones; ++k) {
          window[0] = static_cast<uint16_t>(unit->phones[k]);
          am_->GetHMM(window, &hmm_scratch_);
          // -1 holds the place of a phone without HMM states, so the list still has one entry per
          // phone.
          keyword_first_pdfs_[i].push_back(hmm_scratch_.empty() ? -1 : hmm_scratch_[0].pdf);
        }
      }
    }
  }
}

// Takes names separated by ":". A trailing "*" selects every symbol that contains the rest
// anywhere, so "a*" matches "a1" and also "ba"; a lone "*" selects all ids from 1 up. Unknown
// names are dropped without a message, and ids matched by several pieces appear once in the sorted
// result.
std::vector<uint16_t> GraphBuilder::ParseExclusivePhones(const std::string& text) const {
  std::vector<std::string> pieces;
  SplitStringToVector(text, ":", true, &pieces);
  std::vector<uint16_t> ids;
  for (const std::string& piece : pieces) {
    if (!piece.empty() && piece.back() == '*') {
      const std::string rest = piece.substr(0, piece.size() - 1);
      for (int32_t id = 1; id < phone_set_.NumSymbols(); ++id) {
        if (phone_set_.GetSymbol(id).find(rest) != std::string::npos) {
          ids.push_back(static_cast<uint16_t>(id));
        }
      }
    } else {
      int32_t id = 0;
      if (phone_set_.FindId(piece, &id)) ids.push_back(static_cast<uint16_t>(id));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace deradudo
