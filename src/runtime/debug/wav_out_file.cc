/*
 * Writes PCM behind a 56-byte header that is written twice. The constructor puts it down with zero
 * sizes to reserve the space, WriteSamples and WriteBytes add data and count it in data_bytes_,
 * and the destructor writes it again with the final sizes. A failed write closes the file, and a
 * null file_ then turns the later writes and the destructor's header update into no-ops.
 */
#include "runtime/debug/wav_out_file.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace redezur {

namespace {

void PutU16(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value & 0xff);
  at[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

void PutU32(unsigned char* at, uint32_t value) {
  PutU16(at, value & 0xffff);
  PutU16(at + 2, value >> 16);
}

}  // namespace

WavFileBase::~WavFileBase() { delete[] conv_buffer_; }

void* WavFileBase::GetConvBuffer(int bytes) {
  if (conv_buffer_size_ < bytes) {
    // Rounds to a multiple of 8 with at least 8 bytes to spare, so slightly larger requests need
    // no new allocation: 10 gives 25 & ~7 = 24. Old contents are not carried over.
    int size = (bytes + 15) & ~7;
    delete[] conv_buffer_;
    conv_buffer_ = new char[static_cast<size_t>(size)];
    conv_buffer_size_ = size;
  }
  return conv_buffer_;
}

WavOutFile::WavOutFile(const char* path, int sample_rate, int bits, int channels)
    : sample_rate_(sample_rate), bits_(bits), channels_(channels) {
  file_ = path != nullptr ? fopen(path, "wb") : nullptr;
  if (file_ == nullptr) {
    throw std::runtime_error(std::string("Error : Unable to open file \"") + (path ? path : "") +
                             "\" for writing.");
  }
  WriteHeader();
}

WavOutFile::~WavOutFile() {
  if (file_ == nullptr) {
    return;
  }
  uint32_t block_align = static_cast<uint32_t>(bits_ * channels_ / 8);
  // The RIFF size leaves out its own first 8 bytes, so it is the data plus 56 - 8 = 48. For 16-bit
  // stereo, 32000 data bytes give 32048 here and 32000 / 4 = 8000 frames.
  riff_size_ = data_bytes_ + 48;
  header_data_size_ = data_bytes_;
  frames_ = block_align == 0 ? 0 : data_bytes_ / block_align;
  WriteHeader();
  CloseFile();
}

void WavOutFile::CloseFile() {
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
}

void WavOutFile::FillHeader(unsigned char* h) const {
  uint32_t block_align = static_cast<uint32_t>(bits_ * channels_ / 8);
  memcpy(h, "RIFF", 4);
  PutU32(h + 4, riff_size_);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  PutU32(h + 16, 16);
  // Format code 1 is uncompressed PCM. Multi-byte fields go through PutU16 and PutU32, which makes
  // them little-endian on every host.
  PutU16(h + 20, 1);
  PutU16(h + 22, static_cast<uint32_t>(channels_));
  PutU32(h + 24, static_cast<uint32_t>(sample_rate_));
  PutU32(h + 28, static_cast<uint32_t>(sample_rate_) * block_align);
  PutU16(h + 32, block_align);
  PutU16(h + 34, static_cast<uint32_t>(bits_));
  memcpy(h + 36, "fact", 4);
  PutU32(h + 40, 4);
  PutU32(h + 44, frames_);
  memcpy(h + 48, "data", 4);
  PutU32(h + 52, header_data_size_);
}

void WavOutFile::WriteHeader() {
  if (file_ == nullptr) {
    return;
  }
  unsigned char header[kHeaderSize];
  FillHeader(header);
  if (fseek(file_, 0, SEEK_SET) != 0 ||
      fwrite(header, 1, sizeof(header), file_) != sizeof(header)) {
    CloseFile();
    return;
  }
  // Back to the end, so that samples follow the header instead of overwriting what comes after it.
  fseek(file_, 0, SEEK_END);
}

void WavOutFile::WriteSamples(const short* samples, int count) {
  if (count < 1 || samples == nullptr || file_ == nullptr) {
    return;
  }
  if (bits_ == 16) {
    unsigned char* buf = static_cast<unsigned char*>(GetConvBuffer(count * 2));
    // WAV data is little-endian whatever the host is.
    for (int i = 0; i < count; ++i) {
      PutU16(buf + 2 * i, static_cast<uint16_t>(samples[i]));
    }
    size_t written = fwrite(buf, 2, static_cast<size_t>(count), file_);
    // Counted in full even after a short write; the file is then closed and the count no longer
    // reaches a header.
    data_bytes_ += static_cast<uint32_t>(count) * 2;
    if (written != static_cast<size_t>(count)) {
      CloseFile();
    }
  } else if (bits_ == 8) {
    unsigned char* buf = static_cast<unsigned char*>(GetConvBuffer(count));
    for (int i = 0; i < count; ++i) {
      // 8-bit WAV samples are unsigned with silence at 128: -32768 becomes 0, 0 becomes 128 and
      // 32767 becomes 127 + 128 = 255.
      buf[i] = static_cast<unsigned char>((samples[i] / 256 + 128) & 0xff);
    }
    WriteBytes(buf, count);
  } else {
    // Closing first means that this throws once; later calls return at the null file_ test.
    CloseFile();
    throw std::runtime_error(
        "\nOnly 8/16 bit sample WAV files supported in integer compilation. Can't open WAV file "
        "with " +
        std::to_string(bits_) + " bit sample format.");
  }
}

void WavOutFile::WriteBytes(const unsigned char* data, int count) {
  if (count < 1 || data == nullptr || file_ == nullptr) {
    return;
  }
  size_t written = fwrite(data, 1, static_cast<size_t>(count), file_);
  data_bytes_ += static_cast<uint32_t>(count);
  if (written != static_cast<size_t>(count)) {
    CloseFile();
  }
}

}  // namespace redezur
