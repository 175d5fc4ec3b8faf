/*
 * Runs the echo canceller through an AecAligner and turns its finished frames into calls on three
 * outputs. Init builds both configuration records, checks the model file and gives the aligner
 * three static callbacks with this object as their user pointer. The aligner then reports a frame
 * by index, the callback fetches it and Deliver hands its bytes on. Those callbacks read aligner_
 * and callbacks_, so the aligner is stopped before either changes. Control calls go straight to
 * the aligner and do nothing while there is none.
 */
#include "engine/audio/aec_canceller_impl.h"

#include "aec/api/aec_codes.h"
#include "aec/api/fe_api.h"
#include "engine/audio/audio_engine_codes.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "AecCanceller";
constexpr const char* kAecInDump = "/aec_in_";
constexpr const char* kAecOutDump = "/aec_out_";
constexpr int kDefaultMicRate = 16000;
constexpr int kDefaultRefRate = 48000;
constexpr int kOutputRingSlots = 16;
constexpr int kTdeAutoOtherScenes = 400;

// The output borrows the frame's bytes for the length of the call. A route whose output is null
// drops its frames.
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

AecCancellerImpl::~AecCancellerImpl() {
  StopAligner();
  callbacks_ = nullptr;
}

// Unwanted characters are dropped, not replaced, so "../t 1" becomes "t1" and different
// identifiers can end up equal. The result may be empty, and it stops growing at kMaxIdsLength
// characters.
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

void AecCancellerImpl::BuildFeConfig(const AecSettings& settings, std::string* model_path,
                                     fe_config* fe) {
  fe_config_default(fe);
  // The comparison is exact: an empty or differently written scene gets the 400 as well.
  if (settings.scene != kScene) fe->alg_TDE_auto = kTdeAutoOtherScenes;
  *model_path = settings.resource_dir + "/" + kModelFile;
  fe->aes_model_file = model_path->c_str();
}

void AecCancellerImpl::BuildAlConfig(const AecSettings& settings, bool enable_aec, al_config* al) {
  *al = al_config{};
  al->mic_sample_rate = settings.mic_sample_rate < 1 ? kDefaultMicRate : settings.mic_sample_rate;
  al->ref_sample_rate = settings.ref_sample_rate < 1 ? kDefaultRefRate : settings.ref_sample_rate;
  al->hardware_mic_delay_ms = 0;
  // Worked out from the rate after its fallback, so the two rates must be set first: 48000 gives 6
  // * 24000 = 144000.
  al->input_buffer_size = 6 * (al->ref_sample_rate / 2);
  al->output_buffer_num = kOutputRingSlots;
  al->tolerate_delay_ms = settings.tolerate_delay_ms;
  al->enable_aec = enable_aec;
  al->callback_frame_ms = settings.callback_frame_ms;
}

int AecCancellerImpl::Init(const AecSettings& settings, const AecCallbacks* callbacks) {
  StopAligner();
  aligner_.reset(new AecAligner());
  save_debug_ = settings.save_debug && !settings.save_path.empty();
  // Identifiers come from the service: only file-name characters reach a path.
  ids_ = SanitizeIds(settings.ids);
  save_path_ = settings.save_path;
  callbacks_ = callbacks;

  fe_config fe;
  // The path goes into a member, not a local, because fe points into its characters; the pointer
  // then holds until the next Init rebuilds the string.
  BuildFeConfig(settings, &model_path_, &fe);
  // Told apart here, at configuration, rather than as the front end's bare
  // failure: the host learns which file to provide.
  if (!PathIsReadable(model_path_.c_str())) {
    RZ_LOGE(kTag, "echo canceller model %s is missing or unreadable", model_path_.c_str());
    return kAecModelMissing;
  }
  al_config al;
  BuildAlConfig(settings, true, &al);
  // Cleared for a repeated Init: with dumps now off, paths left from the earlier run would let
  // UpdateIds take them for current ones.
  aec_in_path_.clear();
  aec_out_path_.clear();
  if (save_debug_) {
    aec_in_path_ = DumpName(kAecInDump, ids_);
    aec_out_path_ = DumpName(kAecOutDump, ids_);
  }
  const int code = aligner_->Init(al, fe, VadFrameCallback, AsrFrameCallback, StereoFrameCallback,
                                  aec_in_path_, aec_out_path_, this);
  if (code == kAecFeInitFailed) {
    // The front end's only file is the model: a network it cannot load, or
    // no ":vad,asr" exponent tail after it.
    RZ_LOGE(kTag, "echo canceller model %s is not a usable mask model with its exponent tail",
            model_path_.c_str());
    return kAecModelUnusable;
  }
  // Codes other than kAecFeInitFailed reach the caller unchanged.
  return code;
}

// The bytes are viewed as 16-bit samples, but the lengths are passed on as they came, in the
// caller's unit. Without an aligner the audio is dropped and the result is 0, as on success.
int AecCancellerImpl::UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts,
                                  int64_t ref_ts, int mic_length, int ref_length) {
  if (aligner_ == nullptr) return 0;
  return aligner_->UpdateAudio(reinterpret_cast<const int16_t*>(mic),
                               reinterpret_cast<const int16_t*>(ref), mic_ts, ref_ts, mic_length,
                               ref_length);
}

// The user pointer is the object Init registered. A frame that arrives while the aligner or the
// callbacks are missing is dropped; the other two callbacks keep the same rule.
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

void AecCancellerImpl::UpdateIds(const std::string& ids) {
  const std::string clean = SanitizeIds(ids);
  if (clean.empty() || !save_debug_) return;
  // Just the first identifier renames: with save path "/d" and "t1", "/d/aec_in_.pcm" becomes
  // "/d/aec_in_t1.pcm". Later identifiers change ids_ and leave the files alone, so one recording
  // stays in one pair of files.
  if (ids_.empty() && aligner_ != nullptr && !aec_in_path_.empty() && !aec_out_path_.empty()) {
    aligner_->ReopenDumpFiles(aec_in_path_, aec_out_path_, DumpName(kAecInDump, clean),
                              DumpName(kAecOutDump, clean));
  }
  ids_ = clean;
}

}  // namespace redezur
