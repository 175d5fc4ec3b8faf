/*
 * Holds the limits and the command names of the keyword decoder's options. Register ties option
 * keys to the fields of one WfstDecoderOptions object, whose initial values serve as defaults, and
 * Check afterwards judges the values those fields hold. Neither calls the other, so Check has to
 * run once parsing is done to see the parsed values. It stops at the first bad value, so a refusal
 * yields one log line.
 */
#include "common/engine_core/kwsr/decoder/wfst_decoder_options.h"

#include <cmath>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/option_table.h"
#include "common/engine_core/base/parse_options.h"

namespace deradudo {

namespace {

// Bucket and pool sizes past these would ask for gigabytes at the first
// frame; real graphs keep a few thousand tokens.
constexpr int32_t kMaxHashTableSize = 1 << 24;
constexpr float kMaxHashRatio = 64.0f;
constexpr int32_t kMaxTokenPoolRealloc = 1 << 20;

// Returns false in all cases, so that Check can log and fail in a single return statement.
bool Refuse(const char* option, const std::string& value, const char* why) {
  DERADUDO_LOG_FROM("Warning", "WfstDecoderOptions")
      << "option KwsrRecognizer::" << option << "=" << value << " refused: " << why;
  return false;
}

}  // namespace

bool WfstDecoderOptions::Check() const {
  // The cutoff keeps tokens strictly above the max_active-th best score, so
  // fewer than two would keep none.
  if (max_active < 2) {
    return Refuse("max_active", std::to_string(max_active), "it must be at least 2");
  }
  // The isfinite test is needed for NaN: it compares false with both bounds and would pass the two
  // range tests.
  if (!std::isfinite(hash_ratio) || hash_ratio < 0.0f || hash_ratio > kMaxHashRatio) {
    return Refuse("hash_ratio", std::to_string(hash_ratio), "it must be between 0 and 64");
  }
  // The limits in these messages are written out by hand (1 << 24 is 16777216, 1 << 20 is
  // 1048576), so change them together with the constants.
  if (hash_table_size < 0 || hash_table_size > kMaxHashTableSize) {
    return Refuse("hash_table_size", std::to_string(hash_table_size),
                  "it must be between 0 and 16777216");
  }
  if (token_pool_realloc < 1 || token_pool_realloc > kMaxTokenPoolRealloc) {
    return Refuse("token_pool_realloc", std::to_string(token_pool_realloc),
                  "it must be between 1 and 1048576");
  }
  return true;
}

// The table is given the addresses of this object's fields, so parsed values are meant to land in
// this very object, not in a copy. The defaults quoted in the help texts are plain words and do
// not follow a change of the initial values in the header. Keys ending in an underscore must be
// given with it.
void WfstDecoderOptions::Register(ParseOptions* po) {
  RegisterOptionTable(
      po, "KwsrRecognizer::",
      {
          {"acoustic_scale", &acoustic_scale, "acoustic scaling factor (default=0.1)"},
          {"global_beam", &global_beam, "global pruning beam for token passing (default=100.0)"},
          {"gbg_beam", &gbg_beam, "global pruning beam for token passing (default=100.0)"},
          {"hash_table_size", &hash_table_size, "token set hash table size(default=1024)"},
          {"hash_ratio", &hash_ratio, "hash ratio(default=2.0)"},
          {"token_pool_realloc", &token_pool_realloc,
           "realloc amount of token memory pool(default=1024)"},
          {"min_active", &min_active, "min active tokens (default=0)"},
          {"max_active", &max_active, "max active tokens (default=inf)"},
          {"max_gbg_active", &max_gbg_active, "max active tokens (default=inf)"},
          {"num_history_frames", &num_history_frames, "number of history frames (default=300)"},
          {"tany_speech_beg_offset", &tany_speech_beg_offset,
           "manual tuning for estimation of begin time of tailing speech, for main "
           "keyword oneshot"},
          {"wuw_head_sil_frm_num", &wuw_head_sil_frm_num,
           "num of sil frames before all wakeup word"},
          {"wuw_head_frm_num_do_sil_det", &wuw_head_frm_num_do_sil_det,
           "num of frames to do sil detection before wakeup word"},
          {"fast_wuw_tail_sil_frm_num", &fast_wuw_tail_sil_frm_num,
           "num of sil frames after fast wakeup word"},
          {"fast_wuw_tail_frm_num_do_sil_det", &fast_wuw_tail_frm_num_do_sil_det,
           "num of frames to do sil detection after wakeup word"},
          {"tail_sil_beam", &tail_sil_beam, "sil beam for tailing sil"},
          {"def_wuw_thresh1_by_avg_ofs_", &def_wuw_thresh1_by_avg_ofs_,
           "if thresh1 not set for customized wuw, thresh1 = avg(base_keywords) + offset"},
          {"def_wuw_thresh2_by_avg_ofs_", &def_wuw_thresh2_by_avg_ofs_,
           "if thresh2 not set for customized wuw, thresh2 = avg(base_keywords) + offset"},
          {"kws_recover_time", &kws_recover_time, "wfst kws_recover_time, default=6s"},
      });
}

}  // namespace deradudo
