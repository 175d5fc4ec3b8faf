#ifndef REDEZUR_AUDIO_CODEC_DATA_ENCODER_H
#define REDEZUR_AUDIO_CODEC_DATA_ENCODER_H

namespace voredurera {

// Receives a range of encoded keyword audio; returns the bytes accepted.
using DataEncoderCallback = int (*)(const unsigned char* data, int bytes, void* user);

// One row of the keyword-audio encoder type table: the type's defaults for
// the spotting service's encoder settings.
struct DataEncoderTypeInfo {
  int type;
  const char* name;
  int bitrate;
  int complexity;
  int callback_period_ms;
  int callback_period_frames;
  int max_frames_per_callback;
  int max_bytes_per_callback;
};

enum DataEncoderTypeNumber {
  kDataEncoderOggOpus = 0,
  kDataEncoderOpu = 1,
  kDataEncoderPcm = 2,
  kDataEncoderFeat = 3,
  kDataEncoderNone = 4,
};

// Result codes of the keyword-audio encoders.
enum DataEncoderCode {
  kDataEncoderNotInitialized = 106,
  kDataEncoderCreateFailed = 705,
  kDataEncoderEncodeFailed = 706,
  kDataEncoderFlushBeforeInit = 708,
  kDataEncoderUninitBeforeInit = 709,
};

extern const DataEncoderTypeInfo kDataEncoderTypes[5];

// Number of the first table row whose name equals `name` ignoring case, or -1.
int DataEncoderTypeFromString(const char* name);

// Encodes the spotter's keyword audio, 20 ms of 16-bit mono PCM per call.
class DataEncoder {
 public:
  virtual ~DataEncoder() = default;

  virtual int GetType() = 0;
  virtual int Init(DataEncoderCallback callback, void* user, int sample_rate) = 0;
  virtual int Encode(const unsigned char* pcm, int bytes) = 0;
  virtual int Flush() = 0;
  virtual int Uninit() = 0;
  virtual void SetSampleRate(int rate) = 0;
  virtual void SetBitrate(int bitrate) = 0;
  virtual int GetBitrate() = 0;
  virtual void SetComplexity(int complexity) = 0;
  virtual int GetComplexity() = 0;

  // 0 makes the Ogg Opus encoder, 1 the length-prefixed raw one, anything
  // else null. The caller owns the object.
  static DataEncoder* Create(int type);
  // Deletes *encoder (does not clear the caller's pointer).
  static void Destroy(DataEncoder** encoder);
};

}  // namespace voredurera

#endif  // REDEZUR_AUDIO_CODEC_DATA_ENCODER_H
