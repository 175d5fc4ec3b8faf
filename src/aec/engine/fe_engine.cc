/*
 * Runs the echo-cancellation chain block by block: vc_fe_kws_init copies the config, builds the
 * enabled stages and lists the steps in processing order, and fe_engine_process walks that list
 * for each block. Steps hand signals on through buffers in fe_engine: work holds the input
 * samples, in their float form and outf the echo-filter result, while the output block o is
 * rewritten by later stages. A monitor and gain ramps then finish the block. The scale ramp is
 * held in an atomic so that fe_engine_set_ramp can run beside processing.
 */
#include "aec/engine/fe_engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "aec/common/fe_codes.h"
#include "aec/engine/fe_model_betas.h"
#include "aec/engine/fe_pcm.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kFeEngineTag = "fe_engine";

constexpr int32_t kFadeInBlocks = 150;
constexpr int32_t kRestartFadeBlocks = 200;
constexpr int32_t kCheckFadeBlocks = 40;
constexpr int32_t kCheckWindow = 39;  // blocks a check runs before it ramps anyway
// Stage delays in samples. BuildRows adds them up for the monitor, so they must follow any change
// in what a stage really delays.
constexpr int32_t kAecLatency = 2 * kFeBlock;
constexpr int32_t kMaskLatency = 3 * kFeBlock;
constexpr int32_t kSamplesPerMs = 16;
constexpr float kNearEndFlagFloor = -0.1f;

struct TapName {
  const char* name;
  FeTap tap;
};
constexpr TapName kTapNames[] = {{"tde", kTapTde}, {"aec", kTapAec},       {"aes_asr", kTapAesAsr},
                                 {"aes", kTapAes}, {"nnmask", kTapNnmask}, {"dtdvad", kTapDtdvad}};

float FloatFromBits(uint32_t bits) {
  float f;
  // Copying the bytes gives the exact bit pattern without breaking the aliasing rules.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

aec::mask_fbank_config MaskFbank(int32_t dither) {
  // energy floor: the float with bits 0x34000032
  return aec::mask_fbank_config{20, 40, 20, dither, 0.97f, 80, 0, 0, FloatFromBits(0x34000032u)};
}

// The engine's failures go to the library's log, never the host's stdout.
void Fail(const char* model, const char* path) {
  if (model != nullptr) RZ_LOGE(kFeEngineTag, "Error: can't find %s model: %s", model, path);
  RZ_LOGE(kFeEngineTag, "Error: call %s algo init error", "vc_fe_kws_init");
}

uint64_t PackScale(uint32_t len, uint32_t count) {
  // Length and progress share one word so that a single atomic operation changes both: len 100 and
  // count 3 give 0x0000006400000003.
  return (static_cast<uint64_t>(len) << 32) | count;
}

// Emits the block held at the alignment array's position and keeps the new
// one there: two blocks of delay, the echo filter's latency.
void AlignedConvert(const fe_engine* e, const float* x, int16_t* array, int32_t* pos,
                    int16_t* out) {
  // The array holds two blocks and the position flips between 0 and kFeBlock, so a block comes out
  // two calls after it went in, and the first two calls give the initial zeros. Without the echo
  // filter there is no latency to match, and the block is converted directly.
  if (e->align_en != 0 && e->aec != nullptr && array != nullptr) {
    std::memcpy(out, array + *pos, sizeof(int16_t) * kFeBlock);
    fe_float_to_s16(x, array + *pos, kFeBlock);
    *pos = *pos == 0 ? kFeBlock : 0;
  } else {
    fe_float_to_s16(x, out, kFeBlock);
  }
}

// Takes the input fade back off the microphone the residual-echo stage sees.
void Unfade(fe_engine* e, float* mic) {
  // Mirrors the fade in ProcessBlock: block k was scaled by about 0.01 + 0.99 * k / 150, so block
  // 75 is divided by 0.505. The 0.01 keeps the divisor above zero, and after 150 blocks the input
  // is already at full level.
  if (e->unfade_count >= kFadeInBlocks * kFeBlock) return;
  const int32_t k = e->unfade_count / kFeBlock;
  const float g = static_cast<float>(k) * 0.99f / kFadeInBlocks + 0.01f;
  for (int32_t i = 0; i < kFeBlock; ++i) mic[i] /= g;
  e->unfade_count += kFeBlock;
}

// The chain's steps. Each writes the tap it is handed from the signal at its
// place in the chain.

void EstimateDelay(fe_engine* e, int16_t*, int16_t*) {
  // Has to run before TakeInput, which converts work to floats. The first half of work is the
  // microphone block, the second half the reference.
  tde_process(e->estimator.get(), e->work.get());
}

// The (delay-aligned) blocks as floats, which the monitor keeps as well.
void TakeInput(fe_engine* e, int16_t*, int16_t* t) {
  float* in_mic = e->in->row[0];
  float* in_ref = e->in->row[1];
  fe_s16_to_float(e->work.get(), in_mic, kFeBlock);
  fe_s16_to_float(e->work.get() + kFeBlock, in_ref, kFeBlock);
  if (t != nullptr) fe_float_to_s16(in_mic, t, kFeBlock);
  // Fed at this point because Unfade may later change the microphone row in place.
  fe_monitor_feed(e->monitor.get(), in_mic, in_ref);
}

void CancelEcho(fe_engine* e, int16_t*, int16_t* t) {
  // The order is fixed by shared memory: analysis fills spectra, both filters reach it through
  // their tables, and synthesis reads synth_in, whose rows point into e_spec and spectra.
  // BuildBuffers sets up these links.
  wola_analysis_process(e->analysis.get(), e->in.get(), e->spectra.get());
  e->aec->process(e->aec->state, e->aec_table);
  e->pf->process(e->pf->state, e->pf_table);
  wola_synthesis_process(e->synthesis.get(), e->synth_in.get(), e->outf.get());
  if (t != nullptr) fe_float_to_s16(e->outf->row[0], t, kFeBlock);
}

void PassEcho(fe_engine* e, int16_t*, int16_t* t) {
  // Both rows are needed: the residual-echo step reads row 0, and the double-talk gain reads row 0
  // and row 1.
  std::memcpy(e->outf->row[0], e->in->row[0], sizeof(float) * kFeBlock);
  std::memcpy(e->outf->row[1], e->in->row[1], sizeof(float) * kFeBlock);
  if (t != nullptr) fe_float_to_s16(e->outf->row[0], t, kFeBlock);
}

void MaskResidualEcho(fe_engine* e, int16_t* o, int16_t* t) {
  float* in_mic = e->in->row[0];
  int16_t* aes_in = e->aes_in.get();
  // The model input is laid out as consecutive blocks: echo-filter output, reference, then the
  // microphone for models with three or more inputs. The first already carries the filter's
  // latency, so the others go through AlignedConvert to line up with it.
  fe_float_to_s16(e->outf->row[0], aes_in, kFeBlock);
  AlignedConvert(e, e->in->row[1], e->align_ref.get(), &e->align_ref_pos, aes_in + kFeBlock);
  if (e->aes_inputs >= 3) {
    Unfade(e, in_mic);
    AlignedConvert(e, in_mic, e->align_mic.get(), &e->align_mic_pos, aes_in + 2 * kFeBlock);
  }
  aec::mask_stage_process2(e->aes.get(), aes_in, o, t);
}

// The output as it stands: the tap after a stage, or for a stage left out.
void TapOutput(fe_engine*, int16_t* o, int16_t* t) {
  if (t != nullptr) std::memcpy(t, o, sizeof(int16_t) * kFeBlock);
}

void PassResidualEcho(fe_engine* e, int16_t* o, int16_t* t) {
  fe_float_to_s16(e->outf->row[0], o, kFeBlock);
  TapOutput(e, o, t);
}

void MaskNoise(fe_engine* e, int16_t* o, int16_t* t) {
  // Input and output are the same block, so the denoised signal replaces o for the steps that
  // follow.
  aec::mask_stage_process(e->nnmask.get(), o, o);
  TapOutput(e, o, t);
}

// The double-talk gain, on the output delayed by dtd_delay samples when
// that is positive.
void ApplyDoubleTalkGain(fe_engine* e, int16_t* o, int16_t* t) {
  const float g = aec::dtdvad_process(e->dtd.get(), e->outf->row[0], e->outf->row[1]);
  if (e->dtd_delay <= 0) {
    fe_scale_block(o, kFeBlock, g);
  } else {
    for (int32_t i = 0; i < kFeBlock; ++i) {
      // The line is a ring of dtd_delay samples: the slot at dtd_pos was written that many samples
      // ago, so it is read before the new sample replaces it. An alg_VAD_delay of 10 holds 160
      // samples. The gain thus meets output older than the block it was computed from.
      const int16_t held = e->dtd_line[e->dtd_pos];
      e->dtd_line[e->dtd_pos] = o[i];
      o[i] = static_cast<int16_t>(static_cast<int32_t>(g * static_cast<float>(held)));
      if (++e->dtd_pos == e->dtd_delay) e->dtd_pos = 0;
    }
  }
  TapOutput(e, o, t);
}

// The steps in processing order. A stage left out still gives its tap, when
// that is the one asked for, from the signal at its place.
void BuildRows(fe_engine* e) {
  const auto add = [e](FeTap tap, int32_t latency, fe_row_process process) {
    e->rows[e->row_count++] = fe_row{tap, latency, process};
  };
  if (e->estimator != nullptr) add(kTapNone, 0, EstimateDelay);
  add(kTapTde, 0, TakeInput);
  if (e->aec != nullptr) {
    add(kTapAec, kAecLatency, CancelEcho);
  } else {
    add(kTapAec, 0, PassEcho);
  }
  // One of these two rows is present in every chain, because it is the first to write o; the later
  // steps work on what it leaves there.
  if (e->aes != nullptr) {
    add(kTapAesAsr, kMaskLatency, MaskResidualEcho);
  } else {
    add(kTapAesAsr, 0, PassResidualEcho);
  }
  // The aes tap is a copy of o, whereas the aes_asr tap is written by the mask stage itself as a
  // second output.
  if (e->tap == kTapAes) add(kTapAes, 0, TapOutput);
  if (e->nnmask != nullptr) {
    add(kTapNnmask, kMaskLatency, MaskNoise);
  } else if (e->tap == kTapNnmask) {
    add(kTapNnmask, 0, TapOutput);
  }
  if (e->dtd != nullptr) {
    add(kTapDtdvad, e->dtd_delay > 0 ? e->dtd_delay : 0, ApplyDoubleTalkGain);
  } else if (e->tap == kTapDtdvad) {
    add(kTapDtdvad, 0, TapOutput);
  }
  // With the echo filter and the aes mask, but neither nnmask nor double-talk stage, the sum is 2
  // + 3 = 5 blocks.
  e->latency = 0;
  for (int32_t i = 0; i < e->row_count; ++i) e->latency += e->rows[i].latency;
}

using owned_model = owned<aec::nn_model, aec::nn_model_free>;
using owned_mask = owned<aec::mask_stage, aec::mask_stage_free>;

int CreateMask(const char* path, int32_t dither, const char* missing, owned_model* model,
               owned_mask* stage) {
  // Model and stage go straight into the engine's owners, so whatever was built before a failure
  // is released with the engine.
  model->reset(aec::nn_model_load(path));
  if (*model == nullptr) {
    RZ_LOGE(kFeEngineTag, "Error: can't find %s model: %s", missing, path);
    return kFeInvalidValue;
  }
  stage->reset(aec::mask_stage_create(model->get(), 16000));
  if (*stage == nullptr) return kFeNoMemory;
  const aec::mask_fbank_config fbank = MaskFbank(dither);
  return aec::mask_stage_configure(stage->get(), &fbank) == 0 ? kFeOk : kFeInvalidValue;
}

int BuildResidualEcho(fe_engine* e) {
  const fe_config& c = e->config;
  if (CreateMask(c.aes_model_file, 0, "aes", &e->aes_model, &e->aes) != kFeOk) {
    return kFeInvalidValue;
  }
  float beta_vad = 0.0f, beta_asr = 0.0f;
  // Betas from the file are the base, and config values from zero up replace them one by one: file
  // values 0.5 and 0.7 with config -1 and 0.6 give 0.5 and 0.6. If the file yields none, both must
  // come from the config, and a single negative one fails the build.
  if (fe_read_model_betas(c.aes_model_file, &beta_vad, &beta_asr) == 0) {
    if (c.alg_AES_beta_vad >= 0.0f) beta_vad = c.alg_AES_beta_vad;
    if (c.alg_AES_beta_asr >= 0.0f) beta_asr = c.alg_AES_beta_asr;
  } else {
    if (c.alg_AES_beta_vad < 0.0f || c.alg_AES_beta_asr < 0.0f) return kFeInvalidValue;
    beta_vad = c.alg_AES_beta_vad;
    beta_asr = c.alg_AES_beta_asr;
  }
  aec::mask_stage_set_powers(e->aes.get(), beta_vad, beta_asr);
  aec::mask_stage_info info{};
  if (aec::mask_stage_get_info(e->aes.get(), &info) != 0 || info.channels < 1) {
    return kFeInvalidValue;
  }
  // The model's channel count sizes the input buffer and decides whether MaskResidualEcho adds the
  // microphone block.
  e->aes_inputs = info.channels;
  e->aes_in.reset(new (std::nothrow) int16_t[static_cast<size_t>(e->aes_inputs) * kFeBlock]());
  if (e->aes_in == nullptr) return kFeNoMemory;
  if (e->align_en != 0) {
    e->align_ref.reset(new (std::nothrow) int16_t[2 * kFeBlock]());
    e->align_mic.reset(new (std::nothrow) int16_t[2 * kFeBlock]());
    if (e->align_ref == nullptr || e->align_mic == nullptr) return kFeNoMemory;
  }
  return kFeOk;
}

int BuildEchoFilter(fe_engine* e) {
  int r = wola_analysis_create(2, kWolaHop160, out_param(e->analysis));
  if (r == kFeOk) r = wola_synthesis_create(2, kWolaHop160, out_param(e->synthesis));
  if (r != kFeOk) return r;
  // Uses the raw setting rather than tde_tail, so an out-of-range 600 selects the long filter
  // although the search itself falls back to 1280 samples.
  return fe_echo_filter_create(e->config.alg_TDE_auto, out_param(e->aec), out_param(e->pf));
}

int BuildBuffers(fe_engine* e) {
  e->work.reset(new (std::nothrow) int16_t[2 * kFeBlock]());
  if (e->work == nullptr) return kFeNoMemory;
  bool ok = float_matrix_create(2, kFeBlock, false, out_param(e->in)) == kFeOk &&
            float_matrix_create(2, kFeBlock, false, out_param(e->outf)) == kFeOk &&
            float_matrix_create(2, 2 * kFeBlock, false, out_param(e->spectra)) == kFeOk &&
            complex_matrix_create(1, kFeBlock, true, out_param(e->mic_spec)) == kFeOk &&
            complex_matrix_create(1, kFeBlock, true, out_param(e->ref_spec)) == kFeOk &&
            complex_matrix_create(1, kFeBlock, false, out_param(e->e_spec)) == kFeOk &&
            complex_matrix_create(1, kFeBlock, false, out_param(e->aux_spec)) == kFeOk &&
            float_matrix_create(2, 2 * kFeBlock, true, out_param(e->synth_in)) == kFeOk;
  if (!ok) return kFeNoMemory;
  // These matrices borrow their rows, which lets the stages pass spectra along without copying. A
  // spectra row of 2 * kFeBlock floats serves as one complex row of kFeBlock values. The rows must
  // stay where they are while the engine runs.
  e->mic_spec->row[0] = e->spectra->row[0];
  e->ref_spec->row[0] = e->spectra->row[1];
  e->synth_in->row[0] = e->e_spec->row[0];
  e->synth_in->row[1] = e->spectra->row[1];
  // Both tables name the same four matrices, but the order differs: the echo filter finds ref_spec
  // second and e_spec third, the post-filter the reverse. The order is part of each stage's
  // calling convention.
  complex_matrix* aec_table[4] = {e->mic_spec.get(), e->ref_spec.get(), e->e_spec.get(),
                                  e->aux_spec.get()};
  complex_matrix* pf_table[4] = {e->mic_spec.get(), e->e_spec.get(), e->ref_spec.get(),
                                 e->aux_spec.get()};
  std::memcpy(e->aec_table, aec_table, sizeof aec_table);
  std::memcpy(e->pf_table, pf_table, sizeof pf_table);
  return kFeOk;
}

int Build(fe_engine* e) {
  // The sequence matters: BuildRows looks at which stages exist, and the monitor needs the latency
  // it adds up. After an error the caller drops the engine, so nothing is undone here.
  fe_config& c = e->config;
  int tde_work_bytes = 0;
  if (c.alg_TDE_enable != 0) {
    // The offset is negative: 100 ms gives -1600 samples. Settings outside 1 to 500 give no
    // offset.
    e->tde_fixed =
        c.alg_TDE_fixed >= 1 && c.alg_TDE_fixed <= 500 ? -kSamplesPerMs * c.alg_TDE_fixed : 0;
    // 300 ms gives 4800 samples; anything outside 81 to 500 falls back to 1280, which is 80 ms.
    e->tde_tail =
        c.alg_TDE_auto >= 81 && c.alg_TDE_auto <= 500 ? kSamplesPerMs * c.alg_TDE_auto : 1280;
    if (tde_create(1, 1, kFeBlock, e->tde_fixed, e->tde_tail, out_param(e->estimator)) != kFeOk) {
      Fail(nullptr, nullptr);
      return kFeNoMemory;
    }
    tde_work_bytes = tde_work_size(e->estimator.get());
    if (tde_work_bytes < 0) tde_work_bytes = 0;
  }
  if (c.alg_AEC_enable != 0 && BuildEchoFilter(e) != kFeOk) {
    Fail(nullptr, nullptr);
    return kFeInvalidValue;
  }
  if (c.vad_model_file != nullptr) {
    e->dtd.reset(aec::dtdvad_create(c.vad_model_file));
    if (e->dtd == nullptr) {
      Fail("vad", c.vad_model_file);
      return kFeInvalidValue;
    }
    // The default of -1 gives -16, so no line is allocated and the gain acts on the current block.
    e->dtd_delay = kSamplesPerMs * c.alg_VAD_delay;
    if (e->dtd_delay > 0) {
      e->dtd_line.reset(new (std::nothrow) int16_t[static_cast<size_t>(e->dtd_delay)]());
      if (e->dtd_line == nullptr) {
        Fail(nullptr, nullptr);
        return kFeNoMemory;
      }
    }
  }
  if (c.aes_model_file != nullptr && BuildResidualEcho(e) != kFeOk) {
    Fail(nullptr, nullptr);
    return kFeInvalidValue;
  }
  if (c.nnmask_model_file != nullptr &&
      CreateMask(c.nnmask_model_file, 1, "nnmask", &e->nnmask_model, &e->nnmask) != kFeOk) {
    Fail(nullptr, nullptr);
    return kFeInvalidValue;
  }
  BuildRows(e);
  e->monitor.reset(fe_monitor_create(e->latency, kFeBlock));
  if (BuildBuffers(e) != kFeOk) {
    Fail(nullptr, nullptr);
    return kFeNoMemory;
  }
  if (e->estimator != nullptr && tde_work_bytes > 0) {
    // Bytes are rounded up to whole floats: 10 bytes take 3 floats.
    e->tde_work.reset(new (std::nothrow) float[static_cast<size_t>(tde_work_bytes + 3) / 4]());
    if (e->tde_work == nullptr) {
      Fail(nullptr, nullptr);
      return kFeNoMemory;
    }
    tde_set_work(e->estimator.get(), e->tde_work.get());
  }
  return kFeOk;
}

// 1 when the block looks like near-end speech: the microphone peak is not
// far below the reference peak.
int32_t NearEndFlag(const int16_t* mic, const int16_t* ref) {
  // Equal peaks give s near 0 and flag 1. Peaks of 1500 and 2000 give -0.04, still 1, while 1000
  // and 2000 give -0.2, hence 0. For two silent blocks the added constant avoids 0 / 0, and s
  // becomes -1, hence 0.
  const float a = static_cast<float>(fe_peak(mic, kFeBlock));
  const float b = static_cast<float>(fe_peak(ref, kFeBlock));
  float s = 1.0f - 2.0f * a * b / (a * a + b * b + FloatFromBits(0x3F89705Fu));
  if (a <= b) s = -s;
  return s >= kNearEndFlagFloor ? 1 : 0;
}

void ProcessBlock(fe_engine* e, const int16_t* m, const int16_t* r, int16_t* o, int16_t* t) {
  int16_t* work = e->work.get();
  if (e->fade_in_count < e->fade_in_len) {
    // Rises from 328 on block 0 to 32550 on block 149, where 32767 would be full level. Unfade
    // inverts this formula, so the two must change together.
    const int32_t g = static_cast<int16_t>(e->fade_in_count * 32439 / kFadeInBlocks + 328);
    fe_fade_block(m, work, kFeBlock, g);
    fe_fade_block(r, work + kFeBlock, kFeBlock, g);
    ++e->fade_in_count;
  } else {
    std::memcpy(work, m, sizeof(int16_t) * kFeBlock);
    std::memcpy(work + kFeBlock, r, sizeof(int16_t) * kFeBlock);
  }
  for (int32_t i = 0; i < e->row_count; ++i) {
    const fe_row& row = e->rows[i];
    // Just the row for the configured tap gets the tap buffer; the others see null and skip it.
    row.process(e, o, row.tap == e->tap ? t : nullptr);
  }

  if (e->monitor != nullptr) {
    const int k = fe_monitor_process(e->monitor.get(), o, t);
    // The first switch back starts the output ramp at once, over the 200 blocks set at creation.
    // Later ones choose a 40-block ramp but first arm the check below, which decides when it
    // starts.
    if (k == kMonitorSwitchedToPassThrough) fe_engine_restart_tde(e);
    if (k == kMonitorSwitchedBack) {
      if (e->switch_count == 0) {
        e->restart_fade_count = 0;
      } else {
        e->restart_fade_len = kCheckFadeBlocks;
        e->check_count = 1;
      }
      ++e->switch_count;
    }
  }
  if (e->check_count != 0) {
    // The ramp starts when the flag rises from 0 to 1, or on the 40th block of the check at the
    // latest. The flag is taken from m and r after o has been written, so input and output blocks
    // must not overlap.
    const int32_t count = e->check_count++;
    const int32_t flag = NearEndFlag(m, r);
    if (count > kCheckWindow || (flag == 1 && e->prev_flag == 0)) {
      e->restart_fade_count = 0;
      e->check_count = 0;
    }
    e->prev_flag = flag;
  }
  if (e->restart_fade_count < e->restart_fade_len) {
    // The counter below advances even with fading disabled, so the ramp state runs out the same
    // way. While it runs, a newly armed check is cancelled.
    if (e->fade_enable != 0) fe_gain_ramp(o, kFeBlock, e->restart_fade_count, e->restart_fade_len);
    e->check_count = 0;
    ++e->restart_fade_count;
  }
  // One load keeps length and count consistent with each other, and acquire pairs with the release
  // in fe_engine_set_ramp.
  uint64_t scale = e->scale.load(std::memory_order_acquire);
  const uint32_t len = static_cast<uint32_t>(scale >> 32);
  const uint32_t count = static_cast<uint32_t>(scale);
  if (count < len) {
    if (e->fade_enable != 0) {
      fe_gain_ramp(o, kFeBlock, static_cast<int32_t>(count), static_cast<int32_t>(len));
    }
    // A ramp restarted meanwhile wins.
    e->scale.compare_exchange_strong(scale, PackScale(len, count + 1), std::memory_order_acq_rel);
  }
}

}  // namespace

FeTap fe_tap_from_name(const char* name) {
  // The match is exact and case-sensitive. Null and unknown names both give kTapNone, which
  // fe_init uses to refuse a config.
  if (name == nullptr) return kTapNone;
  for (const TapName& t : kTapNames) {
    if (std::strcmp(t.name, name) == 0) return t.tap;
  }
  return kTapNone;
}

fe_engine* vc_fe_kws_init(fe_config* config) {
  if (config == nullptr) return nullptr;
  // The clamp is written to the caller's struct as well as to the copy taken below.
  if (config->alg_TDE_enable > 1) config->alg_TDE_enable = 1;
  std::unique_ptr<fe_engine> e(new (std::nothrow) fe_engine());
  if (e == nullptr) {
    RZ_LOGE(kFeEngineTag, "Error: call %s memory malloc error", "vc_fe_kws_init");
    return nullptr;
  }
  e->config = *config;
  e->fade_in_len = kFadeInBlocks;
  e->restart_fade_len = kRestartFadeBlocks;
  // A count equal to the length means no ramp is pending; setting it to 0 in ProcessBlock starts
  // one.
  e->restart_fade_count = kRestartFadeBlocks;
  e->tap = fe_tap_from_name(config->asr_src);
  e->fade_enable = config->alg_FADE_enable;
  e->align_en = config->alg_AES_alignEn;
  e->scale.store(0);
  if (Build(e.get()) != kFeOk) return nullptr;
  return e.release();
}

int fe_engine_process(fe_engine* e, const int16_t* mic, const int16_t* ref, int len, int16_t* out,
                      int16_t* tap, int* out_len) {
  if (e == nullptr || mic == nullptr || ref == nullptr || out == nullptr || out_len == nullptr) {
    return kFeApiNullArgument;
  }
  // The length must be whole blocks; zero is accepted, processes nothing and sets *out_len to 0.
  if (len < 0 || len % kFeBlockBytes != 0) return kFeApiInvalidValue;
  const int blocks = len / kFeBlockBytes;
  for (int b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * kFeBlock;
    ProcessBlock(e, mic + at, ref + at, out + at, tap == nullptr ? nullptr : tap + at);
  }
  *out_len = len;
  return kFeApiOk;
}

int fe_engine_restart_tde(fe_engine* e) {
  if (e == nullptr || e->estimator == nullptr) return kFeApiOk;
  tde* fresh = nullptr;
  // The replacement is built before the old estimator goes, so on failure the old one stays in use
  // and the error is returned. It has the same offset and search length, so the existing work
  // memory still fits and is attached again.
  const int r = tde_create(1, 1, kFeBlock, e->tde_fixed, e->tde_tail, &fresh);
  if (r == kFeOk) e->estimator.reset(fresh);
  tde_set_work(e->estimator.get(), e->tde_work.get());
  return r;
}

void fe_engine_set_ramp(fe_engine* e, int value) {
  if (e == nullptr) return;
  // A value of 1000 gives a ramp of 100 blocks, and one below 10 gives length 0, which means no
  // ramp. The zero count restarts a ramp already under way.
  e->scale.store(PackScale(static_cast<uint32_t>(value / 10), 0), std::memory_order_release);
}

void fe_engine_free(fe_engine* e) { delete e; }

}  // namespace redezur
