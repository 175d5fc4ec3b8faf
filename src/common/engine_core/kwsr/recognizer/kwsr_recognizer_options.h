#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWSR_RECOGNIZER_OPTIONS_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWSR_RECOGNIZER_OPTIONS_H

#include <cstdint>
#include <istream>
#include <string>

#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder_options.h"

namespace deradudo {

class ParseOptions;

// The options of one keyword recognizer ("kwsr.cfg"), with the blocks of
// the three decoders. A plain value: copies copy every field.
struct KwsrRecognizerOptions {
  WfstDecoderOptions wfst_opts;
  CtcWinDecoderOptions ctc_win_opts;
  CtcPrefixDecoderOptions ctc_prefix_opts;
  // Set for a block read from a grammar's own option file.
  std::string selfdefine_config;
  std::string selfdefine_resource_dir;

  std::string log_file;
  int32_t reset_frames = 6000;
  bool debug_mode = false;
  bool dump_feat_mode = false;
  std::string lexicon_file;
  std::string phone_table_file;
  float build_graph_acoustic_scale = 0.1f;
  float sil_am_boost = 0.0f;
  float sil_lm_boost = 0.0f;
  std::string am_file;
  std::string am_nn_file;
  std::string am_nn_format;
  std::string am_nn_quant = "32bit";
  bool am_use_logsoftmax = true;
  int32_t input_batch_size = 8;
  int32_t output_batch_size = 8;
  bool lazy_evaluation = false;
  std::string fillers_file;
  std::string fillers_cdphone_ext;
  std::string keyword_cdphone_ext_opt;
  std::string decoder_type = "wfst";
  std::string am_score_file;
  float default_wuw_threshold1 = 0.0f;
  float default_wuw_threshold2 = 0.0f;
  std::string pdfid_threshold1_file;
  bool kws_mode = false;
  std::string am_phones_exc;
  bool state_two = false;
  int32_t feat_left_margin = 20;
  std::string mdl_version;
  bool ctc_win_decoder = false;
  bool use_cc = false;
  std::string cc_model;
  std::string cc_nn_quant;

  // The recognizer's options under "KwsrRecognizer::", then the decoders'.
  void Register(ParseOptions* po);
  // Joins the file options to the resource directory (or pack prefix),
  // aligns the silence-detection frame counts and resolves "scp:" lists.
  void FixPath(const std::string& resource_dir);
  // Copies the options the decoders share into their blocks.
  void HandOverToDecoders();
};

// A fresh registry over *opts reads the text, then FixPath and the
// hand-over run. EngineStatusCode values of the registry: 0, or 8/14 for
// text that cannot be read; a file that cannot be opened reads as empty.
int32_t ReadKwsrOptionsFile(const std::string& path, const std::string& resource_dir,
                            KwsrRecognizerOptions* opts);
int32_t ReadKwsrOptionsStream(std::istream& is, const std::string& resource_dir,
                              KwsrRecognizerOptions* opts);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_KWSR_RECOGNIZER_OPTIONS_H
