/*
 * Sends microphone and reference audio either into an AecCanceller or, with cancellation off,
 * straight to the three callbacks. Init stores the settings, logs both configurations, starts a
 * canceller if one is wanted and then opens the raw dumps. UpdateAudio records the input before it
 * chooses the route, so the dumps hold the same audio in both modes. enable_aec_ keeps what was
 * configured, while into_aec_ is the switch the routing reads and Reset sets it back from the
 * first.
 */
#include "engine/audio/aec_itf.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "aec/api/fe_api.h"
#include "engine/audio/aec_canceller_impl.h"
#include "engine/audio/audio_engine_codes.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"

namespace redezur {

namespace {
constexpr const char* kTag = "AecItf";
constexpr const char* kRefDump = "/ref_in_aec_";
constexpr const char* kMicDump = "/mic_in_aec_";

// Passing null for %s is undefined in printf-style formatting, and this code fills in just one of
// the three model paths it logs.
const char* OrNull(const char* s) { return s != nullptr ? s : "(null)"; }
// Atomic, so a maker can be set on one thread while another creates a canceller. Cancellers that
// already exist are not affected.
std::atomic<AecCanceller::Factory> g_canceller_factory{nullptr};
}  // namespace

void AecCanceller::SetFactory(Factory factory) { g_canceller_factory = factory; }

std::unique_ptr<AecCanceller> AecCanceller::Create() {
  // A maker set by a test replaces the front end's canceller.
  Factory factory = g_canceller_factory;
  // The maker was loaded once into a local, so the test and the call see the same value even if
  // SetFactory runs in between. A maker may return null; AecItf::Init turns that into
  // kNoEchoCanceller.
  if (factory != nullptr) return factory();
  return std::unique_ptr<AecCanceller>(new AecCancellerImpl());
}

AecItf::~AecItf() {
  canceller_.reset();
  callbacks_ = nullptr;
  CloseRawDumps();
}

std::string AecItf::DumpName(const char* prefix, const std::string& ids) const {
  return save_path_ + prefix + ids + ".pcm";
}

void AecItf::CloseRawDumps() {
  if (ref_dump_.IsOpen()) ref_dump_.Close();
  if (mic_dump_.IsOpen()) mic_dump_.Close();
}

int AecItf::Init(const AecSettings& settings, bool enable_aec, const AecCallbacks* callbacks,
                 const std::string& ids) {
  // The former canceller goes before anything else changes, so its thread has stopped calling the
  // old callbacks when the new ones are stored.
  canceller_.reset();
  enable_aec_ = enable_aec;
  into_aec_ = enable_aec;
  // Without a save path there is no directory for the dumps (not one at /).
  save_debug_ = settings.save_debug && !settings.save_path.empty();
  // Identifiers come from the service: only file-name characters reach a path.
  ids_ = AecCancellerImpl::SanitizeIds(ids);
  save_path_ = settings.save_path;
  callbacks_ = callbacks;

  AecSettings with_ids = settings;
  // The identifier goes in as given; the canceller's Init sanitizes it for its own file names.
  with_ids.ids = ids;
  std::string model_path;
  fe_config fe;
  // These two records serve the log alone. The canceller's Init builds its own, so the local
  // model_path may end with this function.
  AecCancellerImpl::BuildFeConfig(with_ids, &model_path, &fe);
  RZ_LOGI(kTag, "SDK VERSION INFO:%s", fe_get_version(fe.alg_type));
  RZ_LOGI(kTag,
          "\nfe_config:\n  aes_model_file=%s\n  nnmask_model_file=%s\n  vad_model_file=%s\n  "
          "sampling_rate=%d, mic_num=%d ref_num=%d out_num=%d bytes_per_sample=%d\n  alg_type=%d "
          "\n  alg_TDE_fixed=%d alg_TDE_auto=%d. alg_TDE_enable=%d alg_AEC_enable=%d\n  "
          "alg_ANS_enable=%d alg_AGC_enable=%d, alg_VAD_delay=%d\n  alg_AES_alignEn=%d "
          "alg_AES_beta_vad=%f, alg_AES_beta_asr=%f\n asr_src=%s enable_aec=%s",
          fe.aes_model_file, OrNull(fe.nnmask_model_file), OrNull(fe.vad_model_file),
          fe.sampling_rate, fe.mic_num, fe.ref_num, fe.out_num, fe.bytes_per_sample, fe.alg_type,
          fe.alg_TDE_fixed, fe.alg_TDE_auto, fe.alg_TDE_enable, fe.alg_AEC_enable,
          fe.alg_ANS_enable, fe.alg_AGC_enable, fe.alg_VAD_delay, fe.alg_AES_alignEn,
          static_cast<double>(fe.alg_AES_beta_vad), static_cast<double>(fe.alg_AES_beta_asr),
          fe.asr_src, BoolText(enable_aec));
  al_config al;
  AecCancellerImpl::BuildAlConfig(with_ids, enable_aec, &al);
  RZ_LOGI(kTag,
          "\nal_config:\n  hardware_mic_delay_ms=%d input_buffer_size=%d output_buffer_num=%d\n  "
          "mic_sample_rate=%d ref_sample_rate=%d callback_frame_ms=%d tolerate_delay_ms=%d "
          "enable_aec=%s",
          al.hardware_mic_delay_ms, al.input_buffer_size, al.output_buffer_num, al.mic_sample_rate,
          al.ref_sample_rate, al.callback_frame_ms, al.tolerate_delay_ms, BoolText(al.enable_aec));

  // With cancellation off no canceller is made and UpdateAudio delivers the raw audio. An error
  // returns at once, before any dump is opened.
  if (enable_aec_) {
    canceller_ = AecCanceller::Create();
    const int code =
        canceller_ != nullptr ? canceller_->Init(with_ids, callbacks) : kNoEchoCanceller;
    if (code != 0) {
      RZ_LOGE(kTag, "create aec engine failed:%d.", code);
      return code;
    }
  }
  CloseRawDumps();
  if (save_debug_) {
    const std::string ref = DumpName(kRefDump, ids_), mic = DumpName(kMicDump, ids_);
    // Append mode extends an earlier recording of the same name instead of emptying it. A dump
    // that cannot be opened costs a warning but not the start: RecordInput skips a closed file.
    if (ref_dump_.Open(ref, "ab") != 0) {
      RZ_LOGW(kTag, "open %s for recording reference data failed in aec.", ref.c_str());
    }
    if (mic_dump_.Open(mic, "ab") != 0) {
      RZ_LOGW(kTag, "open %s for recording mic data failed in aec.", mic.c_str());
    }
  }
  return 0;
}

int AecItf::UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                        int mic_length, int ref_length) {
  RecordInput(mic, ref, mic_ts, ref_ts, mic_length, ref_length);
  // With cancellation off, a call that brings reference audio alone (mic_length 0) fails this test
  // and the next one: it is recorded and answered with 0.
  if (PassesThrough(mic_length)) {
    if (callbacks_ != nullptr) DeliverRaw(*callbacks_, mic, mic_length);
    return 0;
  }
  if (into_aec_ && canceller_ != nullptr) {
    return canceller_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_length, ref_length);
  }
  return 0;
}

void AecItf::RecordInput(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                         int mic_length, int ref_length) {
  RZ_LOGV(kTag,
          "Update audio to AEC, mic(%p) %dbytes, ref(%p) %dbytes, mic_ts:%lld, ref_ts:%lld, "
          "into_aec:%s",
          static_cast<const void*>(mic), mic_length, static_cast<const void*>(ref), ref_length,
          static_cast<long long>(mic_ts), static_cast<long long>(ref_ts), BoolText(into_aec_));
  // Each stream is written on its own condition, so one may be missing. The time stamps go to the
  // trace line and not into the files.
  if (ref_length > 0 && ref != nullptr && ref_dump_.IsOpen()) {
    ref_dump_.Write(ref, static_cast<size_t>(ref_length));
  }
  if (mic_length > 0 && mic != nullptr && mic_dump_.IsOpen()) {
    mic_dump_.Write(mic, static_cast<size_t>(mic_length));
  }
}

// The same bytes go to each output that is set. The stereo output gets the plain microphone signal
// here, not an interleaved pair.
void AecItf::DeliverRaw(const AecCallbacks& callbacks, const uint8_t* mic, int mic_length) {
  if (callbacks.asr != nullptr) callbacks.asr(mic, mic_length, callbacks.user);
  if (callbacks.vad != nullptr) callbacks.vad(mic, mic_length, callbacks.user);
  if (callbacks.stereo != nullptr) callbacks.stereo(mic, mic_length, callbacks.user);
}

void AecItf::PlayerStarting() {
  RZ_LOGD(kTag, "aec get message of player starting!");
  if (canceller_ != nullptr) canceller_->PlayerStart();
}

void AecItf::PlayerEnding() {
  RZ_LOGD(kTag, "aec get message of player ending!");
  if (canceller_ != nullptr) canceller_->PlayerEnd();
}

void AecItf::Reset(bool flag) {
  // The flag is just logged; the routing goes back to the configured value whatever the flag says.
  into_aec_ = enable_aec_;
  RZ_LOGD(kTag, "aec reset, into_aec:%s/%s!", BoolText(flag), BoolText(into_aec_));
  if (canceller_ != nullptr) canceller_->Reset();
}

void AecItf::Pause() {
  if (canceller_ != nullptr) canceller_->Pause();
}

void AecItf::Resume() {
  if (canceller_ != nullptr) canceller_->Resume();
}

int AecItf::AlignApplyScale(int scale) {
  if (!enable_aec_ || canceller_ == nullptr) return 0;
  // A scale below 1 counts as unset: 0 becomes 1000, while 1 is passed on as 1.
  return canceller_->AlignApplyScale(scale < 1 ? 1000 : scale);
}

namespace {
// Opening for reading serves as the test that a dump exists, so a missing one is passed over
// without a rename.
bool AecDumpReadable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}
}  // namespace

void AecItf::UpdateIds(const std::string& ids) {
  const std::string clean = AecCancellerImpl::SanitizeIds(ids);
  if (clean.empty() || !save_debug_) return;
  RZ_LOGD(kTag, "Update session_id/dialog_id/task_id %s", clean.c_str());
  if (ids_.empty()) {
    // Closed before the rename so that buffered audio reaches the old file, and because some
    // platforms refuse to rename an open one. With save path "/d" and identifier "t1",
    // "/d/ref_in_aec_.pcm" becomes "/d/ref_in_aec_t1.pcm" and recording goes on at its end. A dump
    // whose rename fails stays closed; the other is handled independently.
    CloseRawDumps();
    for (auto dump : {std::make_pair(&ref_dump_, kRefDump), std::make_pair(&mic_dump_, kMicDump)}) {
      const std::string from = DumpName(dump.second, ids_), to = DumpName(dump.second, clean);
      if (AecDumpReadable(from) && std::rename(from.c_str(), to.c_str()) == 0) {
        dump.first->Open(to, "ab");
      }
    }
  }
  if (canceller_ != nullptr) canceller_->UpdateIds(clean);
  // Set last, because the old names above are built from the previous value.
  ids_ = clean;
}

}  // namespace redezur
