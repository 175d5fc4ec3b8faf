#ifndef REDEZUR_AEC_ENGINE_AEC_INPUT_BUFFER_H
#define REDEZUR_AEC_ENGINE_AEC_INPUT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace redezur {

// Byte ring of the aligner. Overflow keeps the newest bytes and logs.
class AecInputBuffer {
 public:
  explicit AecInputBuffer(std::string name) : name_(std::move(name)) {}

  void Reset(uint64_t capacity);
  // Clears counters and positions, keeps the storage.
  void Clear();
  bool Write(const uint8_t* src, uint64_t n);
  bool Read(uint8_t* dst, uint64_t n);

  uint64_t filled() const { return filled_; }
  uint64_t total() const { return total_; }
  uint64_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint64_t total_ = 0;
  uint64_t capacity_ = 0;
  uint64_t write_pos_ = 0;
  uint64_t read_pos_ = 0;
  uint64_t filled_ = 0;
  std::string name_;
};

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_AEC_INPUT_BUFFER_H
