#ifndef REDEZUR_RUNTIME_DEBUG_WAV_OUT_FILE_H
#define REDEZUR_RUNTIME_DEBUG_WAV_OUT_FILE_H

#include <cstdint>
#include <cstdio>

namespace redezur {

// Owns the scratch buffer that samples are converted in before writing.
class WavFileBase {
 public:
  WavFileBase() = default;
  virtual ~WavFileBase();
  WavFileBase(const WavFileBase&) = delete;
  WavFileBase& operator=(const WavFileBase&) = delete;

 protected:
  // At least bytes long; grows, never shrinks.
  void* GetConvBuffer(int bytes);

 private:
  char* conv_buffer_ = nullptr;
  int conv_buffer_size_ = 0;
};

// Writes one RIFF/WAVE file of 8- or 16-bit PCM. The sizes in the header
// are filled in when the object is destroyed. Errors are raised as
// std::runtime_error.
class WavOutFile : protected WavFileBase {
 public:
  static constexpr int kHeaderSize = 56;

  WavOutFile(const char* path, int sample_rate, int bits, int channels);
  ~WavOutFile() override;

  void WriteSamples(const short* samples, int count);
  void WriteBytes(const unsigned char* data, int count);

 private:
  void WriteHeader();
  void FillHeader(unsigned char* header) const;
  void CloseFile();

  FILE* file_ = nullptr;
  int sample_rate_;
  int bits_;
  int channels_;
  uint32_t riff_size_ = 0;
  uint32_t frames_ = 0;
  uint32_t header_data_size_ = 0;
  uint32_t data_bytes_ = 0;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_DEBUG_WAV_OUT_FILE_H
