// The codec wrappers against raw libopus calls on the same PCM in the same
// run, and the heap allocations each steady-state frame makes (counter
// "allocs_per_frame", counting malloc and operator new of every library).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/codec/audio_decoder.h"
#include "audio/codec/audio_encoder.h"
#include "common/alloc_counter.h"
#include "redezur/log.h"

namespace {

// At this rate 320 samples are 20 ms and 1600 samples are 100 ms, the two block sizes used below.
constexpr int kRate = 16000;

// Makes a repeatable voice-like signal: a tone around 180 Hz with a 3 Hz wobble, a weaker 900 Hz
// tone and a little noise. The generator's seed is fixed, so every run encodes the same samples.
std::vector<int16_t> MakePcm(int seconds) {
  std::vector<int16_t> pcm(static_cast<size_t>(kRate) * seconds);
  uint32_t x = 1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The noise is taken from the upper half,
    // as the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    const double t = static_cast<double>(i) / kRate;
    const double voice = 6000 * std::sin(2 * M_PI * (180 + 40 * std::sin(2 * M_PI * 3 * t)) * t) +
                         3000 * std::sin(2 * M_PI * 900 * t);
    // The noise spans -300 to 299 and the tones reach at most 9000, so the sum stays within 9300
    // and the cast to int16_t cannot overflow.
    pcm[i] = static_cast<int16_t>(voice + static_cast<int>((x >> 16) % 600) - 300);
  }
  return pcm;
}

// Four seconds are 64000 samples: 200 blocks of 320 or 40 blocks of 1600, with no remainder for
// either size.
const std::vector<int16_t>& Pcm() {
  static const std::vector<int16_t> pcm = MakePcm(4);
  return pcm;
}

// Raises the log threshold to errors, so that lesser messages from the wrappers do not add to the
// timed work.
void Quiet() { redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError); }

// Runs `frame` over the PCM in blocks; after a warm-up pass counts the
// allocations of the timed frames.
template <typename Frame>
void RunFrames(benchmark::State& state, int block_samples, Frame frame) {
  const auto& pcm = Pcm();
  const size_t blocks = pcm.size() / block_samples;
  // Goes through the same callable as the timed loop, so first-call work such as stream headers
  // and buffer growth is done before the allocation count starts.
  for (size_t b = 0; b < blocks; ++b) frame(pcm.data() + b * block_samples);  // warm-up
  size_t b = 0;
  long frames = 0;
  // The counter covers the whole process, so nothing but the frames may allocate between this
  // reading and the one after the loop.
  const long before = redezur::bench::AllocationCount();
  for (auto _ : state) {
    frame(pcm.data() + b * block_samples);
    // Block 199 of 200 is followed by block 0. The codec keeps its state across the jump, so the
    // loop can run for any number of iterations.
    b = (b + 1) % blocks;
    ++frames;
  }
  const long allocs = redezur::bench::AllocationCount() - before;
  state.counters["allocs_per_frame"] = frames ? static_cast<double>(allocs) / frames : 0;
  state.SetItemsProcessed(frames);
}

// The wrapper counts in bytes: 640 bytes in are the 320 samples that the libopus bench passes as a
// frame size.
void BM_Encode_RawOpus_AudioEncoder(benchmark::State& state) {
  Quiet();
  redezur::AudioEncoder enc;
  int err = 0;
  enc.TryCreateAudioEncoder("raw-opus", 1, kRate, &err);
  std::vector<unsigned char> out(640);
  RunFrames(state, 320, [&](const int16_t* block) {
    benchmark::DoNotOptimize(
        enc.AudioEncoding(reinterpret_cast<const unsigned char*>(block), 640, out.data(), 640));
  });
}
BENCHMARK(BM_Encode_RawOpus_AudioEncoder);

void BM_Encode_RawOpus_Libopus(benchmark::State& state) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(27800));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  // Room for 640 bytes of packet, the same limit the wrapper's bench gives.
  std::vector<unsigned char> out(640);
  RunFrames(state, 320, [&](const int16_t* block) {
    benchmark::DoNotOptimize(opus_encode(enc, block, 320, out.data(), 640));
  });
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_Encode_RawOpus_Libopus);

// Each call takes 3200 bytes, or 100 ms. The stream's headers come out with the first chunk, which
// falls in the warm-up, so the timed calls produce audio pages only.
void BM_Encode_OggOpus_AudioEncoder(benchmark::State& state) {
  Quiet();
  redezur::AudioEncoder enc;
  int err = 0;
  enc.TryCreateAudioEncoder("opus", 1, kRate, &err);
  std::vector<unsigned char> out(3200);
  RunFrames(state, 1600, [&](const int16_t* block) {
    benchmark::DoNotOptimize(
        enc.AudioEncoding(reinterpret_cast<const unsigned char*>(block), 3200, out.data(), 3200));
  });
}
BENCHMARK(BM_Encode_OggOpus_AudioEncoder);

void BM_Encode_OggOpus_Libopus(benchmark::State& state) {
  // The same multistream encoder and settings, float input, no paging.
  int err = 0;
  // One channel, one stream and no coupled stream: output channel 0 is stream 0.
  unsigned char map[1] = {0};
  OpusMSEncoder* enc =
      opus_multistream_encoder_create(kRate, 1, 1, 0, map, OPUS_APPLICATION_VOIP, &err);
  opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(27800));
  opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_multistream_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_multistream_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_multistream_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_multistream_encoder_ctl(enc, OPUS_SET_LSB_DEPTH(16));
  std::vector<float> in(1600);
  std::vector<unsigned char> out(6400);
  RunFrames(state, 1600, [&](const int16_t* block) {
    // Scales to the range from -1 up to just below 1, so 16384 becomes 0.5. The conversion is
    // inside the callable and is therefore part of the time measured.
    for (int i = 0; i < 1600; ++i) in[i] = block[i] / 32768.0f;
    benchmark::DoNotOptimize(opus_multistream_encode_float(enc, in.data(), 1600, out.data(), 6400));
  });
  opus_multistream_encoder_destroy(enc);
}
BENCHMARK(BM_Encode_OggOpus_Libopus);

// Encoded material for the decoders: raw packets and Ogg pages of the PCM.
struct Encoded {
  std::vector<std::string> packets;  // raw-opus, 20 ms each
  std::vector<std::string> pages;    // one Ogg chunk per 100 ms block (headers in the first)
};

// Encodes the PCM once, on the first call, and shares the result among the decoder benches. They
// call it ahead of their timed loops, so encoding is never in their figures.
const Encoded& Material() {
  static const Encoded enc = [] {
    Quiet();
    Encoded e;
    const auto& pcm = Pcm();
    redezur::AudioEncoder raw;
    int err = 0;
    raw.TryCreateAudioEncoder("raw-opus", 1, kRate, &err);
    unsigned char out[4000];
    // Gives 200 packets. One encoder makes them all in order, so they form a continuous stream for
    // a decoder.
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      const int n = raw.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data() + at), 640,
                                      out, sizeof(out));
      // The length is passed explicitly because packets are binary and may contain zero bytes.
      e.packets.emplace_back(reinterpret_cast<char*>(out), n);
    }
    redezur::AudioEncoder ogg;
    ogg.TryCreateAudioEncoder("opus", 1, kRate, &err);
    // Gives 40 chunks; the first also carries the headers, so the decoder benches loop over the
    // other 39.
    for (size_t at = 0; at + 1600 <= pcm.size(); at += 1600) {
      const int n = ogg.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data() + at), 3200,
                                      out, sizeof(out));
      e.pages.emplace_back(reinterpret_cast<char*>(out), n);
    }
    return e;
  }();
  return enc;
}

void BM_Decode_RawOpus_AudioDecoder(benchmark::State& state) {
  const auto& m = Material();
  redezur::AudioDecoder dec;
  int err = 0;
  dec.TryCreateAudioDecoder("raw-opus", 1, kRate, &err);
  // 3840 bytes are 1920 samples, or 120 ms at 16 kHz, the longest duration an Opus packet can
  // have.
  std::vector<unsigned char> out(3840);
  for (const std::string& p : m.packets) {  // warm-up
    dec.AudioDecoding(reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()),
                      out.data(), 3840);
  }
  size_t i = 0;
  // Read after the warm-up pass, so what the decoder allocates on its first packets is left out.
  const long before = redezur::bench::AllocationCount();
  long frames = 0;
  for (auto _ : state) {
    const std::string& p = m.packets[i];
    benchmark::DoNotOptimize(dec.AudioDecoding(reinterpret_cast<const unsigned char*>(p.data()),
                                               static_cast<int>(p.size()), out.data(), 3840));
    i = (i + 1) % m.packets.size();
    ++frames;
  }
  state.counters["allocs_per_frame"] =
      frames ? double(redezur::bench::AllocationCount() - before) / frames : 0;
}
BENCHMARK(BM_Decode_RawOpus_AudioDecoder);

void BM_Decode_RawOpus_Libopus(benchmark::State& state) {
  const auto& m = Material();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  // Counted in samples here: the same 120 ms of room as the wrapper's 3840 bytes.
  std::vector<int16_t> out(1920);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& p = m.packets[i];
    benchmark::DoNotOptimize(opus_decode(dec, reinterpret_cast<const unsigned char*>(p.data()),
                                         static_cast<int>(p.size()), out.data(), 1920, 0));
    i = (i + 1) % m.packets.size();
  }
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_Decode_RawOpus_Libopus);

void BM_Decode_OggOpus_AudioDecoder(benchmark::State& state) {
  const auto& m = Material();
  redezur::AudioDecoder dec;
  int err = 0;
  dec.TryCreateAudioDecoder("opus", 1, kRate, &err);
  std::vector<unsigned char> out(4 * 3840);
  // Headers once, then the audio pages round and round.
  dec.AudioDecoding(reinterpret_cast<const unsigned char*>(m.pages[0].data()),
                    static_cast<int>(m.pages[0].size()), out.data(), static_cast<int>(out.size()));
  // Index 0 holds the headers, already consumed above, so replay starts at the first chunk with
  // audio alone.
  size_t i = 1;
  for (size_t k = 1; k < m.pages.size(); ++k) {
    dec.AudioDecoding(reinterpret_cast<const unsigned char*>(m.pages[k].data()),
                      static_cast<int>(m.pages[k].size()), out.data(),
                      static_cast<int>(out.size()));
  }
  const long before = redezur::bench::AllocationCount();
  long frames = 0;
  for (auto _ : state) {
    const std::string& p = m.pages[i];
    benchmark::DoNotOptimize(dec.AudioDecoding(reinterpret_cast<const unsigned char*>(p.data()),
                                               static_cast<int>(p.size()), out.data(),
                                               static_cast<int>(out.size())));
    // Wraps to 1 and not 0: after chunk 39 comes chunk 1, and the decoder is not given the headers
    // a second time.
    i = i + 1 < m.pages.size() ? i + 1 : 1;
    ++frames;
  }
  state.counters["allocs_per_frame"] =
      frames ? double(redezur::bench::AllocationCount() - before) / frames : 0;
}
BENCHMARK(BM_Decode_OggOpus_AudioDecoder);

void BM_Decode_OggOpus_Libopus(benchmark::State& state) {
  // The audio packets of the same pages through the multistream decoder.
  const auto& m = Material();
  // The packets are unwrapped before the loop, so the libopus figure contains no Ogg parsing while
  // the wrapper's does.
  std::vector<std::string> packets;
  for (size_t k = 1; k < m.pages.size(); ++k) {
    const std::string& page = m.pages[k];
    const unsigned char* h = reinterpret_cast<const unsigned char*>(page.data());
    // An Ogg page header has 27 fixed bytes, the last of them the segment count, followed by one
    // length byte per segment and then the payload.
    const int segs = h[26];
    size_t len = 0;
    // A packet's size is the sum of its segment lengths: 300 bytes are stored as 255 and 45, so
    // the payload starts at byte 29. This treats each chunk as one page with one packet; more
    // packets in a page would be joined into one.
    for (int s = 0; s < segs; ++s) len += h[27 + s];
    packets.emplace_back(page.substr(27 + segs, len));
  }
  int err = 0;
  unsigned char map[1] = {0};
  OpusMSDecoder* dec = opus_multistream_decoder_create(kRate, 1, 1, 0, map, &err);
  // A 100 ms packet decodes to 1600 samples, which fits.
  std::vector<int16_t> out(1920);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& p = packets[i];
    benchmark::DoNotOptimize(
        opus_multistream_decode(dec, reinterpret_cast<const unsigned char*>(p.data()),
                                static_cast<int>(p.size()), out.data(), 1920, 0));
    i = (i + 1) % packets.size();
  }
  opus_multistream_decoder_destroy(dec);
}
BENCHMARK(BM_Decode_OggOpus_Libopus);

}  // namespace

BENCHMARK_MAIN();
