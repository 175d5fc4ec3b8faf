#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_DECODER_OPTIONS_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_DECODER_OPTIONS_H

#include <cstdint>
#include <string>

namespace deradudo {

class ParseOptions;

// Options of the WFST keyword decoder; kws_mode, debug_mode, am_score_file
// and pdfid_threshold1_file are copied in by the recognizer.
struct WfstDecoderOptions {
  // False, with a log line naming the option, for a value the decoder
  // cannot work with: it would read outside its buffers, allocate without
  // bound, or prune every token.
  bool Check() const;
  float acoustic_scale = 0.1f;
  float global_beam = 100.0f;
  float gbg_beam = 100.0f;
  int32_t num_history_frames = 300;
  int32_t tany_speech_beg_offset = 0;
  int32_t hash_table_size = 1024;
  float hash_ratio = 2.0f;
  int32_t token_pool_realloc = 1024;
  int32_t min_active = 0;
  int32_t max_active = 2147483647;
  int32_t max_gbg_active = -1;
  bool kws_mode = false;
  bool debug_mode = false;
  std::string am_score_file;
  int32_t wuw_head_sil_frm_num = 0;
  int32_t wuw_head_frm_num_do_sil_det = 0;
  int32_t fast_wuw_tail_sil_frm_num = 0;
  int32_t fast_wuw_tail_frm_num_do_sil_det = 0;
  float tail_sil_beam = 5.0f;
  float def_wuw_thresh1_by_avg_ofs_ = 0.0f;
  float def_wuw_thresh2_by_avg_ofs_ = 0.0f;
  std::string pdfid_threshold1_file;
  float kws_recover_time = 6.0f;

  // Under "KwsrRecognizer::" + key.
  void Register(ParseOptions* po);
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_DECODER_OPTIONS_H
