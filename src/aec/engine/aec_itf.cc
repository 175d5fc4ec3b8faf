/*
 * Fronts the echo canceller for its client: Init fills the engine and alignment settings and
 * starts an AecAligner, UpdateAudio feeds it microphone and reference audio, and results return
 * through the static frame callbacks. Those receive a frame index and the AecItf as user, fetch
 * the frame from the aligner and pass it to the client's AecCallbacks. With cancellation disabled
 * the microphone audio goes straight to the client instead. Debug dumps of the raw input are
 * written on the side, and UpdateIds renames them when ids arrive after Init.
 */
#include "aec/api/aec_itf.h"

#include <cstdio>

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
constexpr int kDefaultApplyScale = 1000;
constexpr int kTdeAutoOtherScenes = 400;

const char* YesNo(bool b) { return b ? "true" : "false"; }

bool Readable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Moves a dump to its new name and reopens it for appending.
bool MoveDump(FileUtils* dump, const std::string& from, const std::string& to) {
  // A dump that was never created has nothing to move. On false the dump stays closed, as the
  // caller left it, and UpdateAudio skips dumps that are not open.
  if (!Readable(from) || std::rename(from.c_str(), to.c_str()) != 0) return false;
  return dump->Open(to, "ab") == 0;
}

}  // namespace

AecItf::~AecItf() {
  // The aligner goes first because its callbacks were given this object and read callbacks_.
  aligner_.reset();
  callbacks_ = nullptr;
  CloseRawDumps();
}

std::string AecItf::SanitizeIds(const std::string& ids) {
  std::string out;
  for (char c : ids) {
    // Dropped characters leave no gap: "a/b:1" becomes "ab1". Ids made up only of other characters
    // come out empty.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (keep) out.push_back(c);
    if (out.size() == kMaxIdsLength) break;
  }
  return out;
}

std::string AecItf::DumpName(const char* prefix, const std::string& ids) const {
  // The prefix brings its own slash: "/data", "/aec_in_" and "s1" give "/data/aec_in_s1.pcm". With
  // empty ids the name ends in "_.pcm", which is the file UpdateIds later looks for.
  return save_path_ + prefix + ids + ".pcm";
}

void AecItf::CloseRawDumps() {
  if (ref_dump_.IsOpen()) ref_dump_.Close();
  if (mic_dump_.IsOpen()) mic_dump_.Close();
}

void AecItf::OpenRawDumps() {
  const std::string ref = DumpName(kRefDump, ids_), mic = DumpName(kMicDump, ids_);
  // Append mode lets a second Init with the same ids extend the file. A failed open is logged and
  // does not stop the audio path, since writes check IsOpen first.
  if (ref_dump_.Open(ref, "ab") != 0) {
    RZ_LOGW(kTag, "open %s for recording reference data failed in aec.", ref.c_str());
  }
  if (mic_dump_.Open(mic, "ab") != 0) {
    RZ_LOGW(kTag, "open %s for recording mic data failed in aec.", mic.c_str());
  }
}

int AecItf::Init(const std::string& resource_dir, bool enable_aec, int mic_rate, int ref_rate,
                 int callback_frame_ms, int tolerate_delay_ms, const AecCallbacks* callbacks,
                 bool save_debug, const std::string& ids, const std::string& save_path,
                 const std::string& scene) {
  // The previous aligner is dropped before callbacks_ and model_path_, which it may still be
  // using, are replaced.
  aligner_.reset();
  enable_aec_ = enable_aec;
  save_debug_ = save_debug;
  // Identifiers come from the service: only file-name characters reach a path.
  ids_ = SanitizeIds(ids);
  save_path_ = save_path;
  into_aec_ = enable_aec;
  if (enable_aec) aligner_.reset(new AecAligner());
  // The pointer is kept, not a copy, so the caller's struct must stay alive while frames can be
  // delivered.
  callbacks_ = callbacks;

  fe_config fe;
  fe_config_default(&fe);
  // Other scenes search 400 ms instead of the default 300. Both lie above the 200 ms limit in
  // fe_echo_filter_create, so both get the long filter.
  if (scene != kScene) fe.alg_TDE_auto = kTdeAutoOtherScenes;
  // The config carries a bare char pointer, so the path lives in a member; a local string would
  // leave aes_model_file dangling after Init.
  model_path_ = resource_dir + "/" + kModelFile;
  fe.aes_model_file = model_path_.c_str();
  RZ_LOGI(kTag, "SDK VERSION INFO:%s", fe_get_version(fe.alg_type));
  RZ_LOGI(kTag,
          "\nfe_config:\n  aes_model_file=%s\n  nnmask_model_file=%s\n  vad_model_file=%s\n  "
          "sampling_rate=%d, mic_num=%d ref_num=%d out_num=%d bytes_per_sample=%d\n  alg_type=%d "
          "\n  alg_TDE_fixed=%d alg_TDE_auto=%d. alg_TDE_enable=%d alg_AEC_enable=%d\n  "
          "alg_ANS_enable=%d alg_AGC_enable=%d, alg_VAD_delay=%d\n  alg_AES_alignEn=%d "
          "alg_AES_beta_vad=%f, alg_AES_beta_asr=%f\n asr_src=%s enable_aec=%s",
          fe.aes_model_file, fe.nnmask_model_file != nullptr ? fe.nnmask_model_file : "(null)",
          fe.vad_model_file != nullptr ? fe.vad_model_file : "(null)", fe.sampling_rate, fe.mic_num,
          fe.ref_num, fe.out_num, fe.bytes_per_sample, fe.alg_type, fe.alg_TDE_fixed,
          fe.alg_TDE_auto, fe.alg_TDE_enable, fe.alg_AEC_enable, fe.alg_ANS_enable,
          fe.alg_AGC_enable, fe.alg_VAD_delay, fe.alg_AES_alignEn,
          static_cast<double>(fe.alg_AES_beta_vad), static_cast<double>(fe.alg_AES_beta_asr),
          fe.asr_src, YesNo(enable_aec));

  al_config al{};
  al.mic_sample_rate = mic_rate < 1 ? kDefaultMicRate : mic_rate;
  al.ref_sample_rate = ref_rate < 1 ? kDefaultRefRate : ref_rate;
  al.hardware_mic_delay_ms = 0;
  // Scales with the reference rate: the default 48000 gives 6 * 24000 = 144000.
  al.input_buffer_size = 6 * (al.ref_sample_rate / 2);
  al.output_buffer_num = kOutputRingSlots;
  al.tolerate_delay_ms = tolerate_delay_ms;
  al.enable_aec = enable_aec;
  al.callback_frame_ms = callback_frame_ms;
  RZ_LOGI(kTag,
          "\nal_config:\n  hardware_mic_delay_ms=%d input_buffer_size=%d output_buffer_num=%d\n  "
          "mic_sample_rate=%d ref_sample_rate=%d callback_frame_ms=%d tolerate_delay_ms=%d "
          "enable_aec=%s",
          al.hardware_mic_delay_ms, al.input_buffer_size, al.output_buffer_num, al.mic_sample_rate,
          al.ref_sample_rate, al.callback_frame_ms, al.tolerate_delay_ms, YesNo(al.enable_aec));

  // Empty paths mean that the aligner writes no dumps. UpdateIds tests them for the same reason,
  // so names from an earlier Init must not linger.
  aec_in_path_.clear();
  aec_out_path_.clear();
  if (save_debug_ && enable_aec_) {
    aec_in_path_ = DumpName(kAecInDump, ids_);
    aec_out_path_ = DumpName(kAecOutDump, ids_);
  }
  if (enable_aec_ && aligner_ != nullptr) {
    // Passing this as user is what lets the static callbacks find their object again. A non-zero
    // result ends Init here, before new raw dumps are opened.
    const int r = aligner_->Init(al, fe, VadFrameCallback, AsrFrameCallback, StereoFrameCallback,
                                 aec_in_path_, aec_out_path_, this);
    if (r != 0) {
      RZ_LOGE(kTag, "create aec engine failed:%d.", r);
      return r;
    }
  }
  // An earlier Init may have left dumps open under other ids, so they are closed whether or not
  // new ones follow.
  CloseRawDumps();
  if (save_debug_) OpenRawDumps();
  return 0;
}

int AecItf::UpdateAudio(const int16_t* mic, const int16_t* ref, int64_t mic_ts, int64_t ref_ts,
                        int mic_bytes, int ref_bytes) {
  RZ_LOGV(kTag,
          "Update audio to AEC, mic(%p) %dbytes, ref(%p) %dbytes, mic_ts:%lld, ref_ts:%lld, "
          "into_aec:%s",
          static_cast<const void*>(mic), mic_bytes, static_cast<const void*>(ref), ref_bytes,
          static_cast<long long>(mic_ts), static_cast<long long>(ref_ts), YesNo(into_aec_));
  // The reference is dumped even when it is not fed to the aligner, so the raw files show what the
  // caller delivered.
  if (ref_bytes > 0 && ref != nullptr && ref_dump_.IsOpen()) {
    ref_dump_.Write(ref, static_cast<size_t>(ref_bytes));
  }
  if (mic_bytes > 0 && mic != nullptr) {
    if (mic_dump_.IsOpen()) mic_dump_.Write(mic, static_cast<size_t>(mic_bytes));
    // Bypass: the same untouched microphone bytes go to asr, vad and stereo in that order, on the
    // caller's thread, and the reference is not used.
    if (!into_aec_) {
      if (callbacks_ != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(mic);
        const auto len = static_cast<uint32_t>(mic_bytes);
        if (callbacks_->asr != nullptr) callbacks_->asr(bytes, len, callbacks_->user);
        if (callbacks_->vad != nullptr) callbacks_->vad(bytes, len, callbacks_->user);
        if (callbacks_->stereo != nullptr) callbacks_->stereo(bytes, len, callbacks_->user);
      }
      return 0;
    }
  }
  if (into_aec_ && aligner_ != nullptr) {
    // Null or empty inputs are passed on as they are, so one call may bring just the microphone or
    // just the reference.
    return aligner_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_bytes, ref_bytes);
  }
  return 0;
}

void AecItf::VadFrameCallback(int index, void* user) {
  auto* self = static_cast<AecItf*>(user);
  if (self == nullptr || self->aligner_ == nullptr || self->callbacks_ == nullptr) return;
  // The frame is a local that holds its bytes through a smart pointer, so a client that needs them
  // after its callback returns should copy them.
  AecFrame f = self->aligner_->GetAecVadFrame(index);
  if (self->callbacks_->vad != nullptr) {
    self->callbacks_->vad(f.data.get(), f.length, self->callbacks_->user);
  }
}

void AecItf::AsrFrameCallback(int index, void* user) {
  auto* self = static_cast<AecItf*>(user);
  if (self == nullptr || self->aligner_ == nullptr || self->callbacks_ == nullptr) return;
  // Works like VadFrameCallback, but takes the index to the asr frames; the index of one kind must
  // not be used to fetch another.
  AecFrame f = self->aligner_->GetAecAsrFrame(index);
  if (self->callbacks_->asr != nullptr) {
    self->callbacks_->asr(f.data.get(), f.length, self->callbacks_->user);
  }
}

void AecItf::StereoFrameCallback(int index, void* user) {
  auto* self = static_cast<AecItf*>(user);
  if (self == nullptr || self->aligner_ == nullptr || self->callbacks_ == nullptr) return;
  AecFrame f = self->aligner_->GetAecStereoFrame(index);
  if (self->callbacks_->stereo != nullptr) {
    self->callbacks_->stereo(f.data.get(), f.length, self->callbacks_->user);
  }
}

void AecItf::PlayerStarting() {
  RZ_LOGD(kTag, "aec get message of player starting!");
  if (aligner_ != nullptr) aligner_->ExternalPlayerStart();
}

void AecItf::PlayerEnding() {
  RZ_LOGD(kTag, "aec get message of player ending!");
  if (aligner_ != nullptr) aligner_->ExternalPlayerEnd();
}

void AecItf::Reset(bool flag) {
  // Routing goes back to what Init asked for, whatever flag holds; flag is just logged.
  into_aec_ = enable_aec_;
  RZ_LOGD(kTag, "aec reset, into_aec:%s/%s!", YesNo(flag), YesNo(into_aec_));
  if (aligner_ != nullptr) aligner_->Reset();
}

void AecItf::Pause() {
  if (aligner_ != nullptr) aligner_->Pause();
}

void AecItf::Resume() {
  if (aligner_ != nullptr) aligner_->Resume();
}

int AecItf::AlignApplyScale(int scale) {
  // Without a running canceller there is nothing to scale, and 0 is returned as if it had
  // succeeded. A scale below 1 is replaced by 1000.
  if (!enable_aec_ || aligner_ == nullptr) return 0;
  return aligner_->AlignApplyScale(scale < 1 ? kDefaultApplyScale : scale);
}

void AecItf::UpdateIds(const std::string& ids) {
  const std::string clean = SanitizeIds(ids);
  // Ids that are empty after cleaning, or that arrive with debug saving off, are ignored and leave
  // ids_ unchanged.
  if (clean.empty() || !save_debug_) return;
  RZ_LOGD(kTag, "Update session_id/dialog_id/task_id %s", clean.c_str());
  // Files are renamed just for the step from no ids to some. Later ids are recorded in ids_, while
  // the dumps go on under the name they have.
  if (ids_.empty()) {
    // Closing first flushes buffered audio and lets the rename work on platforms that refuse to
    // rename an open file.
    CloseRawDumps();
    MoveDump(&ref_dump_, DumpName(kRefDump, ids_), DumpName(kRefDump, clean));
    MoveDump(&mic_dump_, DumpName(kMicDump, ids_), DumpName(kMicDump, clean));
    if (enable_aec_ && aligner_ != nullptr && !aec_in_path_.empty() && !aec_out_path_.empty()) {
      // The aligner owns these two dumps, so it gets both old and new names and does the move
      // itself.
      aligner_->ReopenDumpFiles(aec_in_path_, aec_out_path_, DumpName(kAecInDump, clean),
                                DumpName(kAecOutDump, clean));
    }
  }
  ids_ = clean;
}

}  // namespace redezur
