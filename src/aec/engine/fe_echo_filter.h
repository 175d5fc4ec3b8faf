#ifndef REDEZUR_AEC_ENGINE_FE_ECHO_FILTER_H
#define REDEZUR_AEC_ENGINE_FE_ECHO_FILTER_H

#include <cstdint>

#include "aec/common/fe_stage.h"

namespace redezur {

// The chain's adaptive echo filter and post-filter as stage records, built
// with the chain's settings: 0, or the first creation error with whatever
// was built left in the records for fe_echo_filter_free.
int fe_echo_filter_create(int32_t tde_auto_ms, fe_stage** aec, fe_stage** pf);
// One record of fe_echo_filter_create: its stage through its own free, then
// the record.
void fe_echo_filter_free(fe_stage* stage);

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_ECHO_FILTER_H
