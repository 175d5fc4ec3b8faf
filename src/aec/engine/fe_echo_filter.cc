/*
 * Builds the adaptive filter and the post-filter as records carrying their own create, free and
 * process functions, so the engine can run and release them without knowing their state types.
 */
#include "aec/engine/fe_echo_filter.h"

#include <new>

#include "aec/common/fe_codes.h"
#include "aec/filter/aec_stage.h"
#include "aec/postfilter/pf_stage.h"

namespace redezur {

int fe_echo_filter_create(int32_t tde_auto_ms, fe_stage** aec_out, fe_stage** pf_out) {
  *aec_out = new (std::nothrow) fe_stage{nullptr, aec_create, aec_free, aec_process};
  *pf_out = new (std::nothrow) fe_stage{nullptr, pf_create, pf_free, pf_process};
  if (*aec_out == nullptr || *pf_out == nullptr) return kFeNoMemory;
  // Long searches take the two-stage filter; the unsigned comparison counts
  // a negative setting as long.
  const float mode = static_cast<uint32_t>(tde_auto_ms) > 200u ? 101.0f : 1.0f;
  const aec_config ac{1, 1, 160, 1, mode, 0.0f, 0.0f};
  int r = (*aec_out)->create(&ac, *aec_out);
  if (r != kFeOk) return r;
  const pf_config pc{1, 1, 160, 2, 0.2f};
  return (*pf_out)->create(&pc, *pf_out);
}

void fe_echo_filter_free(fe_stage* stage) {
  if (stage == nullptr) return;
  // The post-filter record has no state when the echo filter's creation failed first.
  if (stage->state != nullptr) stage->free(stage->state);
  delete stage;
}

}  // namespace redezur
