/*
 * Turns blocks of 16-bit PCM into Opus packets, packs them into Ogg pages and passes each page's
 * header and body to a callback. Open builds the encoder, the Ogg stream and the padder; the first
 * accepted block then brings out the header packets, and later blocks go straight to the frame
 * loop. Each frame is read through the padder into a float buffer, encoded, given a granule
 * position and sent out as pages. Three flags steer the end: eos_ says input is over, finish_ asks
 * for padding over the look-ahead, and ended_ records that the last packet is written.
 */
#include "audio/codec/ogg_opus_stream_writer.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr int kMaxPageFill = 255 * 255;  // 65025
// A packet whose length is a multiple of 255 needs an extra empty segment, so 65024 bytes is the
// most that fits the 255 segments of one page.
constexpr int kMaxOneSegmentRunPacket = 255 * 255 - 1;
}  // namespace

int OggOpusStreamWriter::Open(const OggOpusWriterSettings& settings, OggOutputCallback callback,
                              void* user, int sample_rate, int channels, int frame_samples) {
  Close();
  // The copy holds only pointers to the strings, and later calls log with log_tag, so that text
  // must outlive the writer.
  settings_ = settings;
  const char* tag = settings_.log_tag;
  callback_ = callback;
  user_ = user;
  sample_rate_ = sample_rate;
  channels_ = channels < 1 ? 1 : channels;
  frame_samples_ = frame_samples;
  char encoder_string[1024];
  std::snprintf(encoder_string, sizeof(encoder_string), "opusenc from %s %s", settings_.tool_name,
                settings_.tool_version);
  if (settings_.debug_lines) {
    RZ_LOGD(tag, "sample_rate: %d", sample_rate_);
    RZ_LOGD(tag, "frame_sample_num: %d", frame_samples_);
    RZ_LOGD(tag, "frame_sample_bytes: %d", frame_bytes());
    RZ_LOGD(tag, "encoder_bitrate: %d", settings_.bitrate);
    RZ_LOGD(tag, "encoder_complexity: %d", settings_.complexity);
    RZ_LOGD(tag, "enable_vbr: %s", settings_.vbr ? "true" : "false");
    RZ_LOGD(tag, "enable_constraint_vbr: %s", settings_.constrained_vbr ? "true" : "false");
  }
  packet_id_ = -1;
  enc_granulepos_ = 0;
  last_granulepos_ = 0;
  last_segments_ = 0;
  max_packet_bytes_ =
      settings_.max_packet_bytes > 0 ? settings_.max_packet_bytes : 6400 * channels_;
  // Compared with granule positions, so 200 means 48 kHz samples, about 4 ms. Even a 10 ms frame
  // is 480, which is why each such packet is flushed at once.
  max_ogg_delay_ = 200;
  const char* version = opus_get_version_string();
  if (settings_.debug_lines) {
    RZ_LOGD(tag, "opus_version: %s", version);
    RZ_LOGD(tag, "max_frame_bytes: %d", max_packet_bytes_);
    RZ_LOGD(tag, "bitrate: %d", settings_.bitrate);
    RZ_LOGD(tag, "complexity: %d", settings_.complexity);
    RZ_LOGD(tag, "max_ogg_delay: %d", max_ogg_delay_);
  }
  if (!comment_.Init(version) || !comment_.Add(std::string("ENCODE=") + encoder_string)) {
    return kOggOpusNoMemory;
  }

  header_ = OpusHeader();
  header_.version = 0;
  header_.channels = channels_;
  header_.input_sample_rate = sample_rate_;
  header_.gain = 0;
  if (settings_.single_stream) {
    header_.channel_mapping = 0;
    header_.nb_streams = 1;
    header_.nb_coupled = 0;
  } else {
    // Every channel gets its own uncoupled stream: mono gives family 0 with one stream, two
    // channels give family 1 with two streams and the map 0, 1.
    header_.channel_mapping = channels_ - 1;
    header_.nb_streams = channels_;
    header_.nb_coupled = 0;
  }
  for (int i = 0; i < channels_ && i < 255; ++i) {
    header_.stream_map[i] = static_cast<unsigned char>(settings_.single_stream ? 0 : i);
  }

  int err = OPUS_OK;
  encoder_ = opus_multistream_encoder_create(sample_rate_, channels_, header_.nb_streams,
                                             header_.nb_coupled, header_.stream_map,
                                             settings_.application, &err);
  if (err != OPUS_OK || encoder_ == nullptr) {
    RZ_LOGE(tag, "error cannot create encoder: %s", opus_strerror(err));
    if (encoder_) opus_multistream_encoder_destroy(encoder_);
    encoder_ = nullptr;
    comment_.Clear();
    return kOggOpusCreateFailed;
  }
  if (settings_.debug_lines) {
    RZ_LOGD(tag, "opus_multistream_encoder_create success. sample_rate:%d channel_num:%d",
            sample_rate_, channels_);
  }
  // From here a failure is kept in result: the steps after it are skipped, and the single check at
  // the end calls Close to undo what was built.
  int result = 0;
  try {
    packet_.assign(static_cast<size_t>(max_packet_bytes_), 0);
  } catch (const std::bad_alloc&) {
    RZ_LOGE(tag, "error allocating packet buffer.");
    result = kOggOpusNoMemory;
  }
  if (result == 0) {
    if (settings_.debug_lines) {
      RZ_LOGD(tag, "nb_streams %d, nb_coupled %d, bitrate %d, max frame bytes: %d",
              header_.nb_streams, header_.nb_coupled, settings_.bitrate, max_packet_bytes_);
    } else {
      RZ_LOGI(tag, "nb_streams %d, nb_coupled %d, bitrate %d, max frame bytes: %d",
              header_.nb_streams, header_.nb_coupled, settings_.bitrate, max_packet_bytes_);
    }
  }

  auto failed = [&](int ret, const char* what) {
    RZ_LOGE(tag, "error %s returned: %s", what, opus_strerror(ret));
    result = kOggOpusCreateFailed;
  };
  int ret = OPUS_OK;
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_SET_BITRATE(settings_.bitrate));
    if (ret != OPUS_OK) failed(ret, "OPUS_SET_BITRATE");
  }
  if (result == 0 && settings_.debug_lines) {
    opus_int32 current = 0;
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_GET_BITRATE(&current));
    if (ret != OPUS_OK) {
      failed(ret, "OPUS_GET_BITRATE");
    } else {
      RZ_LOGD(tag, "current BITRATE %d", current);
    }
  }
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_SET_VBR(settings_.vbr ? 1 : 0));
    if (ret != OPUS_OK) {
      failed(ret, "OPUS_SET_VBR");
    } else if (settings_.debug_lines) {
      RZ_LOGD(tag, "OPUS_SET_VBR %d", settings_.vbr ? 1 : 0);
    }
  }
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_,
                                       OPUS_SET_VBR_CONSTRAINT(settings_.constrained_vbr ? 1 : 0));
    if (ret != OPUS_OK) {
      failed(ret, "OPUS_SET_VBR_CONSTRAINT");
    } else if (settings_.debug_lines) {
      RZ_LOGD(tag, "OPUS_SET_VBR_CONSTRAINT %d", settings_.constrained_vbr ? 1 : 0);
    }
  }
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(settings_.complexity));
    if (ret != OPUS_OK) {
      failed(ret, "OPUS_SET_COMPLEXITY");
    } else if (settings_.debug_lines) {
      RZ_LOGD(tag, "OPUS_SET_COMPLEXITY %d", settings_.complexity);
    }
  }
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(0));
    if (ret != OPUS_OK) failed(ret, "OPUS_SET_PACKET_LOSS_PERC");
  }
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_SET_LSB_DEPTH(16));
    // The depth is only a hint to the encoder, so a refusal is logged and creation goes on.
    if (ret != OPUS_OK) RZ_LOGW(tag, "warning OPUS_SET_LSB_DEPTH returned: %s", opus_strerror(ret));
  }
  opus_int32 lookahead = 0;
  if (result == 0) {
    ret = opus_multistream_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&lookahead));
    if (ret != OPUS_OK) failed(ret, "OPUS_GET_LOOKAHEAD");
  }
  if (result == 0) {
    lookahead_ = lookahead;
    // Pre-skip is counted at 48 kHz whatever the input rate: a look-ahead of 104 samples at 16000
    // Hz becomes 312.
    header_.preskip = static_cast<int>(static_cast<int64_t>(lookahead) * 48000 / sample_rate_);
    padder_.Open(channels_, lookahead_);
    if (ogg_stream_init(&os_, 0) != 0) {
      RZ_LOGE(tag, "error: stream init failed");
      result = kOggOpusStreamInitFailed;
    } else {
      // Close clears os_ only when this is set, so a stream state that was not set up is left
      // alone.
      os_ready_ = true;
    }
  }
  if (result == 0) {
    try {
      input_.assign(static_cast<size_t>(frame_samples_) * channels_, 0.0f);
    } catch (const std::bad_alloc&) {
      RZ_LOGE(tag, "error: couldn't allocate sample buffer.");
      result = kOggOpusNoMemory;
    }
  }
  if (result != 0) {
    Close();
    return result;
  }
  headers_written_ = false;
  eos_ = false;
  finish_ = false;
  ended_ = false;
  return 0;
}

// Open calls this first and again on failure, and so does the destructor, so it must cope with a
// writer that is closed or half built. The encoder pointer and os_ready_ tell what exists and are
// reset once it is released. The swaps give the vectors' memory back, which clear() would keep.
void OggOpusStreamWriter::Close() {
  comment_.Clear();
  if (encoder_) opus_multistream_encoder_destroy(encoder_);
  encoder_ = nullptr;
  if (os_ready_) ogg_stream_clear(&os_);
  os_ready_ = false;
  std::vector<unsigned char>().swap(packet_);
  std::vector<float>().swap(input_);
  std::vector<unsigned char>().swap(call_);
  padder_.Close();
  headers_written_ = false;
  eos_ = false;
}

// Grows the packet buffer to twice the PCM frame when it is smaller than one frame. At 48000 Hz
// mono, 120 ms is 5760 samples or 11520 bytes, above the default 6400, so the buffer becomes
// 23040. A shorter frame later does not shrink it.
int OggOpusStreamWriter::SetFrameSamples(int frame_samples) {
  if (frame_samples < 1) return kOggOpusBadFrameBytes;
  const int bytes = frame_samples * channels_ * 2;
  try {
    if (max_packet_bytes_ < bytes) {
      packet_.resize(static_cast<size_t>(bytes) * 2);
      max_packet_bytes_ = bytes * 2;
    }
    input_.assign(static_cast<size_t>(frame_samples) * channels_, 0.0f);
  } catch (const std::bad_alloc&) {
    RZ_LOGE(settings_.log_tag, "error allocating packet buffer.");
    return kOggOpusNoMemory;
  }
  // Set last, so a failed allocation leaves the old frame length in force.
  frame_samples_ = frame_samples;
  return 0;
}

void OggOpusStreamWriter::Reset() {
  headers_written_ = false;
  // Drops pending data and restarts the page numbering, so the next page is again a
  // beginning-of-stream page; the serial number stays the same.
  if (os_ready_) ogg_stream_reset(&os_);
  last_segments_ = 0;
  // Each stream's end is padded over the look-ahead, not only the first's.
  padder_.NewStream(lookahead_);
}

// Calls the callback twice, for header and body, and succeeds only if the two counts add up to the
// whole page. Without a callback both counts are 0, so the write fails.
bool OggOpusStreamWriter::WritePage(const ogg_page& page) {
  // A page on which no packet ends has no usable granule position, so the previous one is kept.
  if (ogg_page_packets(&page) != 0) last_granulepos_ = ogg_page_granulepos(&page);
  // Byte 26 of an Ogg page header is its segment count. Header packets are not added to
  // last_segments_, so their pages would push it below zero without the clamp.
  last_segments_ -= page.header[26];
  if (last_segments_ < 0) last_segments_ = 0;
  const int a = callback_ ? callback_(page.header, static_cast<int>(page.header_len), user_) : 0;
  const int b = callback_ ? callback_(page.body, static_cast<int>(page.body_len), user_) : 0;
  return a + b == static_cast<int>(page.header_len + page.body_len);
}

// Flushes after each packet, because Ogg Opus needs the identification header alone on the first
// page and audio to begin on a fresh page after the comment header. libogg copies the bytes in
// ogg_stream_packetin, so the local buffer may go away afterwards.
int OggOpusStreamWriter::WriteHeaders() {
  unsigned char head[kOpusHeadMaxBytes];
  ogg_packet op{};
  op.packet = head;
  op.bytes = WriteOpusHead(header_, head, sizeof(head));
  op.b_o_s = 1;
  op.e_o_s = 0;
  op.granulepos = 0;
  op.packetno = 0;
  ogg_stream_packetin(&os_, &op);
  ogg_page og;
  while (ogg_stream_flush(&os_, &og)) {
    if (!WritePage(og)) {
      RZ_LOGE(settings_.log_tag, "error: failed writing header to output stream");
      return kOggOpusEncodeFailed;
    }
  }
  op = ogg_packet{};
  op.packet = const_cast<unsigned char*>(comment_.data());
  op.bytes = comment_.size();
  op.b_o_s = 0;
  op.e_o_s = 0;
  op.granulepos = 0;
  op.packetno = 1;
  ogg_stream_packetin(&os_, &op);
  while (ogg_stream_flush(&os_, &og)) {
    if (!WritePage(og)) {
      RZ_LOGE(settings_.log_tag, "error: failed writing header to output stream");
      return kOggOpusEncodeFailed;
    }
  }
  return 0;
}

// Encodes one frame and decides whether it is the last before handing the packet to libogg, since
// the end flag and granule position go in with it.
int OggOpusStreamWriter::EncodeOneFrame(bool padding_only) {
  const char* tag = settings_.log_tag;
  ++packet_id_;
  const int nb_samples = padding_only ? padder_.ReadPadding(input_.data(), frame_samples_)
                                      : padder_.Read(input_.data(), frame_samples_);
  int cur_frame_size = frame_samples_;
  if (nb_samples < frame_samples_) {
    // Round a short frame up to whole 20 ms units so it stays a valid Opus
    // frame length.
    const int unit = std::max(1, sample_rate_ / 50);
    // The remainder drops whole 20 ms units from the missing part. At 16000 Hz with a 1600-sample
    // frame and 500 samples read, 1100 % 320 is 140, so 640 samples, or 40 ms, are encoded.
    cur_frame_size = nb_samples + (frame_samples_ - nb_samples) % unit;
    std::fill(input_.begin() + static_cast<ptrdiff_t>(nb_samples) * channels_,
              input_.begin() + static_cast<ptrdiff_t>(cur_frame_size) * channels_, 0.0f);
  }
  // Happens when nothing was read and the frame is a whole number of 20 ms units: 1600 % 320
  // leaves 0 samples.
  if (cur_frame_size < 1) {
    RZ_LOGW(tag, "cur_frame_size = %d, nb_samples = %d", cur_frame_size, nb_samples);
    return kOggOpusEncodeFailed;
  }
  const int nb_bytes = opus_multistream_encode_float(encoder_, input_.data(), cur_frame_size,
                                                     packet_.data(), max_packet_bytes_);
  if (nb_bytes < 0) {
    RZ_LOGE(tag, "encoding failed: %d %s. aborting ...", nb_bytes, opus_strerror(nb_bytes));
    RZ_LOGE(tag, "cur_frame_size = %d", cur_frame_size);
    RZ_LOGE(tag, "ogg_opus_para_->nbBytes = %d", nb_bytes);
    return kOggOpusEncodeFailed;
  }
  // Silence and padding count too: 1600 samples at 16000 Hz add 4800.
  enc_granulepos_ += static_cast<int64_t>(cur_frame_size) * 48000 / sample_rate_;
  // Ogg lacing takes one segment per full 255 bytes and one more for the rest, even an empty rest:
  // 254 bytes need 1, 255 need 2 and 510 need 3.
  const int size_segments = (nb_bytes + 255) / 255;
  ogg_page og;
  // Sends out pending data this packet should not join, because the segments would pass 255 or the
  // delay limit is exceeded. The flush returns 0 once nothing is pending, which ends the loop even
  // while the delay condition still holds.
  while (((nb_bytes <= kMaxOneSegmentRunPacket && last_segments_ + size_segments > 255) ||
          (enc_granulepos_ - last_granulepos_ > max_ogg_delay_)) &&
         ogg_stream_flush_fill(&os_, &og, kMaxPageFill)) {
    if (!WritePage(og)) {
      RZ_LOGE(tag, "error: failed writing data to output stream");
      return kOggOpusEncodeFailed;
    }
  }
  // Rounded up so that a fraction of a 48 kHz sample is not cut off; the pre-skip is added because
  // a decoder discards that much at the start.
  const int64_t end_granule =
      (padder_.total_samples() * 48000 + sample_rate_ - 1) / sample_rate_ + header_.preskip;
  bool last = eos_ && padder_.RemainingBytes() < 2 * channels_;
  // A finished stream goes on with padding until its packets cover the
  // encoder's look-ahead, so the end granule never exceeds the audio.
  if (last && finish_ && enc_granulepos_ < end_granule && padder_.budget() > 0) last = false;
  if (last) ended_ = true;
  ogg_packet op{};
  op.packet = packet_.data();
  op.bytes = nb_bytes;
  op.b_o_s = 0;
  op.e_o_s = last ? 1 : 0;
  // An end granule below the encoded total tells a decoder how much padding to trim. With 3200
  // samples in all at 16000 Hz and a pre-skip of 312, the end is 9912. A finishing stream at 9600
  // is not yet covered; a 320-sample padding packet raises it to 10560 and is written as the last
  // one, with 9912.
  op.granulepos = last ? std::min(end_granule, enc_granulepos_) : enc_granulepos_;
  // The header packets took numbers 0 and 1, and packet_id_ is 0 for the first frame after Open.
  op.packetno = 2 + packet_id_;
  ogg_stream_packetin(&os_, &op);
  last_segments_ += size_segments;
  const int64_t frame_granule = static_cast<int64_t>(frame_samples_) * 48000 / sample_rate_;
  for (;;) {
    // Looks one frame ahead: if waiting for the next frame would pass the delay limit, the page
    // goes out now instead of when libogg finds it full enough.
    const bool flush = last ||
                       (enc_granulepos_ + frame_granule - last_granulepos_ > max_ogg_delay_) ||
                       last_segments_ >= 255;
    const int got = flush ? ogg_stream_flush_fill(&os_, &og, kMaxPageFill)
                          : ogg_stream_pageout_fill(&os_, &og, kMaxPageFill);
    if (!got) break;
    if (!WritePage(og)) {
      RZ_LOGE(tag, "error: failed writing data to output stream");
      return kOggOpusEncodeFailed;
    }
  }
  return 0;
}

// A null pcm counts as an empty block. A new stream's headers go out only once its first block
// passes the size check.
int OggOpusStreamWriter::Encode(const unsigned char* pcm, int bytes, bool finish) {
  if (!is_open()) return kOggOpusNotCreated;
  if (pcm == nullptr) bytes = 0;
  // Starts without input, so only a branch below that accepts the block gives the padder something
  // to read.
  padder_.SetInput(nullptr, 0);
  if (bytes > 0 && headers_written_) {
    padder_.SetInput(pcm, bytes);
    if (finish) {
      eos_ = true;
      finish_ = true;
      RZ_LOGI(settings_.log_tag, "oggopus encoding finish, set e_o_s 1.");
    }
  }
  if (!headers_written_ || bytes <= 0) {
    // A stream that ends within its first frame still begins with headers:
    // the end padder completes the frame.
    if (bytes == frame_bytes() || (finish && bytes > 0 && bytes < frame_bytes())) {
      const int ret = WriteHeaders();
      if (ret != 0) return ret;
      // Reset leaves these flags alone, so the end of an earlier stream would otherwise carry over
      // into the new one.
      eos_ = false;
      finish_ = false;
      ended_ = false;
      // A frame of silence leads the stream; the block follows it.
      try {
        // Silence and block share one buffer, so the padder gets them as a single run: a full
        // 3200-byte block makes 6400 bytes, two frames.
        call_.assign(static_cast<size_t>(frame_bytes()), 0);
        call_.insert(call_.end(), pcm, pcm + bytes);
      } catch (const std::bad_alloc&) {
        RZ_LOGE(settings_.log_tag, "malloc failed!");
        return kOggOpusNoMemory;
      }
      padder_.SetInput(call_.data(), static_cast<int>(call_.size()));
      headers_written_ = true;
      if (finish) {
        eos_ = true;
        finish_ = true;
        RZ_LOGI(settings_.log_tag, "oggopus encoding finish, set e_o_s 1.");
      }
    } else {
      eos_ = true;
    }
  }
  int ret = 0;
  // Runs at least once, so a call without input still tries a frame. It stops when less than one
  // sample for each channel is left.
  do {
    ret = EncodeOneFrame(false);
  } while (ret == 0 && padder_.RemainingBytes() >= 2 * channels_);
  while (ret == 0 && finish_ && !ended_) ret = EncodeOneFrame(true);
  // The caller owns pcm, and call_ is refilled for the next stream, so neither is left as input
  // after the return.
  padder_.SetInput(nullptr, 0);
  return ret;
}

int OggOpusStreamWriter::Finish() {
  if (!is_open()) return kOggOpusNotCreated;
  // The ended_ check keeps a second call from adding packets after the end-of-stream one.
  if (!headers_written_ || ended_) return 0;
  eos_ = true;
  finish_ = true;
  padder_.SetInput(nullptr, 0);
  // With no audio left, only padding frames follow, until EncodeOneFrame sets ended_ or fails.
  int ret = 0;
  while (ret == 0 && !ended_) ret = EncodeOneFrame(true);
  return ret;
}

}  // namespace redezur
