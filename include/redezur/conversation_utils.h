#ifndef REDEZUR_CONVERSATION_UTILS_H
#define REDEZUR_CONVERSATION_UTILS_H

#include <string>
#include <vector>

#include "redezur/export.h"

namespace redezur {

class ConversationUtilsImpl;

// A toolbox the host can use without a conversation: the library's own
// audio encoder and decoder, Base64 and random identifiers.
//
// Formats: "pcm" (no codec), "opus" (Ogg Opus), "opu" (one-byte length and
// the packet), "opu2" (16-bit little-endian length and the packet) and
// "raw-opus" (the bare packet). Results are 0 or a byte count on success,
// negative codes on failure.
class ConversationUtils {
 public:
  // Each object has its own encoder and decoder, none until created.
  REDEZUR_EXPORT ConversationUtils();
  REDEZUR_EXPORT ~ConversationUtils();
  ConversationUtils(const ConversationUtils&) = delete;
  ConversationUtils& operator=(const ConversationUtils&) = delete;

  // A new object, or null when it cannot be made.
  REDEZUR_EXPORT static ConversationUtils* CreateConversationUtils();
  // Deletes an object made by CreateConversationUtils; null is ignored.
  REDEZUR_EXPORT static void DestroyConversationUtils(void* utils);

  // Makes the encoder for format, mono when channels is below 2, at
  // sample_rate (16000 when below 1): 0, or a negative code with the
  // codec's own in *error_code (error_code may be null). An encoder of the
  // same format is kept; one of another format is replaced. "pcm" needs
  // none and returns 0.
  REDEZUR_EXPORT int TryCreateAudioEncoder(std::string format, int channels, int sample_rate,
                                           int* error_code);
  // The same, but always a new encoder.
  REDEZUR_EXPORT int RecreateAudioEncoder(std::string format, int channels, int sample_rate,
                                          int* error_code);
  // 0, or -402 when there is no encoder.
  REDEZUR_EXPORT int DestroyAudioEncoder();
  // The next "opus" block starts a new Ogg stream with its own headers.
  REDEZUR_EXPORT int AudioEncoderSoftRestart();
  // Encodes one block of GetFrameSampleBytes() bytes; returns the bytes
  // written to output (never more than output_capacity).
  REDEZUR_EXPORT int AudioEncoding(const unsigned char* pcm, int bytes, unsigned char* output,
                                   int output_capacity);
  // The PCM bytes one AudioEncoding call takes: 20 ms at the encoder's
  // rate for "opu", "opu2" and "raw-opus"; for "opus" the Ogg writer's
  // frame (100 ms unless set). -402 without an encoder.
  REDEZUR_EXPORT int GetFrameSampleBytes();
  // Sets the "opus" frame in bytes: 10, 20, 40, 60, 100 or 120 ms of
  // audio, else -432. The other formats keep 20 ms and return 0.
  REDEZUR_EXPORT int SetFrameSampleBytes(int bytes);

  // Makes the decoder, as TryCreateAudioEncoder does the encoder, for
  // channels (1 or 2) of audio at sample_rate, which it must be given
  // (-405 below 1).
  REDEZUR_EXPORT int TryCreateAudioDecoder(std::string format, int channels, int sample_rate,
                                           int* error_code);
  // The same, but always a new decoder.
  REDEZUR_EXPORT int RecreateAudioDecoder(std::string format, int channels, int sample_rate,
                                          int* error_code);
  // 0, or -403 when there is no decoder.
  REDEZUR_EXPORT int DestroyAudioDecoder();
  // Decodes one chunk to 16-bit PCM. Pass the size of output in bytes as
  // output_capacity: nothing is written past it. 0 or less means output
  // holds 120 ms of audio per packet in the chunk.
  REDEZUR_EXPORT int AudioDecoding(const unsigned char* data, int bytes, unsigned char* output,
                                   int output_capacity);

  // Standard Base64 with padding; empty for no data.
  REDEZUR_EXPORT std::string Base64Encode(const std::vector<unsigned char>& data);
  // Base64 of a whole file; empty when it cannot be read.
  REDEZUR_EXPORT std::string Base64EncodeFromFilePath(std::string path);
  // 32 lower-case hexadecimal digits.
  REDEZUR_EXPORT std::string RandomUUID();

 private:
  ConversationUtilsImpl* impl_;
};

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_UTILS_H
