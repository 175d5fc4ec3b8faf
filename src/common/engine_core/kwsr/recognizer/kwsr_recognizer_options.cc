/*
 * Turns a keyword recognizer's option text into a filled KwsrRecognizerOptions. Both readers build
 * a registry, let Register bind option names to the struct's fields, and parse a file or a stream
 * into them. Finish then applies a fixed sequence: the WFST block is checked on the values as
 * read, file names are joined to the resource directory, and shared settings are copied into the
 * three decoder blocks. The copy comes last because it hands on paths that FixPath has already
 * joined. A failed read or check stops the sequence, and its status goes back to the caller.
 */
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer_options.h"

#include <exception>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/option_table.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/kwsr/decoder/confidence_model_set.h"

namespace deradudo {

// The table holds the addresses of this object's fields, so parsing writes straight into them. The
// object must stay in place and outlive any parsing done through po.
void KwsrRecognizerOptions::Register(ParseOptions* po) {
  RegisterOptionTable(
      po, "KwsrRecognizer::",
      {
          {"reset_frames", &reset_frames, "Keyword spotter reset interval(frames)"},
          {"log_file", &log_file, "Decoder log file name."},
          {"debug_mode", &debug_mode, "debug mode (default=false)"},
          {"dump_feat_mode", &dump_feat_mode, "dump kaldi feats (default=false)"},
          {"lexicon_file", &lexicon_file, "Decoder decoding lexicon file name."},
          {"phone_table_file", &phone_table_file, "phone table file name."},
          {"fillers_file", &fillers_file, "Decoding graph fillers description file."},
          {"build_graph_acoustic_scale", &build_graph_acoustic_scale,
           "acoustic scale in graph building (default=0.1)"},
          {"sil_am_boost", &sil_am_boost, "sil am boost in graph building (default=0.0)"},
          {"sil_lm_boost", &sil_lm_boost, "sil lm boost in graph building (default=0.0)"},
          {"am_file", &am_file, "acoustic model file prefix - final(.mdl,.tree)"},
          {"am_nn_file", &am_nn_file, "Decoder observation model file name"},
          {"am_nn_format", &am_nn_format, "Decoder observation model file format"},
          {"am_nn_quant", &am_nn_quant, "Quantization mode: 16bit/32bit (default=32bit)"},
          {"am_use_logsoftmax", &am_use_logsoftmax,
           "acoustic model last layer use logsoftmax or not (default=true)"},
          {"input_batch_size", &input_batch_size, "am input batch size (default=8)"},
          {"output_batch_size", &output_batch_size, "am output batch size (default=8)"},
          {"lazy_evaluation", &lazy_evaluation, "turn on am lazy-evaluation (default=false)"},
          {"decoder_type", &decoder_type, "decoder_type: wfst/ctc-win/ctc-prefix (default=wfst)"},
          {"am_score_file", &am_score_file, "file used to print am score for debug purpose"},
          {"kws_mode", &kws_mode, "use kws (default=false)"},
          {"am_phones_exc", &am_phones_exc, "exclusive am phones (e.g. W_*)"},
          {"use_cc", &use_cc, "use confidence classifier. (default=false)"},
          {"cc_model", &cc_model, "classifier model."},
          {"cc_nn_quant", &cc_nn_quant, "classifier quantization."},
          {"fillers_cdphone_ext", &fillers_cdphone_ext,
           "fillers cdphone extend option, support SILCONTEXT_HYP_EXT, "
           "APPROX_CDPHONE_EXT and FULLCONTEXT_EXT."},
          {"keyword_cdphone_ext_opt", &keyword_cdphone_ext_opt,
           "keyword cdphone extend option, support SILCONTEXT_HYP_EXT, "
           "APPROX_CDPHONE_EXT and FULLCONTEXT_EXT."},
          {"default_wuw_threshold1", &default_wuw_threshold1,
           "set dynamic kws threshold p1 within kwsr.cfg"},
          {"default_wuw_threshold2", &default_wuw_threshold2,
           "set dynamic kws threshold p2 within kwsr.cfg"},
          {"pdfid_threshold1_file", &pdfid_threshold1_file,
           "file for the every pdfid's threshold1"},
          {"state_two", &state_two, "whether rec is state two"},
          {"feat_left_margin", &feat_left_margin, "feature left margin"},
          {"ctc_win_decoder", &ctc_win_decoder, "ctc_win_decoder"},
          {"mdl_version", &mdl_version, "model version"},
      });
  // The decoder blocks register with the same registry, so one text can set the recognizer and its
  // three decoders.
  wfst_opts.Register(po);
  ctc_win_opts.Register(po);
  ctc_prefix_opts.Register(po);
}

// Works in place and must run once per read. The "scp:" mark is stripped here, so a second pass
// would normally find no mark and empty cc_model, and it would join the directory to the other
// names again.
void KwsrRecognizerOptions::FixPath(const std::string& resource_dir) {
  for (std::string* file : {&phone_table_file, &fillers_file, &am_score_file, &am_file, &am_nn_file,
                            &log_file, &lexicon_file}) {
    *file = JoinResourcePath(resource_dir, *file);
  }
  // An unset name skips the join and stays empty, so it still reads as not given.
  if (!pdfid_threshold1_file.empty()) {
    pdfid_threshold1_file = JoinResourcePath(resource_dir, pdfid_threshold1_file);
  }
  WfstDecoderOptions& w = wfst_opts;
  // Lowers the second count to the first when it is larger: with 10 and 15, the 15 becomes 10. A
  // smaller or equal count is kept. The tail pair below follows the same rule.
  if (w.wuw_head_frm_num_do_sil_det < w.wuw_head_sil_frm_num) {
    DERADUDO_LOG_FROM("Warning", "FixPath")
        << "wuw_head_frm_num_do_sil_det < wuw_head_sil_frm_num, set to be same";
    w.wuw_head_sil_frm_num = w.wuw_head_frm_num_do_sil_det;
  }
  if (w.fast_wuw_tail_frm_num_do_sil_det < w.fast_wuw_tail_sil_frm_num) {
    DERADUDO_LOG_FROM("Warning", "FixPath")
        << "fast_wuw_tail_frm_num_do_sil_det < fast_wuw_tail_sil_frm_num, set to be same";
    w.fast_wuw_tail_sil_frm_num = w.fast_wuw_tail_frm_num_do_sil_det;
  }
  static const std::string kScp = "scp:";
  // compare looks at no more than the first four characters and copes with shorter strings, so an
  // empty cc_model simply does not match. For example, "scp:cc.list" becomes "cc.list" joined to
  // the resource directory, while a plain "cc.list" is cleared in the other branch.
  if (cc_model.compare(0, kScp.size(), kScp) == 0) {
    cc_model = JoinResourcePath(resource_dir, cc_model.substr(kScp.size()));
  } else {
    cc_model.clear();
  }
}

// Overwrites these four settings in each decoder block without a condition, so the recognizer's
// values, defaults included, replace whatever the blocks held before.
void KwsrRecognizerOptions::HandOverToDecoders() {
  wfst_opts.kws_mode = ctc_win_opts.kws_mode = ctc_prefix_opts.kws_mode = kws_mode;
  wfst_opts.debug_mode = ctc_win_opts.debug_mode = ctc_prefix_opts.debug_mode = debug_mode;
  wfst_opts.am_score_file = ctc_win_opts.am_score_file = ctc_prefix_opts.am_score_file =
      am_score_file;
  wfst_opts.pdfid_threshold1_file = ctc_win_opts.pdfid_threshold1_file =
      ctc_prefix_opts.pdfid_threshold1_file = pdfid_threshold1_file;
}

namespace {

// A nonzero result is returned unchanged and leaves *opts as the parse left it, with names
// unjoined and nothing copied to the decoders.
int32_t Finish(int32_t result, const std::string& resource_dir, KwsrRecognizerOptions* opts) {
  if (result != 0) return result;
  // Check runs before FixPath, so it sees the frame counts as read, before any of them is lowered.
  if (!opts->wfst_opts.Check()) return kStatusCheckFailed;
  opts->FixPath(resource_dir);
  opts->HandOverToDecoders();
  return 0;
}

}  // namespace

int32_t ReadKwsrOptionsFile(const std::string& path, const std::string& resource_dir,
                            KwsrRecognizerOptions* opts) {
  ParseOptions po("KeywordSpotter");
  opts->Register(&po);
  // A file that cannot be opened reads as 0: the defaults stay in force.
  return Finish(po.ReadConfigFile(path), resource_dir, opts);
}

int32_t ReadKwsrOptionsStream(std::istream& is, const std::string& resource_dir,
                              KwsrRecognizerOptions* opts) {
  ParseOptions po("KeywordSpotter");
  opts->Register(&po);
  int32_t result;
  try {
    result = po.ReadConfigStream(is);
  } catch (const std::exception& e) {
    // The registry raises for a line without a name; a pack entry is outside
    // input, so it is refused like any other line that does not read.
    DERADUDO_LOG_FROM("Warning", "ReadKwsrOptionsStream") << "option text refused: " << e.what();
    result = kStatusCheckFailed;
  }
  // Also reached after a refused text; Finish then returns the status at once and touches nothing.
  return Finish(result, resource_dir, opts);
}

}  // namespace deradudo
