/*
 * Decodes an Ogg Opus byte stream, arriving in chunks of arbitrary size, to interleaved 16-bit
 * PCM. DecodeChunk feeds a chunk to the sync layer oy_, takes out the pages it completes and gives
 * them to the stream layer os_; ProcessPackets then drops the header packets and decodes the audio
 * ones through frame_. Unfinished pages and packets stay in oy_ and os_ between calls, so chunks
 * must come in order. Create has to come first, and Destroy ends the session.
 */
#include "audio/codec/ogg_opus_decoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/codec/ogg_opus_stream_writer.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "OGGOPUS_DECODER";
}  // namespace

// Starts by destroying any earlier session, so it can be called again without leaking. The output
// rate and channels are the caller's; the stream's own header does not change them.
int OggOpusDecoder::Create(int sample_rate, int channels) {
  Destroy();
  sample_rate_ = sample_rate;
  channels_ = channels;
  ogg_sync_init(&oy_);
  sync_ready_ = true;
  header_ = OpusHeader();
  header_.version = 0;
  header_.preskip = 0;
  header_.gain = 0;
  const int ch = channels < 2 ? 1 : channels;
  header_.channels = ch;
  header_.input_sample_rate = sample_rate;
  header_.channel_mapping = ch - 1;
  header_.nb_streams = ch;
  header_.nb_coupled = 0;
  for (int i = 0; i < ch && i < 255; ++i) header_.stream_map[i] = static_cast<unsigned char>(i);
  stream_init_ = false;
  selected_ = false;
  selected_serial_ = 0;
  packet_count_ = 0;
  const int ret = MakeDecoder(sample_rate, channels);
  created_ = true;
  return ret;
}

// Keeps the present decoder if rate and channels match. Otherwise it builds one with a separate
// uncoupled stream per channel and the identity map, so for two channels map is 0, 1.
int OggOpusDecoder::MakeDecoder(int sample_rate, int channels) {
  if (channels < 2) channels = 1;
  if (decoder_ != nullptr && decoder_rate_ == sample_rate && decoder_channels_ == channels) {
    return 0;
  }
  if (decoder_) opus_multistream_decoder_destroy(decoder_);
  decoder_ = nullptr;
  channels_ = channels;
  unsigned char map[255];
  for (int i = 0; i < channels && i < 255; ++i) map[i] = static_cast<unsigned char>(i);
  int err = OPUS_OK;
  if (channels > 255) {
    err = OPUS_BAD_ARG;
  } else {
    decoder_ = opus_multistream_decoder_create(sample_rate, channels, channels, 0, map, &err);
  }
  if (err != OPUS_OK || decoder_ == nullptr) {
    RZ_LOGE(kTag, "error cannot create decoder: %s", opus_strerror(err));
    if (decoder_) opus_multistream_decoder_destroy(decoder_);
    decoder_ = nullptr;
    return kOggOpusCreateFailed;
  }
  decoder_rate_ = sample_rate;
  decoder_channels_ = channels;
  // 120 ms is the longest an Opus packet can last: 16000 * 120 / 1000 = 1920 samples per channel.
  frame_samples_ = sample_rate * 120 / 1000;
  try {
    frame_.assign(static_cast<size_t>(frame_samples_) * channels, 0);
  } catch (const std::bad_alloc&) {
    // Dropping the decoder keeps the rule that a non-null decoder_ has a frame_ large enough for
    // any packet.
    opus_multistream_decoder_destroy(decoder_);
    decoder_ = nullptr;
    return kOggOpusNoMemory;
  }
  RZ_LOGD(kTag,
          "opus_multistream_decoder_create success. sample_rate:%d channels:%d and "
          "output_buf_samples:%d",
          sample_rate, channels, frame_samples_);
  return 0;
}

// Decodes the packets os_ has ready and adds their PCM at *written, into `grow` if given, else
// into `out`. The count runs across calls: packet 1 of a stream is its header, 2 its comment, and
// audio starts at 3.
void OggOpusDecoder::ProcessPackets(int serial, unsigned char* out, int limit, int* written,
                                    std::vector<uint8_t>* grow) {
  ogg_packet op;
  for (;;) {
    const int r = ogg_stream_packetout(&os_, &op);
    // 0: the page's packets are all out, the next one needs more data.
    if (r == 0) return;
    if (r < 0) {
      // A gap in the page sequence: lost data; go on with what follows.
      RZ_LOGW(kTag, "ogg_stream_packetout failed, ret=%d.", r);
      continue;
    }
    if (op.b_o_s && op.bytes > 8 && std::memcmp(op.packet, "OpusHead", 8) == 0) {
      // A new identification header starts the stream's packet count again,
      // so its header and comment are not fed to the decoder as audio.
      selected_ = true;
      selected_serial_ = serial;
      packet_count_ = 0;
    }
    // Audio is taken only from the stream whose OpusHead was seen last; pages before any such
    // header or from another serial are passed over.
    if (!selected_ || serial != selected_serial_) {
      RZ_LOGD(kTag, "Skipped page.");
      return;
    }
    ++packet_count_;
    if (packet_count_ == 1) {
      if (op.bytes < MinOpusHeadBytes(channels_)) {
        RZ_LOGE(kTag, "Parse header failed!");
        return;
      }
      continue;
    }
    if (packet_count_ == 2) {
      RZ_LOGD(kTag, "Skipped comment packet.");
      continue;
    }
    if (op.bytes <= 0) continue;  // an empty packet carries no audio
    if (decoder_ == nullptr) return;
    const int samples = opus_multistream_decode(
        decoder_, op.packet, static_cast<opus_int32>(op.bytes), frame_.data(), frame_samples_, 0);
    if (samples < 0) {
      RZ_LOGW(kTag, "Decode packet failed: ret=%d!", samples);
      return;
    }
    // samples counts per channel: 320 samples in stereo are 320 * 2 * 2 = 1280 bytes.
    int decoded_bytes = samples * channels_ * 2;
    if (grow != nullptr) {
      // resize keeps the PCM of earlier packets, and the vector ends up exactly as long as what
      // was decoded.
      grow->resize(static_cast<size_t>(*written) + static_cast<size_t>(decoded_bytes));
      std::memcpy(grow->data() + *written, frame_.data(), static_cast<size_t>(decoded_bytes));
      *written += decoded_bytes;
      continue;
    }
    if (limit > 0) {
      // A full buffer does not end the loop: later packets are still decoded, so the decoder's
      // state keeps pace with the stream, and only their PCM is dropped.
      if (*written >= limit) {
        RZ_LOGW(kTag, "  Out buffer is overflow!! Offset is %d and limited buffer %d.", *written,
                limit);
        continue;
      }
      if (*written + decoded_bytes > limit) {
        // With a limit of 1000 and 640 bytes written, a 640-byte packet is cut to 360.
        const int room = limit - *written;
        RZ_LOGW(kTag,
                "  Offset %d + decoded_bytes %d > limited buffer %d. Now modify decoded bytes to "
                "%d.",
                *written, decoded_bytes, limit, room);
        decoded_bytes = room;
      }
    }
    // With a limit of 0 or less nothing is cut, so out must have room for 120 ms per packet.
    std::memcpy(out + *written, frame_.data(), static_cast<size_t>(decoded_bytes));
    *written += decoded_bytes;
  }
}

int OggOpusDecoder::Decode(const unsigned char* chunk, int bytes, unsigned char* out, int limit) {
  return DecodeChunk(chunk, bytes, out, limit, nullptr);
}

int OggOpusDecoder::Decode(const unsigned char* chunk, int bytes, std::vector<uint8_t>* out) {
  if (out == nullptr) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  out->clear();
  // DecodeChunk refuses a null out, so it gets this byte; with a vector given, nothing is written
  // to it.
  unsigned char unused = 0;
  return DecodeChunk(chunk, bytes, &unused, 0, out);
}

int OggOpusDecoder::DecodeChunk(const unsigned char* chunk, int bytes, unsigned char* out,
                                int limit, std::vector<uint8_t>* grow) {
  if (chunk == nullptr || out == nullptr || bytes < 1) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  if (!created_ || !sync_ready_) return kOggOpusNotCreated;
  char* buffer = ogg_sync_buffer(&oy_, bytes);
  if (buffer == nullptr) {
    RZ_LOGE(kTag, "Put data failed: ret=%d!", kOggOpusNoMemory);
  } else {
    std::memcpy(buffer, chunk, static_cast<size_t>(bytes));
    if (ogg_sync_wrote(&oy_, bytes) != 0) {
      RZ_LOGE(kTag, "Put data failed: ret=%d!", kOggOpusSyncWriteFailed);
    }
  }
  int written = 0;
  ogg_page og;
  // A chunk may complete no page or several. Each page is used up before the next is asked for, as
  // og only points into oy_'s buffer.
  for (;;) {
    const int r = ogg_sync_pageout(&oy_, &og);
    if (r == 0) break;
    if (r < 0) continue;  // bytes skipped while resynchronising
    const int serial = ogg_page_serialno(&og);
    // The stream layer can be set up only now, since its serial number comes from the first page.
    if (!stream_init_) {
      if (ogg_stream_init(&os_, serial) != 0) {
        RZ_LOGE(kTag, "Get page failed: status=%d!", kOggOpusStreamInitFailed);
        return kOggOpusStreamInitFailed;
      }
      stream_init_ = true;
    } else if (os_.serialno != serial || ogg_page_bos(&og)) {
      // A beginning-of-stream page starts a new logical stream even when its
      // serial number repeats.
      ogg_stream_reset_serialno(&os_, serial);
    }
    if (ogg_stream_pagein(&os_, &og) != 0) {
      RZ_LOGE(kTag, "Get page failed: status=%d!", kOggOpusPageInFailed);
      return kOggOpusPageInFailed;
    }
    ProcessPackets(serial, out, limit, &written, grow);
  }
  return written;
}

int OggOpusDecoder::Destroy() {
  if (decoder_) opus_multistream_decoder_destroy(decoder_);
  decoder_ = nullptr;
  decoder_rate_ = decoder_channels_ = 0;
  // os_ and oy_ are cleared only if they were initialised, which also lets Destroy run on an
  // object never created or already destroyed.
  if (stream_init_) ogg_stream_clear(&os_);
  stream_init_ = false;
  if (sync_ready_) ogg_sync_clear(&oy_);
  sync_ready_ = false;
  std::vector<int16_t>().swap(frame_);
  frame_samples_ = 0;
  selected_ = false;
  packet_count_ = 0;
  created_ = false;
  return 0;
}

}  // namespace redezur
