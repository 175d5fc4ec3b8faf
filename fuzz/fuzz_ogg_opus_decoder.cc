// Ogg pages and length-prefixed packets from the service, through every
// downlink decoder. The first byte picks the format, the capacity and how
// the rest is split into chunks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/codec/audio_decoder.h"
#include "redezur/log.h"

namespace {

const char* const kFormats[] = {"opus", "opu", "opu2", "raw-opus"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t split = data[1];
  data += 2;
  size -= 2;
  const char* format = kFormats[mode & 3];
  const int rates[] = {8000, 16000, 24000, 48000};
  const int rate = rates[(mode >> 2) & 3];
  static redezur::AudioDecoder* decoders[4][4] = {};
  static bool quiet = [] {
    redezur::logsdk::Log::SetLevel(5);
    return true;
  }();
  (void)quiet;
  auto*& dec = decoders[mode & 3][(mode >> 2) & 3];
  int err = 0;
  if (dec == nullptr || (mode & 0x80)) {
    delete dec;
    dec = new redezur::AudioDecoder();
    dec->TryCreateAudioDecoder(format, 1, rate, &err);
  }
  // Capacity: 0 (sized for 120 ms per packet) or a small exact buffer.
  const bool bounded = (mode & 0x40) != 0;
  const int max_packet = dec->MaxPacketPcmBytes();
  const size_t chunk = split == 0 ? size : split;
  // Packets with audio take at least one byte each, so 120 ms per byte fed
  // is what "120 ms per packet" can come to for any one call.
  const size_t room = bounded ? (split % 61) + 1 : static_cast<size_t>(max_packet) * (size + 1);
  std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
  size_t at = 0;
  while (at < size) {
    const size_t n = size - at < chunk ? size - at : chunk;
    const int got = dec->AudioDecoding(data + at, static_cast<int>(n), out.get(),
                                       bounded ? static_cast<int>(room) : 0);
    if (got > static_cast<int>(room)) __builtin_trap();
    at += n;
  }
  return 0;
}
