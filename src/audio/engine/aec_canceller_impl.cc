/*
 * Runs the front end's echo cancellation for one host and records its audio when debugging is on.
 * Init builds an AecAligner from the settings and passes it this object as user data; UpdateAudio
 * writes the raw input to the open dumps and forwards it. Finished frames return through the three
 * static callbacks, which fetch the frame by index and hand it to the host's matching function.
 * Before Init the forwarding methods do nothing, or return 0. Identifiers serve to name the dump
 * files, which UpdateIds can rename while recording.
 */
#include "audio/engine/aec_canceller_impl.h"

#include <cstdio>

#include "aec/api/fe_api.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "AecItf";
constexpr const char* kRefDump = "/ref_in_aec_";
constexpr const char* kMicDump = "/mic_in_aec_";
constexpr const char* kAecInDump = "/aec_in_";
constexpr const char* kAecOutDump = "/aec_out_";
constexpr int kDefaultMicRate = 16000;
constexpr int kDefaultRefRate = 48000;
constexpr int kOutputRingSlots = 16;
constexpr int kTdeAutoOtherScenes = 400;

const char* YesNo(bool b) { return b ? "true" : "false"; }
const char* OrNull(const char* s) { return s != nullptr ? s : "(null)"; }

bool Readable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Moves a dump to its new name and reopens it for appending.
bool MoveDump(FileUtils* dump, const std::string& from, const std::string& to) {
  // A missing source or a failed rename returns before Open, so a dump closed by the caller stays
  // closed and UpdateAudio skips it.
  if (!Readable(from) || std::rename(from.c_str(), to.c_str()) != 0) return false;
  return dump->Open(to, "ab") == 0;
}

// Passes the frame's own buffer, not a copy; a route the host left null is skipped.
void Deliver(AecCallbacks::Output out, const AecFrame& f, void* user) {
  if (out != nullptr) out(f.data.get(), static_cast<int>(f.length), user);
}

}  // namespace

// The worker calls back into this object: it is stopped before the aligner
// pointer changes.
void AecCancellerImpl::StopAligner() {
  if (aligner_ != nullptr) aligner_->engine().Release();
  aligner_.reset();
}

// The aligner goes first because its callbacks read aligner_ and callbacks_.
AecCancellerImpl::~AecCancellerImpl() {
  StopAligner();
  callbacks_ = nullptr;
  CloseRawDumps();
}

// Other characters are dropped, not replaced, so "s1/../d2" becomes "s1d2"; the result can be
// empty and stops at kMaxIdsLength characters.
std::string AecCancellerImpl::SanitizeIds(const std::string& ids) {
  std::string out;
  for (char c : ids) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (keep) out.push_back(c);
    if (out.size() == kMaxIdsLength) break;
  }
  return out;
}

std::string AecCancellerImpl::DumpName(const char* prefix, const std::string& ids) const {
  return save_path_ + prefix + ids + ".pcm";
}

void AecCancellerImpl::CloseRawDumps() {
  if (ref_dump_.IsOpen()) ref_dump_.Close();
  if (mic_dump_.IsOpen()) mic_dump_.Close();
}

// A dump that cannot be opened costs a warning only: Init still succeeds, and UpdateAudio checks
// each dump for itself.
void AecCancellerImpl::OpenRawDumps() {
  const std::string ref = DumpName(kRefDump, ids_), mic = DumpName(kMicDump, ids_);
  if (ref_dump_.Open(ref, "ab") != 0) {
    RZ_LOGW(kTag, "open %s for recording reference data failed in aec.", ref.c_str());
  }
  if (mic_dump_.Open(mic, "ab") != 0) {
    RZ_LOGW(kTag, "open %s for recording mic data failed in aec.", mic.c_str());
  }
}

int AecCancellerImpl::Init(const AecSettings& settings, const AecCallbacks* callbacks) {
  StopAligner();
  aligner_.reset(new AecAligner());
  // Recording needs both the flag and a directory; later code tests save_debug_ alone.
  save_debug_ = settings.save_debug && !settings.save_path.empty();
  // Identifiers come from the service: only file-name characters reach a path.
  ids_ = SanitizeIds(settings.ids);
  save_path_ = settings.save_path;
  // Stored as a pointer, so the caller's struct must outlive the aligner, and set before
  // aligner_->Init because frames may arrive once that runs.
  callbacks_ = callbacks;

  fe_config fe;
  fe_config_default(&fe);
  if (settings.scene != kScene) fe.alg_TDE_auto = kTdeAutoOtherScenes;
  // fe keeps only the raw pointer from c_str(), so the path lives in a member rather than in a
  // local that would vanish at return.
  model_path_ = settings.resource_dir + "/" + kModelFile;
  fe.aes_model_file = model_path_.c_str();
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
          fe.asr_src, YesNo(true));

  al_config al{};
  al.mic_sample_rate = settings.mic_sample_rate < 1 ? kDefaultMicRate : settings.mic_sample_rate;
  al.ref_sample_rate = settings.ref_sample_rate < 1 ? kDefaultRefRate : settings.ref_sample_rate;
  al.hardware_mic_delay_ms = 0;
  // The size follows the reference rate after its default is applied: 48000 gives 6 * 24000 =
  // 144000.
  al.input_buffer_size = 6 * (al.ref_sample_rate / 2);
  al.output_buffer_num = kOutputRingSlots;
  al.tolerate_delay_ms = settings.tolerate_delay_ms;
  al.enable_aec = true;
  al.callback_frame_ms = settings.callback_frame_ms;
  RZ_LOGI(kTag,
          "\nal_config:\n  hardware_mic_delay_ms=%d input_buffer_size=%d output_buffer_num=%d\n  "
          "mic_sample_rate=%d ref_sample_rate=%d callback_frame_ms=%d tolerate_delay_ms=%d "
          "enable_aec=%s",
          al.hardware_mic_delay_ms, al.input_buffer_size, al.output_buffer_num, al.mic_sample_rate,
          al.ref_sample_rate, al.callback_frame_ms, al.tolerate_delay_ms, YesNo(al.enable_aec));

  aec_in_path_.clear();
  aec_out_path_.clear();
  if (save_debug_) {
    aec_in_path_ = DumpName(kAecInDump, ids_);
    aec_out_path_ = DumpName(kAecOutDump, ids_);
  }
  // Empty dump paths go in when recording is off; this object comes back as user in the callbacks.
  const int r = aligner_->Init(al, fe, VadFrameCallback, AsrFrameCallback, StereoFrameCallback,
                               aec_in_path_, aec_out_path_, this);
  // Raw dumps are replaced only once the aligner is up, so a failed Init returns its code without
  // opening new ones.
  if (r != 0) return r;
  CloseRawDumps();
  if (save_debug_) OpenRawDumps();
  return 0;
}

int AecCancellerImpl::UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts,
                                  int64_t ref_ts, int mic_length, int ref_length) {
  // Input is recorded before the aligner sees it, so the dump holds it even when the aligner
  // returns an error.
  if (ref_length > 0 && ref != nullptr && ref_dump_.IsOpen()) {
    ref_dump_.Write(ref, static_cast<size_t>(ref_length));
  }
  if (mic_length > 0 && mic != nullptr && mic_dump_.IsOpen()) {
    mic_dump_.Write(mic, static_cast<size_t>(mic_length));
  }
  if (aligner_ == nullptr) return 0;
  return aligner_->UpdateAudio(reinterpret_cast<const int16_t*>(mic),
                               reinterpret_cast<const int16_t*>(ref), mic_ts, ref_ts, mic_length,
                               ref_length);
}

// A static function reaches the instance only through user, so each link is checked; without host
// callbacks the frame is not even fetched.
void AecCancellerImpl::VadFrameCallback(int index, void* user) {
  auto* self = static_cast<AecCancellerImpl*>(user);
  if (self == nullptr || self->aligner_ == nullptr || self->callbacks_ == nullptr) return;
  Deliver(self->callbacks_->vad, self->aligner_->GetAecVadFrame(index), self->callbacks_->user);
}

void AecCancellerImpl::AsrFrameCallback(int index, void* user) {
  auto* self = static_cast<AecCancellerImpl*>(user);
  if (self == nullptr || self->aligner_ == nullptr || self->callbacks_ == nullptr) return;
  Deliver(self->callbacks_->asr, self->aligner_->GetAecAsrFrame(index), self->callbacks_->user);
}

void AecCancellerImpl::StereoFrameCallback(int index, void* user) {
  auto* self = static_cast<AecCancellerImpl*>(user);
  if (self == nullptr || self->aligner_ == nullptr || self->callbacks_ == nullptr) return;
  Deliver(self->callbacks_->stereo, self->aligner_->GetAecStereoFrame(index),
          self->callbacks_->user);
}

void AecCancellerImpl::PlayerStart() {
  if (aligner_ != nullptr) aligner_->ExternalPlayerStart();
}

void AecCancellerImpl::PlayerEnd() {
  if (aligner_ != nullptr) aligner_->ExternalPlayerEnd();
}

void AecCancellerImpl::Reset() {
  if (aligner_ != nullptr) aligner_->Reset();
}

void AecCancellerImpl::Pause() {
  if (aligner_ != nullptr) aligner_->Pause();
}

void AecCancellerImpl::Resume() {
  if (aligner_ != nullptr) aligner_->Resume();
}

int AecCancellerImpl::AlignApplyScale(int scale) {
  return aligner_ != nullptr ? aligner_->AlignApplyScale(scale) : 0;
}

// Files are renamed only while they still carry an empty identifier; later identifiers replace
// ids_ and leave the names alone. With recording off, ids_ is not touched.
void AecCancellerImpl::UpdateIds(const std::string& ids) {
  const std::string clean = SanitizeIds(ids);
  if (clean.empty() || !save_debug_) return;
  if (ids_.empty()) {
    // Closed first so that MoveDump renames a file that is not open, then reopens it for appending
    // and keeps what was recorded.
    CloseRawDumps();
    MoveDump(&ref_dump_, DumpName(kRefDump, ids_), DumpName(kRefDump, clean));
    MoveDump(&mic_dump_, DumpName(kMicDump, ids_), DumpName(kMicDump, clean));
    if (aligner_ != nullptr && !aec_in_path_.empty() && !aec_out_path_.empty()) {
      // The stored paths are the old names. They can stay as they are, since a non-empty ids_
      // keeps this branch from running again before the next Init.
      aligner_->ReopenDumpFiles(aec_in_path_, aec_out_path_, DumpName(kAecInDump, clean),
                                DumpName(kAecOutDump, clean));
    }
  }
  ids_ = clean;
}

}  // namespace redezur
