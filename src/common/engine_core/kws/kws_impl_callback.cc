// The listener side of the service: the "kws_callback" thread with its
// callback status machine, the "kws_encode" thread and the keyword-data
// delivery.
#include <chrono>
#include <cstring>
#include <exception>

#include "common/engine_core/kws/kws_impl.h"
#include "platform/thread_name.h"
#include "runtime/log/log_macros.h"
#include "runtime/log/log_stamp.h"
#include "runtime/util/time_utils.h"

namespace voredurera {

namespace {

constexpr const char* kTag = "KwsImpl";
constexpr const char* kCallbackTag = "KwsImpl, Callback";
constexpr const char* kEncodeTag = "KwsImpl, Encode";
// Upper bounds on a wait, in microseconds: 10 ms for the callback thread and 3 ms for the encoder
// and flush polls. A stop flag or, where asked for, a poke ends a SleepUnless wait sooner.
constexpr int kCallbackIdleUs = 10000;
constexpr int kEncodeIdleUs = 3000;
constexpr int kFlushPollUs = 3000;
// Encoder outputs collected before they go to the listener.
constexpr int32_t kEncodedOutputsPerDelivery = 5;

// True for the two types that need an encoder and the "kws_encode" thread. Feature and PCM
// deliveries bypass both and read their buffers directly.
bool IsEncodedType(int type) { return type == kDataEncoderOggOpus || type == kDataEncoderOpu; }

// Builds the listener's view of a record. Each memcpy copies the whole destination array, so the
// record's text arrays must be at least as large as those in KwsKeywordInfo.
KwsKeywordInfo ToInfo(const KwsRecord& record) {
  KwsKeywordInfo info;
  memset(&info, 0, sizeof(info));
  info.confidence = record.confidence;
  info.keyword_type = record.type;
  info.credibility = record.credibility;
  memcpy(info.keyword, record.keyword_text, sizeof(info.keyword));
  memcpy(info.tag, record.tag_text, sizeof(info.tag));
  return info;
}

}  // namespace

// With no cv and pokes given, the wait uses wake_ and pokes_. The poke count is compared with the
// caller's earlier snapshot, so a poke that lands between the snapshot and this call makes the
// predicate true at once. The result tells only about the stop flag: a poke and a timeout both
// return false, and the caller must look at the state again.
bool KwsImpl::SleepUnless(const std::atomic<bool>& stop, int us, const uint64_t* seen_pokes,
                          std::condition_variable* cv, const uint64_t* pokes) {
  if (cv == nullptr) cv = &wake_;
  if (pokes == nullptr) pokes = &pokes_;
  std::unique_lock<std::mutex> lock(wake_mutex_);
  cv->wait_for(lock, std::chrono::microseconds(us),
               [&] { return stop.load() || (seen_pokes != nullptr && *pokes != *seen_pokes); });
  return stop.load();
}

void KwsImpl::Poke() {
  {
    // The count changes under wake_mutex_, the lock under which sleepers test it, so a poke cannot
    // slip in between their test and their wait. Sleepers that passed no snapshot ignore it and go
    // on waiting.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    ++pokes_;
  }
  wake_.notify_all();
}

// Prepares the encoder, empties the buffers and starts the callback thread, then the encode thread
// when an encoder exists for an encoded type. The encoder must be set up before either thread
// runs, because both read encoder_ without a lock.
void KwsImpl::StartCallbackThreads() {
  RZ_LOGI(kTag, "%s kws callback data encode type: %d", name_.c_str(), run_.encoder_type);
  cfg_.PutRunRecord("encode_type", run_.encoder_type_str);
  if (encoder_ == nullptr && IsEncodedType(run_.encoder_type)) {
    encoder_ = DataEncoder::Create(run_.encoder_type);
    if (encoder_ != nullptr) {
      encoder_->SetSampleRate(run_.SampleRate());
      encoder_->SetBitrate(run_.encoder_bitrate);
      encoder_->SetComplexity(run_.encoder_complexity);
    }
  }
  buffers_.Reset();
  // A thread left from an earlier run has to be joined first: assigning to a std::thread that is
  // still joinable terminates the process.
  if (callback_thread_.joinable()) {
    RZ_LOGE(kTag, "%s callback thread[%llu] is alive!!!", name_.c_str(),
            static_cast<unsigned long long>(callback_tid_.load()));
    callback_stop_ = true;
    wake_.notify_all();
    callback_thread_.join();
    RZ_LOGI(kTag, "%s join callback thread[%llu] [done]", name_.c_str(),
            static_cast<unsigned long long>(callback_tid_.load()));
  }
  callback_stop_ = false;
  RZ_LOGI(kTag, "%s create callback thread [begin]", name_.c_str());
  try {
    // Raised before the thread exists because the thread clears it on exit. Set afterwards, it
    // could overwrite the false of a thread that has already finished, for example one that found
    // no listener.
    callback_running_ = true;
    callback_thread_ = std::thread(&KwsImpl::CallbackThreadMain, this);
    RZ_LOGI(kTag, "%s create callback thread [done]", name_.c_str());
  } catch (const std::exception&) {
    callback_running_ = false;
    RZ_LOGE(kTag, "%s create callback thread [failed]", name_.c_str());
    return;
  }
  if (encoder_ == nullptr || !IsEncodedType(run_.encoder_type)) return;
  if (encode_thread_.joinable()) {
    RZ_LOGE(kTag, "%s encode thread[%llu] is alive!!!", name_.c_str(),
            static_cast<unsigned long long>(encode_tid_.load()));
    encode_stop_ = true;
    wake_.notify_all();
    encode_thread_.join();
    RZ_LOGI(kTag, "%s join encode thread[%llu] [done]", name_.c_str(),
            static_cast<unsigned long long>(encode_tid_.load()));
  }
  RZ_LOGI(kTag, "%s create encode thread [begin]", name_.c_str());
  encode_stop_ = false;
  try {
    encode_thread_ = std::thread(&KwsImpl::EncodeThreadMain, this);
    RZ_LOGI(kTag, "%s create encode thread [done]", name_.c_str());
  } catch (const std::exception&) {
    RZ_LOGE(kTag, "%s create encode thread [failed]", name_.c_str());
  }
}

void KwsImpl::JoinCallbackThreads() {
  // The encoder finishes first, so the last delivery of the callback
  // thread carries the encoder's final bytes.
  if (encode_thread_.joinable()) {
    RZ_LOGI(kTag, "%s join encode thread [begin]", name_.c_str());
    encode_stop_ = true;
    wake_.notify_all();
    encode_thread_.join();
    RZ_LOGI(kTag, "%s join encode thread [done]", name_.c_str());
  }
  // Raised even when there was no encode thread to join: it ends WaitEncoderDrained, so the
  // callback thread's final delivery cannot block the join below.
  encode_stop_ = true;
  callback_stop_ = true;
  wake_.notify_all();
  if (callback_thread_.joinable()) {
    RZ_LOGI(kTag, "%s join callback thread [begin]", name_.c_str());
    callback_thread_.join();
    RZ_LOGI(kTag, "%s join callback thread [done]", name_.c_str());
  }
  // Buffers and encoder go only after both joins, since the threads use them until they return.
  buffers_.Reset();
  DataEncoder::Destroy(&encoder_);
  encoder_ = nullptr;
}

// Runs one detection at a time through callback_status_: idle, spotted, start, streaming,
// optionally trusted and streaming-trusted, optionally proactive-stopped, then end and back to
// idle. Each pass of the loop handles one state. The stop flag does not break the loop by itself:
// a keyword being streamed first passes through the end state, so the listener gets its last data
// and OnKeywordEnd. Without a listener the loop is skipped.
void KwsImpl::CallbackThreadMain() {
  redezur::platform::SetCurrentThreadOsName("kws_callback");
  const uint64_t tid = redezur::GetThreadId();
  callback_tid_ = tid;
  RZ_LOGD(kCallbackTag, "[Key Thread] (CallbackThread) begin ...");
  RZ_LOGI(kCallbackTag, "%s callback thread[%llu] started", name_.c_str(),
          static_cast<unsigned long long>(tid));
  KwsListener* listener = listener_;
  if (listener == nullptr) {
    RZ_LOGE(kCallbackTag, "%s listener is null", name_.c_str());
  }
  KwsRecord spotted;
  bool proactive_notified = false;
  bool leave = listener == nullptr;
  // An idle check: leave on stop, else wait one polling period (cut short
  // when the recogniser pokes: the listener hears of a keyword at once).
  // Taken at the top of every pass, so a poke after the pass looked at the
  // status is never missed.
  uint64_t seen_pokes = 0;
  auto idle = [&] { leave = SleepUnless(callback_stop_, kCallbackIdleUs, &seen_pokes); };
  // Decides how streaming ends. A stop goes straight to the end state and wins over a keyword that
  // was heard out, so OnKeywordProactiveStopped is not called then. If neither holds, the thread
  // waits one period and stays in its state.
  auto check_end = [&](bool stop, int32_t status) {
    if (stop) {
      callback_status_ = kCallbackEnd;
    } else if (status == kKeywordActiveStop) {
      callback_status_ = kCallbackProactiveStopped;
    } else {
      SleepUnless(callback_stop_, kCallbackIdleUs);
    }
  };
  while (!leave) {
    {
      std::lock_guard<std::mutex> lock(wake_mutex_);
      seen_pokes = pokes_;
    }
    switch (callback_status_.load()) {
      case kCallbackIdle: {
        bool ready = false;
        status_.WithRecords([&](int32_t status, const KwsRecord& s, const KwsRecord&) {
          ready = status >= kKeywordSpotted && s.has_keyword;
        });
        if (ready) {
          // A flush asked for during an earlier detection must not push out partial chunks of this
          // one, so the flag is cleared before the new detection leaves idle.
          flush_ = false;
          proactive_notified = false;
          callback_status_ = kCallbackSpotted;
        } else {
          idle();
        }
        break;
      }
      case kCallbackSpotted:
        status_.WithRecords([&](int32_t, const KwsRecord& s, const KwsRecord&) {
          // The copy outlives the look at the records: later states use its type to choose their
          // path and its text for the run record.
          spotted = s;
          listener->OnKeywordSpotted(ToInfo(s));
        });
        callback_status_ = kCallbackStart;
        break;
      case kCallbackStart:
        // Type 1 keywords stream their data whatever the setting; other types do so only with
        // is_callback_enable. Otherwise the thread stays in this state, telling the listener at
        // most once that the keyword was heard out, until a stop.
        if (spotted.type == 1 || run_.is_callback_enable) {
          listener->OnKeywordInfo(spotted.type, output_wav_.GetFilePath().c_str());
          listener->OnKeywordStart();
          callback_dump_.Configure(run_.is_output_debug_enable, run_.debug_path,
                                   name_ + "_kws_callback");
          callback_dump_.Open(run_name_.c_str());
          callback_status_ = kCallbackStreaming;
        } else if (status_.status() == kKeywordActiveStop) {
          // Once per detection: the listener acts on the first notice.
          if (!proactive_notified) listener->OnKeywordProactiveStopped();
          proactive_notified = true;
          idle();
        } else if (callback_stop_) {
          // Nothing was streamed for this detection, so it is closed without OnKeywordEnd or a
          // final delivery.
          status_.StepStatus(true);
          callback_status_ = kCallbackIdle;
          leave = true;
        } else {
          SleepUnless(callback_stop_, kCallbackIdleUs);
        }
        break;
      case kCallbackStreaming: {
        DeliverKeywordData(false);
        // The stop flag first, then the trusted record and the keyword
        // status in one look. The recogniser keeps the trusted result
        // before it hears the keyword out, so a look that finds the keyword
        // over finds its trusted result too; a look at the record and a
        // later one at the status could see "not trusted yet", then "over",
        // and the listener would never hear the keyword trusted.
        const bool stop = callback_stop_;
        int32_t status = kKeywordIdle;
        bool trusted = false;
        status_.WithRecords([&](int32_t s, const KwsRecord&, const KwsRecord& t) {
          status = s;
          trusted = t.has_keyword;
        });
        if (streaming_look_hook_) streaming_look_hook_();
        if (trusted) {
          callback_status_ = kCallbackTrusted;
        } else {
          check_end(stop, status);
        }
        break;
      }
      case kCallbackTrusted:
        status_.WithRecords([&](int32_t, const KwsRecord&, const KwsRecord& t) {
          listener->OnKeywordTrusted(ToInfo(t));
        });
        // The next state streams in the same way but no longer looks at the trusted record, which
        // keeps OnKeywordTrusted to one call per detection.
        callback_status_ = kCallbackStreamingTrusted;
        break;
      case kCallbackStreamingTrusted:
        DeliverKeywordData(false);
        check_end(callback_stop_, status_.status());
        break;
      case kCallbackProactiveStopped:
        listener->OnKeywordProactiveStopped();
        callback_status_ = kCallbackEnd;
        break;
      case kCallbackEnd:
        // For types other than 1 the end of the keyword does not end the stream: data keeps
        // flowing to the listener every 10 ms until the service is stopped. Type 1 falls through
        // to the final delivery at once.
        while (spotted.type != 1 && !callback_stop_) {
          DeliverKeywordData(false);
          SleepUnless(callback_stop_, kCallbackIdleUs);
        }
        // The final delivery comes before OnKeywordEnd, so the listener gets the remaining bytes
        // while the keyword is still open for it.
        DeliverKeywordData(true);
        listener->OnKeywordEnd();
        callback_dump_.Close();
        WriteKeywordRecord(spotted);
        status_.StepStatus(true);
        // Idle is set last, as FlushCallback reads it as nothing left to deliver.
        callback_status_ = kCallbackIdle;
        idle();
        break;
      default: callback_status_ = kCallbackIdle; break;
    }
  }
  RZ_LOGI(kCallbackTag, "%s callback thread[%llu] finished", name_.c_str(),
          static_cast<unsigned long long>(tid));
  callback_tid_ = 0;
  // Releases a FlushCallback that is still polling, which would otherwise wait on a thread that
  // has ended.
  callback_running_ = false;
  RZ_LOGD(kCallbackTag, "[Key Thread] (CallbackThread) done");
}

// Stores the detection in the run record. Frame numbers are shifted by audio_list_base_index: with
// a base of 1000, a start frame of 120 is recorded as 1120.
void KwsImpl::WriteKeywordRecord(const KwsRecord& spotted) {
  const KeywordFrames frames = status_.frames();
  const uint64_t base = static_cast<uint64_t>(run_.audio_list_base_index);
  cfg_.PutRunRecord("confidence", static_cast<double>(frames.max_confidence));
  cfg_.PutRunRecord("type", std::string(KwsTypeName(spotted.type)));
  cfg_.PutRunRecord("keyword", std::string(spotted.keyword_text));
  cfg_.PutRunRecord("start_frame", base + static_cast<uint64_t>(frames.start_frame));
  cfg_.PutRunRecord("spot_frame", base + static_cast<uint64_t>(frames.spot_frame));
  cfg_.PutRunRecord("end_frame", base + static_cast<uint64_t>(frames.end_frame));
}

// Hands pending data to the listener in the form the run's encoder type asks for. Normally only
// sufficiently large pieces go out; final or flush_ releases the remainder too. The read positions
// move on after each call, so no sample or feature is delivered twice.
void KwsImpl::DeliverKeywordData(bool final) {
  KwsListener* listener = listener_;
  const int type = run_.encoder_type;
  if (IsEncodedType(type)) {
    if (final) WaitEncoderDrained();
    buffers_.WithEncoded([&](KwsCallbackBuffers::Encoded& encoded) {
      // With the limit at 5, five collected outputs stay in the buffer and the sixth releases them
      // all in one call. An empty buffer makes no call, even on the final delivery.
      if ((encoded.outputs > kEncodedOutputsPerDelivery || final || flush_) &&
          !encoded.bytes.empty()) {
        RZ_LOGD(kCallbackTag, "%s callback %zu bytes encoded data", name_.c_str(),
                encoded.bytes.size());
        listener->OnKeywordData(encoded.bytes.data(), static_cast<int32_t>(encoded.bytes.size()));
        callback_dump_.WriteBinary(encoded.bytes.data(), static_cast<int>(encoded.bytes.size()));
        encoded.outputs = 0;
        encoded.bytes.clear();
      }
    });
    return;
  }
  if (type == kDataEncoderFeat) {
    buffers_.WithData([&](KwsCallbackBuffers::Raw&, KwsCallbackBuffers::Features& features) {
      // The chunk is counted in floats, and both factors are at least 1 so the loop always
      // advances. With 10 frames of dimension 40 it is 400 floats, or 1600 bytes: 900 pending
      // floats go out as 400 and 400, and 100 wait for more features, a flush or the final
      // delivery.
      const size_t chunk = static_cast<size_t>(std::max(run_.max_frames_per_callback, 1)) *
                           static_cast<size_t>(std::max(features.dim, 1));
      while (features.read < features.values.size()) {
        size_t pending = features.values.size() - features.read;
        if (pending < chunk) {
          if (!final && !flush_) break;
        } else {
          pending = chunk;
        }
        RZ_LOGD(kCallbackTag, "callback %d fbytes feat data", static_cast<int>(pending));
        const float* data = features.values.data() + features.read;
        listener->OnKeywordData(reinterpret_cast<const uint8_t*>(data),
                                static_cast<int32_t>(pending * sizeof(float)));
        callback_dump_.WriteBinary(data, static_cast<int>(pending * sizeof(float)));
        features.read += pending;
      }
    });
    return;
  }
  if (type == kDataEncoderPcm) {
    buffers_.WithData([&](KwsCallbackBuffers::Raw& raw, KwsCallbackBuffers::Features&) {
      const size_t size = static_cast<size_t>(std::max(run_.max_bytes_per_callback, 2));
      while (raw.read < raw.samples.size()) {
        const size_t pending = raw.samples.size() - raw.read;
        const int16_t* data = raw.samples.data() + raw.read;
        // The comparison is strict, so a piece of exactly the limit is held back until more audio,
        // a flush or the final call. With a limit of 640 bytes, 1000 pending samples (2000 bytes)
        // give three calls of 640 and leave 80 bytes.
        if (pending * 2 > size) {
          RZ_LOGD(kCallbackTag, "%s callback %d bytes raw data", name_.c_str(),
                  static_cast<int>(size));
          listener->OnKeywordData(reinterpret_cast<const uint8_t*>(data),
                                  static_cast<int32_t>(size));
          callback_dump_.WriteBinary(data, static_cast<int>(size));
          raw.read += size / 2;
          continue;
        }
        if (!final && !flush_) break;
        RZ_LOGD(kCallbackTag, "%s callback %zu bytes raw data", name_.c_str(), pending * 2);
        listener->OnKeywordData(reinterpret_cast<const uint8_t*>(data),
                                static_cast<int32_t>(pending * 2));
        callback_dump_.WriteBinary(data, static_cast<int>(pending * 2));
        raw.read += pending;
      }
    });
  }
}

// Before the last delivery, waits until the encode thread has taken all raw audio. It returns at
// once without an encoder or after encode_stop_; in the shutdown path that thread is already
// joined by then, so its final bytes are in the buffer.
void KwsImpl::WaitEncoderDrained() {
  while (encoder_ != nullptr && !encode_stop_) {
    if (buffers_.RawDrained()) return;
    SleepUnless(encode_stop_, kFlushPollUs);
  }
}

// Blocks the caller until the callback thread has handed over what is buffered, or has gone. In
// the states before streaming it only leaves flush_ raised, to take effect when streaming begins;
// this relies on the numeric order of the callback states. For feature data it also raises the
// flag and returns without waiting.
void KwsImpl::FlushCallback() {
  while (callback_running_) {
    if (callback_status_ == kCallbackIdle) return;
    flush_ = true;
    if (callback_status_ < kCallbackStreaming) return;
    const int type = run_.encoder_type;
    if (IsEncodedType(type)) {
      if (buffers_.EncodedEmpty()) return;
    } else if (type == kDataEncoderPcm) {
      if (buffers_.RawDrained()) return;
    } else {
      return;
    }
    redezur::SleepUs(kFlushPollUs);
  }
}

// Receives the encoder's output on its behalf; user is the KwsImpl passed to Init. The full byte
// count is returned even when nothing is stored.
int KwsImpl::EncodedSink(const unsigned char* data, int bytes, void* user) {
  if (data == nullptr || user == nullptr) return bytes;
  if (bytes > 0)
    static_cast<KwsImpl*>(user)->buffers_.AppendEncoded(data, static_cast<size_t>(bytes));
  return bytes;
}

void KwsImpl::EncodeThreadMain() {
  redezur::platform::SetCurrentThreadOsName("kws_encode");
  const uint64_t tid = redezur::GetThreadId();
  encode_tid_ = tid;
  RZ_LOGD(kEncodeTag, "[Key Thread] (EncodeThread) begin ...");
  RZ_LOGI(kEncodeTag, "%s encode thread[%llu] started", name_.c_str(),
          static_cast<unsigned long long>(tid));
  if (encoder_ == nullptr) {
    RZ_LOGE(kEncodeTag, "%s encode thread[%llu] check encoder pointer fail", name_.c_str(),
            static_cast<unsigned long long>(tid));
    encode_tid_ = 0;
    return;
  }
  // The encoder works at the rate of the audio it gets, 20 ms a call.
  encoder_->Init(&KwsImpl::EncodedSink, this, run_.SampleRate());
  // Samples in 20 ms: 320 at 16000 Hz, which is 640 bytes of 16-bit audio.
  const size_t chunk = static_cast<size_t>(run_.SampleRate() / 50);
  // Reset after Init, so anything Init may have put out does not count toward the delivery
  // threshold.
  buffers_.WithEncoded([](KwsCallbackBuffers::Encoded& encoded) { encoded.outputs = 0; });
  auto encode = [&](const int16_t* samples, size_t count) {
    // encode_buffer_ must hold at least one 20 ms chunk; the last piece is shorter than that, so
    // it fits as well.
    memcpy(encode_buffer_.data(), samples, count * sizeof(int16_t));
    const int code =
        encoder_->Encode(encode_buffer_.data(), static_cast<int>(count * sizeof(int16_t)));
    if (code != 0) {
      RZ_LOGE(kEncodeTag, "%s fail to encode data frame, ret:%d", name_.c_str(), code);
    }
  };
  while (true) {
    std::unique_lock<std::mutex> lock(buffers_.data_mutex());
    KwsCallbackBuffers::Raw& raw = buffers_.raw_locked();
    // The data mutex is held while encoding, so other users of that lock wait until the backlog is
    // consumed.
    while (raw.samples.size() - raw.read >= chunk) {
      encode(raw.samples.data() + raw.read, chunk);
      raw.read += chunk;
    }
    // Tested after the backlog is encoded and under the same lock, so audio queued before the stop
    // is not lost. What remains is less than 20 ms; it is encoded as a short piece, and Flush must
    // follow it, before Uninit.
    if (encode_stop_) {
      if (raw.read < raw.samples.size()) {
        encode(raw.samples.data() + raw.read, raw.samples.size() - raw.read);
        raw.read = raw.samples.size();
      }
      RZ_LOGI(kEncodeTag, "%s finish encoder", name_.c_str());
      encoder_->Flush();
      break;
    }
    // The lock is dropped before sleeping, otherwise no new audio could be added during the wait.
    lock.unlock();
    SleepUnless(encode_stop_, kEncodeIdleUs);
  }
  encoder_->Uninit();
  RZ_LOGI(kEncodeTag, "%s encode thread[%llu] finished", name_.c_str(),
          static_cast<unsigned long long>(tid));
  encode_tid_ = 0;
  RZ_LOGD(kEncodeTag, "[Key Thread] (EncodeThread) done");
}

}  // namespace voredurera
