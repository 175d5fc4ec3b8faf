// The detection state machine and the direct feeding interface.
#include <algorithm>
#include <cstdio>

#include "aec/nn/nn_net.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vad_codes.h"
#include "runtime/log/log_macros.h"

namespace deradudo {

// What is cleared depends on the last feeding call: kept audio, the handed-out frame count and the
// pieces go only in buffered mode.
void NNVad::Reset() {
  front_end_->Reset();
  if (buffered_) {
    audio_.clear();
    frames_out_ = 0;
    snr_audio_.clear();
    pieces_.clear();
  }
  if (net_ != nullptr) redezur::aec::nn_net_reset(net_);
  ClearDetection();
  // MultiThreshold may have moved both values, so the configured ones come back here. With the
  // defaults the limit is 800 - 150 = 650 ms.
  end_silence_limit_ = opts_.max_end_silence_time - opts_.speech_to_sil_time_thres;
  threshold_offset_ = opts_.speech_noise_thres;
}

// In mode 1 Step leaves the ended state within the same frame, so input is dropped only for a
// finished mode 0 detection.
bool NNVad::DropsInput() const { return state_code_ == kVadEnded && opts_.detect_mode == 0; }

// False means empty or null input alone; an unsupported rate and dropped audio both return true.
// Clearing buffered_ makes the events reach callbacks without handing out pieces.
bool NNVad::SetData(const int16_t* samples, int32_t bytes) {
  buffered_ = false;
  if (bytes < 1 || samples == nullptr) {
    DERADUDO_LOG_FROM("Error", "SetData")
        << Prefix() << "error:input pcm data size  %d less than 0\n"
        << bytes;
    return false;
  }
  if (front_end_->SampleRate() != opts_.sample_frequency) {
    DERADUDO_LOG_FROM("Error", "SetData")
        << Prefix() << "mismatch feature extraction and VAD sample rate setting: vad = "
        << opts_.sample_frequency << "FE of VAD is" << front_end_->SampleRate();
  }
  int32_t quantization = 0;
  if (opts_.sample_frequency == 16000) {
    quantization = 2;
  } else if (opts_.sample_frequency == 8000) {
    quantization = 1;
  } else {
    DERADUDO_LOG_FROM("Error", "SetData") << Prefix() << "un_supported data\n";
    return true;
  }
  if (DropsInput()) return true;
  front_end_->PushAudio(samples, bytes, quantization);
  return true;
}

int32_t NNVad::Detect(bool final) {
  buffered_ = false;
  ScorePass(final);
  return 0;
}

void NNVad::OnVoiceStart(int32_t frame, bool is_fake) {
  if (opts_.voice_start_detect_flag) {
    if (callbacks_take_fake_ && start_fake_cb_ != nullptr) {
      start_fake_cb_(start_user_, frame, is_fake);
    } else if (start_cb_ != nullptr) {
      start_cb_(start_user_, frame);
    }
  }
  // -1 marks an unset start. A second start without a reset keeps the first frame.
  if (start_frame_ == -1) {
    start_frame_ = frame;
  } else {
    DERADUDO_LOG_FROM("Warning", "OnVoiceStart") << Prefix() << "not reset vad properly";
  }
  // This relies on Step calling here before it moves to kVadInSpeech; in the other order the piece
  // would never be opened with its start mark.
  if (!is_fake && buffered_ && state_code_ == kVadWaitingForSpeech) {
    HandOut(frame, 1, true, false, false);
  }
}

// Voice frames must arrive one by one. A last_voice_frame_ of 0 also stands for none yet, so no
// gap is checked then; a gap is logged and the frame still goes out.
void NNVad::OnVoiceDetected(int32_t frame) {
  if (last_voice_frame_ != 0 && frame != last_voice_frame_ + 1) {
    DERADUDO_LOG_FROM("Warning", "OnVoiceDetected")
        << Prefix() << "something wrong with the voice emission";
  }
  last_voice_frame_ = frame;
  if (detected_cb_ != nullptr) detected_cb_(detected_user_, frame);
  if (buffered_) HandOut(frame, 1, false, false, false);
}

void NNVad::OnVoiceEnd(int32_t frame, bool is_fake, bool final) {
  // Frames held back during silence are sent as voice first: with last voice frame 50 and end 53,
  // frames 51 and 52 go out here and 53 goes out as the end.
  for (int32_t f = last_voice_frame_ + 1; f < frame; ++f) OnVoiceDetected(f);
  if (opts_.voice_end_detect_flag) {
    if (callbacks_take_fake_ && end_fake_cb_ != nullptr) {
      end_fake_cb_(end_user_, frame, is_fake);
    } else if (end_cb_ != nullptr) {
      end_cb_(end_user_, frame);
    }
  }
  if (end_frame_ == -1) {
    end_frame_ = frame;
  } else {
    DERADUDO_LOG_FROM("Warning", "OnVoiceEnd") << Prefix() << "not reset vad properly";
  }
  if (!is_fake && buffered_) {
    run_frames_ = 0;
    HandOut(frame, 1, false, true, final);
  }
  // Fake ends count too. Step reads this so that a final silent frame makes a fake segment only
  // when nothing has ended before.
  ++ended_segments_;
}

// While waiting, the audio before this frame is discarded and the frame itself is kept, so a later
// start can still reach back to it.
void NNVad::OnSilenceFrame(int32_t frame) {
  last_silence_frame_ = frame;
  if (buffered_ && state_code_ == kVadWaitingForSpeech) DropToFrame(frame);
  if (silence_cb_ != nullptr) silence_cb_(silence_user_, frame);
}

// The too-long test of speech in progress, else speech goes on (ending it on
// the final frame).
void NNVad::ContinueOrEnd(int32_t t, bool too_long, bool final, bool cut) {
  // The length limit wins over the final frame, so that end passes final as false and HandOut does
  // not take all the remaining audio.
  if (too_long) {
    if (cut) cut_ = true;
    OnVoiceEnd(t, false, false);
    state_code_ = kVadEnded;
  } else if (final) {
    OnVoiceEnd(t, false, true);
    state_code_ = kVadEnded;
  } else {
    OnVoiceDetected(t);
  }
}

// Takes one frame's decision, 1 for speech, and must see frames in order. The window smooths
// decisions into a change code, which moves the state from waiting to in speech to ended.
void NNVad::Step(int32_t t, int32_t d, bool final) {
  const int32_t r = window_.Update(d);
  const int32_t b = frame_ms_;
  if (opts_.vad_debug) {
    RZ_LOGD("NNVad",
            "%s : frame:%d stata:%d statechange:%d continous_silence_frame_count_:%d "
            "max_end_sil_frame_cnt_thresh_:%d max_start_silence_time:%d max_single_segment_time:%d",
            id_.c_str(), t, d, r, silence_run_, end_silence_limit_, opts_.max_start_silence_time,
            opts_.max_single_segment_time);
  }
  // Both ends count: with 10 ms frames, a start at 0 and the default 60000 ms, frame 5999 still
  // fits and frame 6000 is too long.
  const bool too_long = static_cast<int64_t>(opts_.max_single_segment_time) <
                        static_cast<int64_t>(b) * (static_cast<int64_t>(t) - start_frame_ + 1);
  // A start is placed this many frames back, and silence is reported equally late, so no frame
  // already reported as silence is later claimed as speech.
  const int32_t lookback = window_.size() + LookbackFrames();
  if (state_code_ != kVadEnded) {
    switch (r) {
      case kVadSpeechContinues:
        silence_run_ = 0;
        if (state_code_ == kVadInSpeech) ContinueOrEnd(t, too_long, final, true);
        break;
      case kVadSpeechEnded:
        silence_run_ = 0;
        if (state_code_ == kVadInSpeech) ContinueOrEnd(t, too_long, final, false);
        break;
      case kVadSilenceContinues:
        ++silence_run_;
        if (state_code_ == kVadInSpeech) {
          if (static_cast<int64_t>(b) * silence_run_ >= end_silence_limit_) {
            // The end is moved back by h frames. With 10 ms frames, a limit of 650 and 120 ms of
            // lookahead, h is 65 - 12 - 1 = 52; on_screen ends at t itself.
            int32_t h = b > 0 ? end_silence_limit_ / b : 0;
            if (opts_.do_time_extend != 0) {
              h = std::max(h - (b > 0 ? opts_.lookahead_time_end_point / b : 0) - 1, 0);
            }
            if (opts_.on_screen) h = 0;
            OnVoiceEnd(t - h, false, false);
            state_code_ = kVadEnded;
          } else if (too_long) {
            OnVoiceEnd(t, false, false);
            state_code_ = kVadEnded;
          } else if (opts_.do_time_extend != 0 && !final) {
            // A short pause is passed on as voice at once. Without time extension it is held, and
            // sent when speech resumes or the segment ends.
            OnVoiceDetected(t);
          } else if (final) {
            OnVoiceEnd(t, false, true);
            state_code_ = kVadEnded;
          }
        } else if (state_code_ == kVadWaitingForSpeech) {
          const bool timed_out =
              opts_.detect_mode == 0 && static_cast<int64_t>(opts_.max_start_silence_time) <
                                            static_cast<int64_t>(b) * silence_run_;
          if (timed_out || (final && ended_segments_ == 0)) {
            // The pending silence is reported while the state is still waiting; then a fake start
            // and end at frame 0 tell the caller that no speech came.
            for (int32_t f = last_silence_frame_ + 1; f < t; ++f) OnSilenceFrame(f);
            OnVoiceStart(0, true);
            OnVoiceEnd(0, true, false);
            state_code_ = kVadEnded;
          } else if (t >= lookback) {
            OnSilenceFrame(t - lookback);
          }
        }
        break;
      case kVadSpeechStarted:
        silence_run_ = 0;
        if (state_code_ == kVadInSpeech) {
          for (int32_t f = last_voice_frame_ + 1; f < t; ++f) OnVoiceDetected(f);
          ContinueOrEnd(t, too_long, final, false);
        } else if (state_code_ == kVadWaitingForSpeech) {
          // In buffered mode the start cannot precede frames_out_, because the audio of earlier
          // frames has already left the buffer.
          const int32_t s = std::max(t - lookback, buffered_ ? frames_out_ : 0);
          OnVoiceStart(s, false);
          state_code_ = kVadInSpeech;
          for (int32_t f = s + 1; f <= t; ++f) OnVoiceDetected(f);
        }
        break;
      default: break;
    }
  }
  // Multi-utterance mode re-arms at once for the next frame. The count of ended segments is kept.
  if (state_code_ == kVadEnded && opts_.detect_mode == 1) {
    start_frame_ = -1;
    end_frame_ = -1;
    last_voice_frame_ = 0;
    last_silence_frame_ = -1;
    silence_run_ = 0;
    state_code_ = kVadWaitingForSpeech;
    window_.Clear();
    run_frames_ = 0;
  }
}

}  // namespace deradudo
