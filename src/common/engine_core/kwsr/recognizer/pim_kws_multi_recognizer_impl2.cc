/*
 * Sets up one keyword recognizer stage or a chain of them, builds the keyword graphs for grammars
 * and copies the last stage's hits out for the caller. InitFromConfig and InitFromPack read
 * state_two, which picks the layout. Init must succeed before a grammar is compiled, since the
 * stage count stays 0 until then. Compiling comes back through BuildGraph with a stage index, and
 * LoadGrammar then gives graph i to stage i. Results and alignments are heap arrays that the
 * caller gives back through the matching free method.
 */
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_recognizer_impl2.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/kwsr/decoder/confidence_model_set.h"
#include "common/engine_core/kwsr/decoder/keyword_list.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"

namespace ConvKelSpeech {

using deradudo::FilePacker;
using deradudo::JoinResourcePath;
using deradudo::KeywordResult;
using deradudo::KwsResult;
using deradudo::KwsrGraph;
using deradudo::KwsrRecognizer;
using deradudo::ParseOptions;

namespace {

constexpr const char* kFirstStageDir = "lp_kws";
constexpr const char* kConfigName = "kwsr.cfg";
constexpr const char* kKeywordsName = "keywords.json";

// The caller owns the copy. The extra byte carries the terminating zero, so "abc" takes 4 bytes.
// It must go back through delete[], as FreeResults and FreeAlignResults do.
char* CopyText(const std::string& text) {
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// std::string must not be built from a null pointer, so null becomes the empty string here.
std::string Str(const char* text) { return text ? text : ""; }

}  // namespace

PimKwsMultiRecognizerImpl2::PimKwsMultiRecognizerImpl2() = default;

PimKwsMultiRecognizerImpl2::~PimKwsMultiRecognizerImpl2() {
  // Grammars hold the graphs the stages' decoders search: the stages go
  // first, then the grammars still alive.
  stages_.clear();
  // The grammar's destructor does not call back into the recognizer, so the list does not change
  // during this loop.
  for (PimKwsMultiGrammarImpl* g : grammars_) delete g;
  grammars_.clear();
}

int32_t PimKwsMultiRecognizerImpl2::AddStage(bool pass_through, const std::string& config_path,
                                             const std::string& resource_dir,
                                             const std::string& pack_path, bool first_stage) {
  // The stage joins stages_ before its init runs, so a failed one stays there until the recognizer
  // is deleted; InitStages stops at a nonzero return.
  stages_.push_back(std::make_unique<KwsrRecognizer>(pass_through));
  KwsrRecognizer* stage = stages_.back().get();
  const int r = pack_path.empty() ? stage->InitFromFile(config_path, resource_dir, first_stage)
                                  : stage->InitFromPack(pack_path, first_stage);
  if (r != 0) DERADUDO_LOG_FROM("Warning", "Init") << "KwsrRecognizer init failed with" << r;
  return r;
}

// Without a pack, state_two makes the first stage take its config and keywords from the lp_kws
// subdirectory and the second from resource_dir itself. The caller's pass_through applies to the
// single-stage layout only; a cascade fixes it at false, then true.
int32_t PimKwsMultiRecognizerImpl2::InitStages(const std::string& config_path,
                                               const std::string& resource_dir,
                                               const std::string& pack_path, bool pass_through) {
  const bool pack = !pack_path.empty();
  if (!state_two_) {
    const int32_t r = AddStage(pass_through, config_path, resource_dir, pack_path, false);
    if (r != 0) return r;
    model_version_ = stages_[0]->mdl_version();
  } else {
    const std::string dir = JoinResourcePath(resource_dir, kFirstStageDir);
    int32_t r = AddStage(false, JoinResourcePath(dir, kConfigName), dir, pack_path, true);
    if (r != 0) return r;
    r = AddStage(true, config_path, resource_dir, pack_path, false);
    if (r != 0) return r;
    model_version_ = stages_[0]->mdl_version() + "|" + stages_[1]->mdl_version();
    // Pushed before the main file because Compile looks files up by stage index: a pack cascade
    // gives lp_kws/keywords.json at 0 and keywords.json at 1.
    keyword_files_.push_back(pack ? std::string(kFirstStageDir) + "/" + kKeywordsName
                                  : JoinResourcePath(dir, kKeywordsName));
  }
  DERADUDO_LOG_FROM("Information", "Init") << "model_version=" << model_version_;
  keyword_files_.push_back(pack ? std::string(kKeywordsName)
                                : JoinResourcePath(resource_dir, kKeywordsName));
  // Set last, so after a failed init NumStages still gives 0 and Compile has no stage to loop
  // over.
  stage_count_ = static_cast<int32_t>(stages_.size());
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiRecognizerImpl2::InitFromConfig(const char* config_path,
                                                   const char* resource_dir, bool pass_through) {
  const std::string config = Str(config_path);
  {
    ParseOptions po("Select_state_two");
    // Parsing writes into state_two_ through the registered address; a config without the option
    // leaves it at its default, false.
    po.RegisterBool("KwsrRecognizer::state_two", &state_two_, "whether rec is state two");
    // A file that cannot be opened reads as 0: the stages then start from
    // their defaults and report what they miss.
    if (po.ReadConfigFile(config) != 0 || config.empty()) {
      DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
      return deradudo::kPimKwsConfigUnreadable;
    }
  }
  return InitStages(config, Str(resource_dir), std::string(), pass_through);
}

int32_t PimKwsMultiRecognizerImpl2::InitFromPack(const char* pack_path, bool pass_through) {
  const std::string path = Str(pack_path);
  {
    FilePacker pack(path.c_str());
    std::istream* cfg = pack.GetFileStream(kConfigName);
    if (cfg == nullptr || !cfg->good()) {
      DERADUDO_LOG_FROM("Warning", "Init") << "get config stream from pack file failed";
      return deradudo::kPimKwsPackStreamMissing;
    }
    ParseOptions po("Select_state_two");
    po.RegisterBool("KwsrRecognizer::state_two", &state_two_, "whether rec is state two");
    int32_t read;
    try {
      read = po.ReadConfigStream(*cfg);
    } catch (const std::exception&) {
      read = deradudo::kStatusCheckFailed;  // a line without a name
    }
    if (read != 0) {
      DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
      return deradudo::kPimKwsConfigUnreadable;
    }
  }
  return InitStages(std::string(), std::string(), path, pass_through);
}

// Builds a chain of count stages, each from its own config and resource directory. It records no
// keyword files and no model version, so Compile with content_is_file has nothing to use here.
int32_t PimKwsMultiRecognizerImpl2::InitFromConfigs(const char* const* config_paths,
                                                    const char* const* resource_dirs,
                                                    int32_t count) {
  if (config_paths == nullptr || resource_dirs == nullptr || count < 1) {
    return deradudo::kPimKwsConfigUnreadable;
  }
  for (int32_t i = 0; i < count; ++i) {
    // Only the last stage gets the pass-through flag: with count 3 the flags are false, false,
    // true.
    auto stage = std::make_unique<KwsrRecognizer>(i == count - 1);
    const int r = stage->InitFromFile(Str(config_paths[i]), Str(resource_dirs[i]), false);
    if (r != 0) {
      DERADUDO_LOG_FROM("Warning", "Init") << "KwsrRecognizer init failed with" << r;
      return r;
    }
    stages_.push_back(std::move(stage));
  }
  stage_count_ = count;
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiRecognizerImpl2::LoadGrammar(deradudo::PimKwsGrammar* grammar, const char* name,
                                                const char* config_path, const char* resource_dir) {
  // The cast gives null both for a null grammar and for another implementation.
  auto* g = dynamic_cast<PimKwsMultiGrammarImpl*>(grammar);
  if (g == nullptr) return deradudo::kPimKwsBadGrammar;
  for (size_t i = 0; i < stages_.size(); ++i) {
    // graph(i) is null for a stage the grammar has no graph for, and is passed on as such. The
    // first failing stage ends the loop; the stages before it have loaded the grammar by then.
    const int r = stages_[i]->LoadGrammar(g->graph(i), name, config_path, resource_dir);
    if (r != 0) return r;
  }
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiRecognizerImpl2::UnloadGrammar(const char* name) {
  for (auto& stage : stages_) {
    const int r = stage->UnLoadGrammar(name);
    if (r != 0) return r;
  }
  return deradudo::kPimKwsOk;
}

// Switches the decoder set tagged name in each stage on or off without unloading it. At most one
// set per stage is changed, the first match, and a name found nowhere still returns ok.
int32_t PimKwsMultiRecognizerImpl2::EnableGrammar(const char* name, bool enable) {
  if (name == nullptr) return deradudo::kPimKwsOk;
  for (auto& stage : stages_) {
    for (auto& set : stage->decoder_sets()) {
      if (set->tag == name) {
        set->active = enable;
        break;
      }
    }
  }
  return deradudo::kPimKwsOk;
}

// Counted in the first stage, whose frame numbers the cascade state uses too; -1 when there is no
// stage.
int32_t PimKwsMultiRecognizerImpl2::NumFramesDecoded() {
  return stages_.empty() ? -1 : stages_[0]->NumFramesDecoded();
}

float PimKwsMultiRecognizerImpl2::CascadeOffset() const {
  if (stages_.size() < 2) return 0.0f;
  // The handed-over window ends at handoff_frame and holds handoff_frame_count frames, so it
  // starts at their difference plus one: 99 and 40 give frame 60, and with a frame shift of 0.01
  // the offset is 0.6.
  return stages_[0]->FrameShift() *
         static_cast<float>(cascade_.handoff_frame - cascade_.handoff_frame_count + 1);
}

int32_t PimKwsMultiRecognizerImpl2::GetResults(KwsResult** results, int32_t* count) {
  if (results == nullptr || count == nullptr || stages_.empty()) return deradudo::kPimKwsOk;
  const std::vector<KeywordResult*>& accepted = last_stage()->accepted_results();
  // Without hits, results and count stay as the caller passed them; the free below is not reached.
  if (accepted.empty()) return deradudo::kPimKwsOk;
  // Releases the array from the previous call, so *results must be null or come from an earlier
  // GetResults, with its own count.
  FreeResults(results, count);
  const float offset = CascadeOffset();
  auto* out = new KwsResult[accepted.size()];
  for (size_t i = 0; i < accepted.size(); ++i) {
    const KeywordResult& k = *accepted[i];
    KwsResult& r = out[i];
    r.pam_maxam = k.pam_maxam;
    r.confidence = k.cc_confidence;
    r.threshold1 = k.threshold1;
    r.cc_threshold = k.cc_threshold;
    r.threshold1_transmit = k.threshold1_transmit;
    r.threshold2_transmit = k.threshold2_transmit;
    r.transmit_level = k.transmit_level;
    // Stage times are shifted onto the first stage's time line; with a single stage the offset is
    // 0.
    r.start_time = k.start_time + offset;
    r.end_time = k.end_time + offset;
    r.tail_speech_begin = k.tail_speech_begin + offset;
    r.keyword = CopyText(deradudo::StripWhitespace(k.keyword));
    r.pinyin = CopyText(k.pinyin);
    r.type = deradudo::KwsKeywordTypeCode(k.type.c_str());
    r.credibility =
        (k.credibility >= 0 && k.credibility <= 2) ? k.credibility : deradudo::kKwsCredibilityNone;
    r.tag = CopyText(k.is_main ? "main_keyword" : "other_keyword");
    r.low_threshold_used = k.low_threshold_used;
  }
  *results = out;
  *count = static_cast<int32_t>(accepted.size());
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiRecognizerImpl2::FreeResults(KwsResult** results, int32_t* count) {
  if (results == nullptr || *results == nullptr) return deradudo::kPimKwsOk;
  // Only n entries have their strings freed, so count must be the value GetResults set.
  const int32_t n = count != nullptr ? *count : 0;
  for (int32_t i = 0; i < n; ++i) {
    delete[](*results)[i].keyword;
    delete[](*results)[i].tag;
    delete[](*results)[i].pinyin;
  }
  delete[] * results;
  *results = nullptr;
  // A stale count would make the next free walk an array that is gone.
  if (count != nullptr) *count = 0;
  return deradudo::kPimKwsOk;
}

// The keyword list that callers read and reset is the first grammar's graph for the last stage:
// with two stages, index 1. Null until a grammar is registered and has that graph.
KwsrGraph* PimKwsMultiRecognizerImpl2::KeywordGraph() const {
  if (grammars_.empty() || grammars_[0] == nullptr || stage_count_ < 1) return nullptr;
  return grammars_[0]->graph(static_cast<size_t>(stage_count_ - 1));
}

const char* PimKwsMultiRecognizerImpl2::GetKeywordsParams() {
  KwsrGraph* graph = KeywordGraph();
  if (graph == nullptr) return nullptr;
  // Kept in a member because the returned pointer refers to it; the next call replaces the text
  // and ends the pointer's life.
  keyword_list_text_ = deradudo::KeywordVecToJson(graph->keywords());
  DERADUDO_LOG_FROM("Verbose", "GetKeywordsParams") << "string len:=" << keyword_list_text_.size();
  DERADUDO_LOG_FROM("Verbose", "GetKeywordsParams") << "keyword_info: " << keyword_list_text_;
  return keyword_list_text_.size() < 2 ? nullptr : keyword_list_text_.c_str();
}

int32_t PimKwsMultiRecognizerImpl2::ResetKeywordListParams(const char* json) {
  KwsrGraph* graph = KeywordGraph();
  if (graph == nullptr) return deradudo::kPimKwsGraphNotBuilt;
  if (json == nullptr) return deradudo::kKwsrBadKeywordJson;
  return graph->ResetKeywordListParams(json);
}

int32_t PimKwsMultiRecognizerImpl2::GetAlignResults(deradudo::PimKwsAlignItem** items,
                                                    int32_t* count) {
  if (items == nullptr || count == nullptr || stages_.empty()) return deradudo::kPimKwsOk;
  // Alignment comes from the first stage and its first decoder set, even in a cascade, where the
  // hits come from the last stage.
  const auto& sets = stages_[0]->decoder_sets();
  if (sets.empty() || !sets[0]->decoder) return deradudo::kPimKwsOk;
  const std::vector<deradudo::DecoderResultItem> align = sets[0]->decoder->GetAlignResult();
  // Frees the old array with the old count, so the new count has to be written after it.
  FreeAlignResults(items, count);
  *count = static_cast<int32_t>(align.size());
  if (align.empty()) return deradudo::kPimKwsOk;
  auto* out = new deradudo::PimKwsAlignItem[align.size()];
  for (size_t i = 0; i < align.size(); ++i) {
    out[i].reserved = align[i].reserved;
    out[i].start_time = align[i].start_time;
    out[i].end_time = align[i].end_time;
    out[i].word = CopyText(deradudo::StripWhitespace(align[i].word));
  }
  *items = out;
  return deradudo::kPimKwsOk;
}

int32_t PimKwsMultiRecognizerImpl2::FreeAlignResults(deradudo::PimKwsAlignItem** items,
                                                     int32_t* count) {
  if (items == nullptr || *items == nullptr) return deradudo::kPimKwsOk;
  const int32_t n = count != nullptr ? *count : 0;
  for (int32_t i = 0; i < n; ++i) delete[](*items)[i].word;
  delete[] * items;
  *items = nullptr;
  if (count != nullptr) *count = 0;
  return deradudo::kPimKwsOk;
}

void PimKwsMultiRecognizerImpl2::AddGrammar(PimKwsMultiGrammarImpl* grammar) {
  grammars_.push_back(grammar);
}

bool PimKwsMultiRecognizerImpl2::RemoveGrammar(PimKwsMultiGrammarImpl* grammar) {
  for (auto it = grammars_.begin(); it != grammars_.end(); ++it) {
    if (*it != grammar) continue;
    grammars_.erase(it);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Decoders still searching its graphs would read freed memory.
    for (size_t i = 0; i < stages_.size(); ++i) stages_[i]->DropGraph(grammar->graph(i));
    delete grammar;
    return true;
  }
  return false;
}

// The caller owns the returned graph. A file source is a path on disk for a stage without a pack,
// and an entry name inside the pack otherwise.
KwsrGraph* PimKwsMultiRecognizerImpl2::BuildGraph(const std::string& source, bool source_is_file,
                                                  size_t stage_index) {
  KwsrRecognizer* stage = this->stage(stage_index);
  if (stage == nullptr) return nullptr;
  KwsrGraph* graph = nullptr;
  try {
    if (source_is_file) {
      if (stage->pack_path().empty()) {
        std::ifstream file(source);
        if (!file.is_open()) {
          DERADUDO_LOG_FROM("Error", "BuildGraph")
              << "unable to open the input file: \"" << source << "\"";
          return nullptr;
        }
        return stage->CompileGrammar(file);
      }
      FilePacker pack(stage->pack_path().c_str());
      std::istream* entry = pack.GetFileStream(source);
      if (entry == nullptr || !entry->good()) {
        DERADUDO_LOG_FROM("Warning", "BuildGraph") << "get config stream from pack file failed";
        return nullptr;
      }
      return stage->CompileGrammar(*entry);
    }
    std::istringstream text(source);
    graph = stage->CompileGrammar(text);
  } catch (const std::exception& e) {
    // The builder passes the model's errors on; a grammar that raises one
    // is a grammar that did not build.
    DERADUDO_LOG_FROM("Warning", "BuildGraph") << "build graph failed: " << e.what();
    return nullptr;
  }
  // The options are the first stage's, whatever stage_index is; the null check above means that
  // stages_[0] exists.
  const deradudo::KwsrRecognizerOptions& o = stages_[0]->options();
  DERADUDO_LOG_FROM("Warning", "BuildGraph")
      << "default p1 threshold: " << o.default_wuw_threshold1;
  DERADUDO_LOG_FROM("Warning", "BuildGraph")
      << "default p2 threshold: " << o.default_wuw_threshold2;
  // The first grammar is in grammars_ from its creation, but its graph for this stage is added
  // after BuildGraph returns, so its first compile from text finds no reference and keeps the
  // thresholds CompileGrammar gave it. A second grammar finds the first one's graph and goes on to
  // the choice by decoder type.
  KwsrGraph* reference =
      grammars_.empty() || grammars_[0] == nullptr ? nullptr : grammars_[0]->graph(stage_index);
  if (graph != nullptr && reference != nullptr) {
    if (o.decoder_type == "ctc-prefix" || o.decoder_type == "ctc-win") {
      graph->SetDefaultUnitThresholds(o.default_wuw_threshold1, o.default_wuw_threshold2);
    } else if (o.decoder_type == "wfst") {
      if (std::fabs(o.default_wuw_threshold1) >= KwsrGraph::kUnsetThreshold) {
        DERADUDO_LOG_FROM("Warning", "BuildGraph")
            << "set dynamic kws threshold p2: " << o.default_wuw_threshold2;
        graph->SetDefaultWfstThresholds(o.default_wuw_threshold1, o.default_wuw_threshold2);
      } else {
        graph->SetThresholdsFromAverage(reference->keywords(),
                                        o.wfst_opts.def_wuw_thresh1_by_avg_ofs_,
                                        o.wfst_opts.def_wuw_thresh2_by_avg_ofs_);
      }
    }
  }
  return graph;
}

}  // namespace ConvKelSpeech
