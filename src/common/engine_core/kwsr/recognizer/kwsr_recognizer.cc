/*
 * Sets a keyword recognizer up from loose files or from one pack, then manages its decoder sets as
 * grammars come and go. Setup reads the options first, then makes the front end, the acoustic
 * model with its network and scorer, the graph builder and the confidence models, and stops at the
 * first failure. CompileGrammar turns keywords into a graph, and LoadGrammar puts a decoder over
 * that graph into a set. Sets hold plain pointers to the shared parts owned by the recognizer, so
 * those parts must outlive the decoders. Unloading removes a set's decoder but leaves the set in
 * the list.
 */
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "common/engine_core/am/xnn_am_scorer.h"
#include "common/engine_core/am/xnn_net/network_loading.h"
#include "common/engine_core/am/xnn_net/network_quantizer.h"
#include "common/engine_core/am/xnn_net/nnet1_reader.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/kaldi/kaldi_am.h"
#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"
#include "common/engine_core/kwsr/recognizer/confidence_network_loader.h"
#include "common/engine_core/kwsr/recognizer/pass_by_frond_end.h"
#include "common/engine_core/kwsr/recognizer/recognizer_codes.h"

namespace deradudo {

namespace {

constexpr const char* kFirstStageDir = "lp_kws";

// The reference is to a polymorphic type, so typeid names the class that was really thrown, not
// std::exception.
void ReportException(const std::exception& e) {
  DERADUDO_LOG_FROM("Error", "Init") << "Caught: " << e.what() << " Type: " << typeid(e).name();
}

// Covers both ways a pack entry can be unusable: a null pointer and a stream already in a failed
// or end state.
bool Good(std::istream* is) { return is != nullptr && is->good(); }

}  // namespace

// Only stores the flag; the Init calls make the parts. The flag later picks the front end in
// InitFE and helps decide in InitSteps whether a feature window is kept.
KwsrRecognizer::KwsrRecognizer(bool pass_through) : pass_through_(pass_through) {}

// The order matters. Classifiers are built over networks from cc_models_, so they go before it,
// and ClearResults walks decoder_sets_, so it runs while the sets still exist. The graphs belong
// to the caller and are not deleted here.
KwsrRecognizer::~KwsrRecognizer() {
  classifiers_.clear();
  cc_models_.reset();
  ClearResults();
  graph_builder_.reset();
  phone_set_.reset();
  // Decoders read the scorer, the model and the front end: they go first.
  decoder_sets_.clear();
  // The scorer was given network_.get() and does not own it, so it is destroyed before the
  // network.
  scorer_.reset();
  network_.reset();
  am_.reset();
  front_end_.reset();
  window_.reset();
  // Milliseconds to seconds: a total of 5200 is logged as 5.2.
  DERADUDO_LOG_FROM("Debug", "~KwsrRecognizer") << "TOT_UTT_TIME = " << total_utterance_ms_ * 0.001;
}

// The null pack and the empty entry name tell the later steps to open files. pack_path_ stays
// empty on this route, which is what InitFE tests.
int KwsrRecognizer::InitFromFile(const std::string& config_path, const std::string& resource_dir,
                                 bool /*first_stage*/) {
  if (ReadKwsrOptionsFile(config_path, resource_dir, &opts_) != 0) {
    DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
    return kKwsrRecReadFailed;
  }
  return InitSteps(resource_dir, nullptr, std::string(), config_path);
}

// The FilePacker is local to this call, so each step has to finish reading its streams before it
// returns. What must reopen the pack by itself, the front end and the confidence models, gets
// pack_path_ instead.
int KwsrRecognizer::InitFromPack(const std::string& pack_path, bool first_stage) {
  pack_path_ = pack_path;
  FilePacker pack(pack_path.c_str());
  const std::string dir = first_stage ? kFirstStageDir : "";
  const std::string entry = first_stage ? std::string(kFirstStageDir) + "/kwsr.cfg" : "kwsr.cfg";
  std::istream* cfg = pack.GetFileStream(entry);
  if (!Good(cfg)) {
    DERADUDO_LOG_FROM("Warning", "Init") << "get config stream from pack file failed";
    return kKwsrRecReadFailed;
  }
  // dir serves as the resource directory inside the pack: empty for a normal setup, the first
  // stage's directory otherwise. InitCC receives the same value.
  if (ReadKwsrOptionsStream(*cfg, dir, &opts_) != 0) {
    DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
    return kKwsrRecReadFailed;
  }
  return InitSteps(dir, &pack, entry, std::string());
}

// Runs the steps in the order they depend on each other: the scorer needs the network, and the
// window at the end needs the front end's dimension and frame shift. The first non-zero code is
// returned unchanged.
int KwsrRecognizer::InitSteps(const std::string& resource_dir, FilePacker* pack,
                              const std::string& entry, const std::string& config_path) {
  // A batch of no frames would make a decoding pass that never ends.
  if (opts_.output_batch_size < 1 || opts_.input_batch_size < 1) {
    DERADUDO_LOG_FROM("Warning", "Init") << "batch sizes " << opts_.input_batch_size << "/"
                                         << opts_.output_batch_size << " below 1, using 1";
    if (opts_.output_batch_size < 1) opts_.output_batch_size = 1;
    if (opts_.input_batch_size < 1) opts_.input_batch_size = 1;
  }
  int r = InitFE(config_path, entry);
  if (r != 0) {
    DERADUDO_LOG_FROM("Warning", "Init") << "init fe failed, return " << r;
    return r;
  }
  r = InitAM(pack);
  if (r != 0) {
    DERADUDO_LOG_FROM("Warning", "Init") << "init am failed, return " << r;
    return r;
  }
  r = InitGraphBuilder(pack);
  if (r != 0) {
    DERADUDO_LOG_FROM("Warning", "Init") << "init graph builder failed, return " << r;
    return r;
  }
  r = InitCC(resource_dir);
  if (r != 0) {
    DERADUDO_LOG_FROM("Warning", "Init") << "init cc failed, return " << r;
    return r;
  }
  total_utterance_ms_ = 0.0;
  feat_left_margin_ = opts_.feat_left_margin;
  // The window is skipped only for a pass-through recognizer without state_two. window_ is then
  // null, and the methods that use it check for that.
  if (!pass_through_ || opts_.state_two) {
    const int64_t shift = front_end_->FrameShiftInMs();
    // Window length in frames: 3000 ms at a shift of 10 ms gives 300. A shift of zero would divide
    // by zero, so it yields a window of 0 frames.
    const int32_t frames = shift > 0 ? static_cast<int32_t>(feature_window_ms_ / shift) : 0;
    window_ =
        std::make_unique<KwsrFeatureWindow>(static_cast<int32_t>(front_end_->FeatureDim()), frames);
  }
  return kKwsrRecOk;
}

// Picks the front end by pass_through_ and its source by pack_path_: the config file when the path
// is empty, otherwise the entry inside the pack. A non-zero code from the front end goes to the
// caller as it is.
int KwsrRecognizer::InitFE(const std::string& config_path, const std::string& entry) {
  DERADUDO_LOG_FROM("Information", "InitFE") << "kws: initialize FE [begin]";
  if (pass_through_) {
    front_end_ = std::make_unique<PassByFrondEnd>("PassByFrondEnd");
  } else {
    front_end_ = std::make_unique<FrontendPipeline>();
  }
  int32_t r;
  // Exceptions are turned into a return code here, so a bad front end configuration ends the setup
  // in the same way as any other failed step.
  try {
    r = pack_path_.empty() ? front_end_->InitFromFile(config_path)
                           : front_end_->InitFromPack(entry, pack_path_);
  } catch (const std::exception& e) {
    // The pipeline's components raise their configuration errors.
    ReportException(e);
    r = kKwsrRecReadFailed;
  }
  if (r != 0) {
    DERADUDO_LOG_FROM("Warning", "InitFE") << "kws: initialize FE [failed], return " << r;
    return r;
  }
  DERADUDO_LOG_FROM("Information", "InitFE") << "kws: initialize FE [done]";
  return kKwsrRecOk;
}

// Loads two things that belong together: the HMM model into am_ and the neural network into
// network_. It then puts the scorer over the network. Failures in the network part reset network_,
// so no half-read network is left behind.
int KwsrRecognizer::InitAM(FilePacker* pack) {
  DERADUDO_LOG_FROM("Information", "InitAM") << "Loading AM ...";
  if (pack == nullptr) {
    am_.reset(CreateKaldiAMFromFile(opts_.am_file));
    if (!am_) {
      DERADUDO_LOG_FROM("Warning", "InitAM")
          << "MakeFromBinaryFile init failed with: " << opts_.am_file;
      return kKwsrRecNoAcousticModel;
    }
  } else {
    // One configured name stands for two pack entries: am_file "x" is read as "x.tree" and
    // "x.mdl".
    std::istream* tree = pack->GetFileStream(opts_.am_file + ".tree");
    if (!Good(tree)) {
      DERADUDO_LOG_FROM("Warning", "InitAM") << "get tree stream from pack file failed";
      return kKwsrRecReadFailed;
    }
    std::istream* model = pack->GetFileStream(opts_.am_file + ".mdl");
    if (!Good(model)) {
      DERADUDO_LOG_FROM("Warning", "InitAM") << "get model stream from pack file failed";
      return kKwsrRecReadFailed;
    }
    am_.reset(CreateKaldiAMFromStreams(*tree, *model));
    if (!am_) {
      DERADUDO_LOG_FROM("Warning", "InitAM") << "init am with MakeFromBinaryFile failed";
      return kKwsrRecNoAcousticModel;
    }
  }

  const bool nnet1 = opts_.am_nn_format == "kaldi_nnet1";
  // The prior is asked for only when log-softmax output is on and the window decoder flag is off.
  // Only the nnet1 loaders take this value; the other format ignores it.
  const bool with_prior = opts_.am_use_logsoftmax && !opts_.ctc_win_decoder;
  try {
    // The file loaders are given the wanted quantization directly. The pack loaders only report
    // the precision they found, so on that route the conversion is a separate step below.
    if (pack == nullptr) {
      network_ = nnet1 ? loadNnet1Files(opts_.am_nn_file, opts_.am_nn_quant, with_prior)
                       : loadKaldiWithPrecision(opts_.am_nn_file, opts_.am_nn_quant);
    } else {
      network_ = std::make_unique<xnnNetwork>();
      int32_t precision = 32;
      bool ok;
      if (nnet1) {
        std::istream* net = pack->GetFileStream(opts_.am_nn_file + ".net");
        std::istream* pri = pack->GetFileStream(opts_.am_nn_file + ".pri");
        std::istream* mvn = pack->GetFileStream(opts_.am_nn_file + ".mvn");
        // The chain names the first entry that is missing, in the order net, prior, mvn; null
        // means that all three can be read.
        const char* missing = !Good(net)   ? "get net stream from pack file failed"
                              : !Good(pri) ? "get prior stream from pack file failed"
                              : !Good(mvn) ? "get mvn stream from pack file failed"
                                           : nullptr;
        if (missing != nullptr) {
          DERADUDO_LOG_FROM("Warning", "InitAM") << missing;
          network_.reset();
          return kKwsrRecReadFailed;
        }
        ok = loadNnet1Streams(*network_, *net, *pri, *mvn, &precision, with_prior);
      } else {
        std::istream* net = pack->GetFileStream(opts_.am_nn_file);
        if (!Good(net)) {
          DERADUDO_LOG_FROM("Warning", "InitAM") << "get net stream from pack file failed";
          network_.reset();
          return kKwsrRecReadFailed;
        }
        ok = loadKaldiStream(*network_, *net, &precision);
      }
      if (!ok) {
        // A network that stopped half way must not be scored with.
        DERADUDO_LOG_FROM("Warning", "InitAM")
            << "load kws packed model form " << pack_path_ << " failed";
        network_.reset();
        return kKwsrRecReadFailed;
      }
      // Converts only a network stored at 32 bits, and only for "16bit" or "8bit". One that
      // already has a lower precision, or any other setting, is left as loaded.
      if (precision == 32 && (opts_.am_nn_quant == "16bit" || opts_.am_nn_quant == "8bit")) {
        // The converter reads one network while it fills another, so a second object is needed.
        // The move at the end frees the 32-bit network, which is possible because no scorer points
        // to it yet.
        auto quantized = std::make_unique<xnnNetwork>();
        const bool converted = opts_.am_nn_quant == "16bit" ? quantizeFloat16(*quantized, *network_)
                                                            : quantizeFloat8(*quantized, *network_);
        if (!converted) {
          // Part of a network would score as if it were the whole.
          DERADUDO_LOG_FROM("Warning", "InitAM")
              << "conversion of the kws model to " << opts_.am_nn_quant << " failed";
          network_.reset();
          return kKwsrRecReadFailed;
        }
        network_ = std::move(quantized);
      }
    }
  } catch (const std::exception& e) {
    // Reached from the file route and the pack route alike; only the log text differs. The network
    // is dropped in both cases because loading may have stopped at any point.
    ReportException(e);
    if (pack == nullptr) {
      DERADUDO_LOG_FROM("Warning", "InitAM")
          << "load kws nn model form " << opts_.am_nn_file << " failed and throw exception";
    } else {
      DERADUDO_LOG_FROM("Warning", "InitAM")
          << "load kws packed model form " << pack_path_ << " failed and throw exception";
    }
    network_.reset();
    return kKwsrRecReadFailed;
  }
  // The one-call loaders give an empty network when they fail.
  if (network_ && network_->Empty()) network_.reset();
  // ReviseNetConfigs may change both batch sizes to suit the network. They are written back to
  // opts_ before the scorer is configured, because AdvanceDecoding peeks and skips frames by the
  // same two numbers; the scorer and the loop would otherwise disagree.
  if (network_) {
    int32_t batches[2] = {opts_.input_batch_size, opts_.output_batch_size};
    ReviseNetConfigs(*network_, batches);
    opts_.input_batch_size = batches[0];
    opts_.output_batch_size = batches[1];
  }
  if (!network_) {
    DERADUDO_LOG_FROM("Verbose", "InitAM") << "kws: create xnn scorer failed for nn pointer null";
    return kKwsrRecNoNetwork;
  }
  xnnScorerConfig config;
  config.input_batch_size = opts_.input_batch_size;
  config.output_batch_size = opts_.output_batch_size;
  config.scale = 1.0f;
  config.lazy = opts_.lazy_evaluation;
  try {
    // The scorer gets a bare pointer, so network_ must stay in place for as long as the scorer
    // lives.
    scorer_ = std::make_unique<XNNAcousticModelScorer>(config, network_.get());
  } catch (const std::exception& e) {
    // The loaders bound the widths by the file, not by the machine.
    ReportException(e);
    DERADUDO_LOG_FROM("Warning", "InitAM") << "kws: create xnn scorer failed: " << e.what();
    network_.reset();
    return kKwsrRecNoNetwork;
  }
  DERADUDO_LOG_FROM("Verbose", "InitAM") << "kws: load AM [done]";
  return kKwsrRecOk;
}

// Prepares what CompileGrammar needs: the filler text and the graph builder. The text is kept as a
// string because a stream is used up by one reading, while grammars may be compiled many times.
int KwsrRecognizer::InitGraphBuilder(FilePacker* pack) {
  DERADUDO_LOG_FROM("Information", "InitGraphBuilder") << "kws: load the gbg descriptor [begin]";
  if (pack == nullptr) {
    try {
      std::ifstream fillers(opts_.fillers_file);
      // A filler file that does not open is only logged on this route: filler_text_ stays empty
      // and the setup goes on.
      if (!fillers.is_open()) {
        DERADUDO_LOG_FROM("Warning", "InitGraphBuilder")
            << "unable to open the input file: \"" << opts_.fillers_file << "\"";
      } else {
        std::ostringstream text;
        // If the file is empty, this insertion sets the fail bit on text, but str() still returns
        // an empty string.
        text << fillers.rdbuf();
        filler_text_ = text.str();
      }
      graph_builder_ =
          std::make_unique<GraphBuilder>(opts_.lexicon_file, opts_.phone_table_file, opts_.am_file,
                                         opts_.build_graph_acoustic_scale);
    } catch (const std::exception& e) {
      ReportException(e);
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder")
          << "load filler file " << opts_.fillers_file << " failed and throw exception";
      return kKwsrRecReadFailed;
    }
    // The builder can fail in two ways: by throwing, caught above, or by finishing construction
    // with a bad load status. Both have to be checked before it is used.
    if (graph_builder_->load_status() != kStatusOk) {
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder") << "kws: " << graph_builder_->load_failure();
      return kKwsrRecReadFailed;
    }
    // The decoders' phone set; a spotter without it scores no keyword.
    phone_set_ = std::make_unique<PhoneSet>();
    // A table with fewer than two symbols is treated like one that could not be read.
    if (phone_set_->LoadFromFile(opts_.phone_table_file) != kStatusOk ||
        phone_set_->NumSymbols() < 2) {
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder")
          << "kws: phone table " << opts_.phone_table_file << " cannot be read";
      return kKwsrRecReadFailed;
    }
  } else {
    std::istream* fillers = pack->GetFileStream(opts_.fillers_file);
    if (!Good(fillers)) {
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder") << "get filler stream from pack file failed";
      return kKwsrRecReadFailed;
    }
    std::ostringstream text;
    text << fillers->rdbuf();
    filler_text_ = text.str();
    std::istream* lex = pack->GetFileStream(opts_.lexicon_file);
    std::istream* phones = pack->GetFileStream(opts_.phone_table_file);
    // The builder needs the tree and the model too, so they are requested again by name after
    // InitAM has read them for am_.
    std::istream* tree = pack->GetFileStream(opts_.am_file + ".tree");
    std::istream* model = pack->GetFileStream(opts_.am_file + ".mdl");
    const char* missing = !Good(lex)      ? "get lex stream from pack file failed"
                          : !Good(phones) ? "get phone stream from pack file failed"
                          : !Good(tree)   ? "get tree stream from pack file failed"
                          : !Good(model)  ? "get model stream from pack file failed"
                                          : nullptr;
    if (missing != nullptr) {
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder") << missing;
      return kKwsrRecReadFailed;
    }
    try {
      // The builder reads from the streams; the lexicon and phone table names are passed along
      // with them.
      graph_builder_ = std::make_unique<GraphBuilder>(*lex, *phones, *tree, *model,
                                                      opts_.build_graph_acoustic_scale,
                                                      opts_.lexicon_file, opts_.phone_table_file);
    } catch (const std::exception& e) {
      ReportException(e);
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder") << "build graph builder from pack failed";
      return kKwsrRecReadFailed;
    }
    if (graph_builder_->load_status() != kStatusOk) {
      DERADUDO_LOG_FROM("Warning", "InitGraphBuilder") << "kws: " << graph_builder_->load_failure();
      return kKwsrRecReadFailed;
    }
  }
  DERADUDO_LOG_FROM("Information", "InitGraphBuilder") << "kws: load the gbg descriptor [done]";
  return kKwsrRecOk;
}

// Confidence models are optional: unless both kws_mode and use_cc are set, this succeeds without
// loading any. CalculateConfidence copes with a null cc_models_.
int KwsrRecognizer::InitCC(const std::string& resource_dir) {
  // Cached classifiers are built over networks of the current model set, so they must go before
  // that set is replaced.
  classifiers_.clear();
  if (!opts_.kws_mode || !opts_.use_cc) return kKwsrRecOk;
  cc_models_ = std::make_unique<ConfidenceClassifierModelSet>();
  const int r = cc_models_->ReadFromScp(opts_.cc_model, resource_dir, opts_.cc_nn_quant, pack_path_,
                                        XnnConfidenceNetworkLoader());
  if (r != 0) {
    DERADUDO_LOG_FROM("Warning", "InitCC") << "cc read from scp failed";
    return kKwsrRecReadFailed;
  }
  return kKwsrRecOk;
}

// Returns a set with no graph or decoder yet; ReloadSet adds them. The pointers are borrowed from
// the recognizer, and options must keep its address for as long as the set exists.
std::unique_ptr<DecoderSet> KwsrRecognizer::NewSet(const KwsrRecognizerOptions* options) {
  auto set = std::make_unique<DecoderSet>();
  set->options = options;
  set->front_end = front_end_.get();
  set->am = am_.get();
  set->phones = phone_set_.get();
  set->scorer = scorer_.get();
  return set;
}

// Chooses the decoder from the set's own options. The ctc_win_decoder flag outranks the name: with
// the flag on, even "ctc-prefix" gives the window decoder. Any name not listed falls through to
// the WFST decoder, which takes no phone set.
void KwsrRecognizer::InitDecoder(DecoderSet* set, KwsrGraph* graph) {
  DERADUDO_LOG_FROM("Information", "InitDecoder") << "kws: initialize decoder [begin]";
  const KwsrRecognizerOptions& o = *set->options;
  if (o.decoder_type == "ctc-win" || o.decoder_type == "ctc-window" || o.ctc_win_decoder) {
    set->decoder =
        std::make_unique<CtcWinDecoder>(o.ctc_win_opts, graph, set->am, set->scorer, set->phones);
    DERADUDO_LOG_FROM("Information", "InitDecoder") << "kws: initialize ctc win decoder [done]";
  } else if (o.decoder_type == "ctc-pre" || o.decoder_type == "ctc-prefix") {
    set->decoder = std::make_unique<CtcPrefixDecoder>(o.ctc_prefix_opts, graph, set->am,
                                                      set->scorer, set->phones);
    DERADUDO_LOG_FROM("Information", "InitDecoder") << "kws: initialize ctc prefix decoder [done]";
  } else {
    set->decoder = std::make_unique<WfstDecoder>(o.wfst_opts, graph, set->am, set->scorer);
    DERADUDO_LOG_FROM("Information", "InitDecoder") << "kws: initialize wfst decoder [done]";
  }
  // The front end gives milliseconds and the decoder takes seconds: 10 becomes 0.01.
  set->decoder->SetFrameShift(static_cast<float>(set->front_end->FrameShiftInMs()) * 0.001f);
}

// The old decoder is destroyed before its detections are cleared and a new one is made. Callers
// must have emptied accepted_ beforehand, since it points into those detections. The graph pointer
// is remembered so that DropGraph can find the set.
void KwsrRecognizer::ReloadSet(DecoderSet* set, KwsrGraph* graph, const std::string& tag) {
  set->decoder.reset();
  set->ClearDetections();
  InitDecoder(set, graph);
  set->graph = graph;
  set->tag = tag;
}

// Puts the graph into a decoder set chosen by tag: an existing set is reloaded, an unknown tag
// gets a new set. A self-defined option block is read only when tag, config_path and resource_dir
// are all given.
int KwsrRecognizer::LoadGrammar(KwsrGraph* graph, const char* tag, const char* config_path,
                                const char* resource_dir) {
  if (graph == nullptr) return kKwsrRecOk;
  // Decoders are made over the scorer and the model; without them there is
  // nothing to decode with.
  if (!scorer_ || !am_ || !front_end_) {
    DERADUDO_LOG_FROM("Warning", "LoadGrammar") << "kws: recognizer is not initialised";
    return kKwsrRecOk;
  }
  // Clears the results of all sets, not just the one being loaded, because accepted_ mixes
  // pointers from every set.
  ClearResults();
  if (tag != nullptr && config_path != nullptr && resource_dir != nullptr) {
    DERADUDO_LOG_FROM("Information", "LoadGrammar")
        << tag << " decoder use selfdefined config " << config_path;
    KwsrRecognizerOptions block;
    if (ReadKwsrOptionsFile(config_path, resource_dir, &block) != 0) {
      DERADUDO_LOG_FROM("Warning", "LoadGrammar") << "read config file failed";
      return kKwsrRecReadFailed;
    }
    block.selfdefine_config = config_path;
    block.selfdefine_resource_dir = resource_dir;
    selfdefined_.emplace(tag, std::move(block));  // the first block of a tag stays
  }
  // Without a tag there is no lookup: each such call appends another set, stored under the tag
  // "null".
  if (tag == nullptr) {
    DERADUDO_LOG_FROM("Information", "LoadGrammar") << "kws: simply create one decoder";
    std::unique_ptr<DecoderSet> set = NewSet(&opts_);
    ReloadSet(set.get(), graph, "null");
    decoder_sets_.push_back(std::move(set));
  } else {
    DecoderSet* found = nullptr;
    for (auto& set : decoder_sets_) {
      if (set->tag == tag) {
        found = set.get();
        break;
      }
    }
    if (found != nullptr) {
      DERADUDO_LOG_FROM("Information", "LoadGrammar")
          << "kws: find one decoder match " << tag << ", unload and reload";
      // A reload keeps the set's place in the list and the options pointer it was created with;
      // only decoder, detections, graph and tag are renewed.
      ReloadSet(found, graph, tag);
    } else {
      // A std::map does not move its elements when others are inserted, so the set can safely keep
      // a pointer to its block while more tags are added.
      auto block = selfdefined_.find(tag);
      std::unique_ptr<DecoderSet> set =
          NewSet(block != selfdefined_.end() ? &block->second : &opts_);
      DERADUDO_LOG_FROM("Information", "LoadGrammar")
          << "kws: create new decoder with lm tag " << tag;
      ReloadSet(set.get(), graph, tag);
      decoder_sets_.push_back(std::move(set));
    }
  }
  DERADUDO_LOG_FROM("Information", "LoadGrammar")
      << "kws: decoder set num " << decoder_sets_.size();
  return kKwsrRecOk;
}

// An unloaded set has no decoder, so Usable is false and the utterance methods pass over it. A
// later LoadGrammar with the same tag fills it again. An unknown tag unloads nothing but still
// empties accepted_.
int KwsrRecognizer::UnLoadGrammar(const char* tag) {
  if (tag == nullptr) {
    DERADUDO_LOG_FROM("Information", "UnLoadGrammar") << "kws: unload all grammars";
    for (auto& set : decoder_sets_) {
      set->decoder.reset();
      set->graph = nullptr;
      set->ClearDetections();
    }
  } else {
    for (auto& set : decoder_sets_) {
      if (set->tag != tag) continue;
      DERADUDO_LOG_FROM("Information", "UnLoadGrammar")
          << "kws: unload grammar for decoder match " << tag;
      set->decoder.reset();
      set->graph = nullptr;
      set->ClearDetections();
      break;
    }
  }
  // Accepted results pointed into the detections just deleted.
  accepted_.clear();
  return kKwsrRecOk;
}

// Compares graph pointers, not tags, and does not stop at the first match, since several sets may
// search the same graph. Call it while the graph still exists, because the decoders being
// destroyed were built over it.
void KwsrRecognizer::DropGraph(const KwsrGraph* graph) {
  if (graph == nullptr) return;
  for (auto& set : decoder_sets_) {
    if (set->graph != graph) continue;
    set->decoder.reset();
    set->graph = nullptr;
    set->ClearDetections();
  }
  accepted_.clear();
}

// Each call wraps filler_text_ in a new stream, so the builder can read it to the end without
// affecting the next grammar. The build options come from the recognizer's own opts_, not from a
// tag's self-defined block.
KwsrGraph* KwsrRecognizer::CompileGrammar(std::istream& keywords) {
  std::stringstream fillers(filler_text_, std::ios::in | std::ios::out);
  if (!fillers) {
    DERADUDO_LOG_FROM("Warning", "CompileGrammar") << "construct filler stream failed";
    return nullptr;
  }
  if (!graph_builder_) return nullptr;
  GraphBuilderOptions options;
  options.fillers_cdphone_ext = opts_.fillers_cdphone_ext;
  options.keyword_cdphone_ext_opt = opts_.keyword_cdphone_ext_opt;
  options.sil_am_boost = opts_.sil_am_boost;
  options.sil_lm_boost = opts_.sil_lm_boost;
  return graph_builder_->Build(keywords, fillers, opts_.am_phones_exc, options);
}

// Looks at the first set only: once that set is unloaded the answer is -1, even if later sets
// still have decoders.
int32_t KwsrRecognizer::NumFramesDecoded() const {
  if (decoder_sets_.empty() || !decoder_sets_[0]->decoder) return -1;
  return decoder_sets_[0]->decoder->NumFramesDecoded();
}

// The 0 returned without a decoder makes GetFeatureFrames leave its buffer alone.
float KwsrRecognizer::FrameShift() const {
  if (decoder_sets_.empty() || !decoder_sets_[0]->decoder) return 0.0f;
  return decoder_sets_[0]->decoder->GetFrameShift();
}

}  // namespace deradudo
