/*
 * Describes and writes the length prefix ahead of each raw Opus packet, with WriteRawOpusPrefix
 * checking the length against RawOpusMaxPacket before it touches out.
 */
#include "audio/codec/raw_opus_framing.h"

#include "audio/codec/audio_codec_type.h"

namespace redezur {

int RawOpusPrefixBytes(int type) {
  switch (type) {
    case kAudioCodecOpu: return 1;
    case kAudioCodecOpu2: return 2;
    default: return 0;
  }
}

int RawOpusMaxPacket(int type) {
  switch (type) {
    case kAudioCodecOpu: return 0xFF;
    case kAudioCodecOpu2: return 0xFFFF;
    default: return 0x7FFFFFFF;
  }
}

int WriteRawOpusPrefix(int type, int length, unsigned char* out) {
  if (length < 0 || length > RawOpusMaxPacket(type)) return -1;
  switch (type) {
    case kAudioCodecOpu: out[0] = static_cast<unsigned char>(length); return 1;
    case kAudioCodecOpu2:
      // Low byte first: 300 is written as 2C 01, while the one-byte type refuses it with -1.
      out[0] = static_cast<unsigned char>(length & 0xFF);
      out[1] = static_cast<unsigned char>((length >> 8) & 0xFF);
      return 2;
    default: return 0;
  }
}

}  // namespace redezur
