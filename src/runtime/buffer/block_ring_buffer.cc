/*
 * Queues audio bytes in a vector of blocks, oldest first, with filled_ counting the unread bytes.
 * Public calls take mutex_, which is not recursive, so the Locked helpers expect it held and must
 * not call the public ones. In resident mode the blocks with data occupy indexes 0 to used_blocks_
 * - 1: writes append after them, while reads and drops empty the front and then call CompactLocked
 * to restore that order. In growing mode the vector gets one entry per write. Init comes first,
 * since limit_ starts at 0 and longer writes are refused.
 */
#include "runtime/buffer/block_ring_buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr char kTag[] = "BlockRingBuffer";
}  // namespace

BlockRingBuffer::~BlockRingBuffer() { Release(); }

// Counts two bytes per sample: 640 bytes at 16000 Hz are 320 samples, at 16 per ms, so 20 ms. A
// rate below 1000 would make the divisor 0, hence the early return.
int64_t BlockRingBuffer::DurationMs(int64_t bytes) const {
  if (sample_rate_ < 1000) {
    return 0;
  }
  return bytes / 2 / (sample_rate_ / 1000);
}

void BlockRingBuffer::FreeBlocksLocked() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  pool_.Free();
  written_ = 0;
}

// Keeps the furthest pool offset written, which tells Reset how much to zero. Blocks trade pool
// slots in CompactLocked, so a later write can end at a lower offset; the maximum keeps the mark
// from moving back.
void BlockRingBuffer::NoteWrittenLocked(const uint8_t* end) {
  const size_t offset = static_cast<size_t>(end - reinterpret_cast<const uint8_t*>(pool_.data()));
  written_ = std::max(written_, offset);
}

int BlockRingBuffer::Init(const char* name, int limit, int sample_rate, bool resident,
                          int element_size, int element_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const char* shown = name ? name : "";
  // Checked before any member changes, so a refused Init leaves the ring as it was. The product is
  // taken in 64 bits because the pool size is later computed as an int.
  if (resident && (element_size <= 0 || element_count <= 0 ||
                   static_cast<int64_t>(element_size) * element_count > INT_MAX)) {
    RZ_LOGE(kTag, "%s invalide params!!", shown);
    return -53;
  }
  name_ = shown;
  FreeBlocksLocked();
  resident_ = resident;
  limit_ = limit;
  sample_rate_ = sample_rate < 1 ? 16000 : sample_rate;
  element_size_ = element_size;
  element_count_ = element_count;
  filled_ = 0;
  used_blocks_ = 0;
  RZ_LOGI(kTag,
          "%s(%p) ringbuffer ready to init with resident memory(%s), limit size %dbytes, element "
          "size %dbytes and count %d, with sample_rate(%d)",
          name_.c_str(), static_cast<void*>(this), resident_ ? "true" : "false", limit_,
          element_size_, element_count_, sample_rate_);
  if (!resident_) {
    return 0;
  }
  // The pool comes zeroed and costs resident memory only where written.
  if (!pool_.Allocate(static_cast<size_t>(element_size_) * static_cast<size_t>(element_count_))) {
    RZ_LOGE(kTag, "new %dbytes failed in BlockRingbufferInit", element_size_ * element_count_);
    // A count of 0 makes limit_ 0 below, so later writes are refused instead of reaching a missing
    // pool.
    element_count_ = 0;
  }
  blocks_.reserve(static_cast<size_t>(element_count_));
  for (int i = 0; i < element_count_; ++i) {
    Block block;
    block.data = reinterpret_cast<uint8_t*>(pool_.data()) + static_cast<size_t>(i) * element_size_;
    block.capacity = static_cast<uint32_t>(element_size_);
    block.index = i;
    blocks_.push_back(std::move(block));
  }
  // The pool is what was actually allocated; counting blocks that do not
  // exist would let writes claim space they cannot store.
  element_count_ = static_cast<int>(blocks_.size());
  // The pool's size replaces the caller's limit in resident mode.
  limit_ = element_count_ * element_size_;
  return 0;
}

// Moves the filled blocks to the front in their order, so the newest is again at used_blocks_ - 1.
// Fill levels 0, 0, 5, 7 become 5, 7, 0, 0. A filled first block means nothing was emptied ahead
// of it, as blocks are emptied from the front.
void BlockRingBuffer::CompactLocked() {
  if (used_blocks_ <= 0 || blocks_.empty() || blocks_[0].filled > 0) {
    return;
  }
  size_t dst = 0;
  for (size_t src = 0; src < blocks_.size(); ++src) {
    Block& from = blocks_[src];
    if (from.filled == 0) {
      continue;
    }
    if (src != dst) {
      // Pool blocks are equal: the emptied one takes the other's bytes by
      // trading places, not by a copy.
      Block& to = blocks_[dst];
      std::swap(to.data, from.data);
      std::swap(to.index, from.index);
      to.filled = from.filled;
      to.timestamp = from.timestamp;
      to.read_offset = from.read_offset;
      from.filled = 0;
      from.timestamp = 0;
      from.read_offset = 0;
    }
    ++dst;
  }
}

int BlockRingBuffer::Write(const void* source, int length, uint64_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(source, length, timestamp);
}

// Room left without dropping anything. Bytes already read from the newest block are not reusable
// yet: with a capacity of 100, 20 read and 50 unread, its tail has 30, and two empty blocks bring
// the total to 230.
int BlockRingBuffer::FreeBytesLocked() const {
  if (!resident_) return limit_ - filled_;
  const Block* tail = used_blocks_ > 0 ? &blocks_[static_cast<size_t>(used_blocks_ - 1)] : nullptr;
  int tail_room = 0;
  if (tail != nullptr) {
    tail_room = static_cast<int>(tail->capacity - tail->read_offset - tail->filled);
  }
  return tail_room + (element_count_ - used_blocks_) * element_size_;
}

int BlockRingBuffer::GetLimit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

int BlockRingBuffer::WriteIfRoom(const void* source, int length, uint64_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Invalid or oversized input goes on to WriteLocked, which logs and refuses it. Check and write
  // share one lock, so no other writer can take the room in between.
  if (source != nullptr && length > 0 && length <= limit_ && length > FreeBytesLocked()) return 0;
  return WriteLocked(source, length, timestamp);
}

int BlockRingBuffer::WriteLocked(const void* source, int length, uint64_t timestamp) {
  if (source == nullptr) {
    RZ_LOGE(kTag, "illegal input buf !!!");
    return 0;
  }
  if (length <= 0) {
    RZ_LOGE(kTag, "illegal input %d !!!", length);
    return 0;
  }
  if (length > limit_) {
    RZ_LOGW(kTag, "ring buffer limit size(%dbytes) less than buf_in(%dbytes).", limit_, length);
    return 0;
  }
  const uint8_t* src = static_cast<const uint8_t*>(source);
  if (resident_) {
    // The newest block's free tail is used before empty blocks, so that the
    // pool holds its full size of small writes rather than one write per
    // block (32 host frames of 20 ms would otherwise fill a 16 s ring).
    Block* tail = used_blocks_ > 0 ? &blocks_[static_cast<size_t>(used_blocks_ - 1)] : nullptr;
    int tail_room = 0;
    if (tail != nullptr) {
      tail_room = static_cast<int>(tail->capacity - tail->read_offset - tail->filled);
    }
    const int free_bytes = tail_room + (element_count_ - used_blocks_) * element_size_;
    if (length > free_bytes) {
      // With three full blocks of 100 bytes, a write of 150 has an excess of 150, then 50, then
      // -50: two blocks go. The length check against limit_ ensures that dropping blocks can free
      // enough.
      int excess = length - free_bytes;
      int dropped = 0;
      for (Block& block : blocks_) {
        if (excess <= 0) {
          break;
        }
        if (block.filled == 0) {
          continue;
        }
        // A block frees its whole capacity, except the newest one, whose
        // tail room was counted already.
        const int frees = &block == tail ? static_cast<int>(block.capacity) - tail_room
                                         : static_cast<int>(block.capacity);
        dropped += static_cast<int>(block.filled);
        filled_ -= static_cast<int>(block.filled);
        block.read_offset = 0;
        block.filled = 0;
        block.timestamp = 0;
        --used_blocks_;
        excess -= frees;
      }
      RZ_LOGW(kTag, "%s ringbuffer full, dropped the oldest %dbytes.", name_.c_str(), dropped);
      CompactLocked();
      // Compaction moves contents between Block objects, so the old pointer may now name an empty
      // block.
      tail = used_blocks_ > 0 ? &blocks_[static_cast<size_t>(used_blocks_ - 1)] : nullptr;
    }
    int remaining = length;
    int64_t current = static_cast<int64_t>(timestamp);
    if (tail != nullptr) {
      const int end = static_cast<int>(tail->read_offset + tail->filled);
      const int take = std::min(remaining, static_cast<int>(tail->capacity) - end);
      if (take > 0) {
        memcpy(tail->data + end, src, static_cast<size_t>(take));
        NoteWrittenLocked(tail->data + end + take);
        tail->filled += static_cast<uint32_t>(take);
        remaining -= take;
        // The next block is stamped with the time of its own first byte: at 16000 Hz, a write
        // stamped 1000 that puts 320 bytes in the tail starts the next block at 1010.
        current += DurationMs(take);
      }
    }
    // Filled blocks are all at the front here, so the first empty one directly follows the newest
    // and the audio stays in order.
    for (Block& block : blocks_) {
      if (remaining == 0) {
        break;
      }
      if (block.filled > 0) {
        continue;
      }
      int take = std::min(remaining, static_cast<int>(block.capacity));
      memcpy(block.data, src + (length - remaining), static_cast<size_t>(take));
      NoteWrittenLocked(block.data + take);
      block.read_offset = 0;
      block.filled = static_cast<uint32_t>(take);
      block.timestamp = current;
      ++used_blocks_;
      remaining -= take;
      current += DurationMs(take);
    }
  } else {
    if (filled_ + length > limit_) {
      // Growing mode drops the exact number of bytes. With a limit of 1000, blocks of 150 and 750
      // and a write of 300, drop is 200: the first block goes and the second loses 50 from its
      // front, leaving 700 before the write.
      int drop = filled_ + length - limit_;
      size_t gone = 0;
      while (drop > 0 && gone < blocks_.size()) {
        Block& block = blocks_[gone];
        if (static_cast<int>(block.filled) > drop) {
          block.read_offset += static_cast<uint32_t>(drop);
          block.filled -= static_cast<uint32_t>(drop);
          block.timestamp += DurationMs(drop);
          drop = 0;
        } else {
          drop -= static_cast<int>(block.filled);
          ++gone;
        }
      }
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<long>(gone));
      filled_ = limit_ - length;
    }
    Block block;
    // Reserving the slot here keeps a failed vector growth inside the try; the push_back below
    // then needs no allocation.
    try {
      block.owned.reset(new uint8_t[static_cast<size_t>(length)]);
      block.data = block.owned.get();
      blocks_.reserve(blocks_.size() + 1);
    } catch (const std::exception& e) {
      RZ_LOGE(kTag, "new %dbytes failed(%s) in BlockRingbufferWriteLocked", length, e.what());
      return 0;
    }
    memcpy(block.data, src, static_cast<size_t>(length));
    block.filled = static_cast<uint32_t>(length);
    block.timestamp = static_cast<int64_t>(timestamp);
    blocks_.push_back(std::move(block));
  }
  filled_ += length;
  return length;
}

int BlockRingBuffer::Read(void* destination, int length, uint64_t* timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (destination == nullptr) {
    RZ_LOGE(kTag, "illegal input buf !!!");
    return 0;
  }
  if (length <= 0) {
    RZ_LOGE(kTag, "illegal input %d !!!", length);
    return 0;
  }
  // An empty ring returns before *timestamp is set, so the caller must look at the returned length
  // first.
  if (filled_ <= 0) {
    return 0;
  }
  uint8_t* dst = static_cast<uint8_t*>(destination);
  int64_t first_ts = 0;
  bool have_ts = false;
  int done = 0;
  size_t index = 0;
  while (done < length && index < blocks_.size()) {
    Block& block = blocks_[index];
    if (block.filled == 0) {
      if (resident_) {
        break;
      }
      ++index;
      continue;
    }
    // A stamp of 0 counts as not set; the first non-zero one among the blocks read is used.
    if (!have_ts && block.timestamp != 0) {
      first_ts = block.timestamp;
      have_ts = true;
    }
    int wanted = length - done;
    // A block only partly read keeps its place: index does not move past it, and its stamp
    // advances with the bytes taken.
    if (static_cast<int>(block.filled) > wanted) {
      memcpy(dst + done, block.data + block.read_offset, static_cast<size_t>(wanted));
      block.read_offset += static_cast<uint32_t>(wanted);
      block.filled -= static_cast<uint32_t>(wanted);
      block.timestamp += DurationMs(wanted);
      done += wanted;
      break;
    }
    memcpy(dst + done, block.data + block.read_offset, block.filled);
    done += static_cast<int>(block.filled);
    if (resident_) {
      block.read_offset = 0;
      block.filled = 0;
      block.timestamp = 0;
      --used_blocks_;
    }
    ++index;
  }
  if (!resident_) {
    // Every block before index was taken whole.
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<long>(index));
  }
  if (timestamp != nullptr) {
    *timestamp = static_cast<uint64_t>(first_ts);
  }
  filled_ -= done;
  if (resident_) {
    CompactLocked();
  }
  return done;
}

int BlockRingBuffer::GetFilledSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_;
}

bool BlockRingBuffer::IsEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ == 0;
}

// Empties the ring but keeps limit_, so it can be written again without Init. Resident mode keeps
// its pool and blocks; growing mode frees its blocks.
void BlockRingBuffer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGD(kTag,
          "ringbuffer(%p) reset with buffer size(%zu) capacity(%zu), resident_mem: %s, "
          "fill_size(%d), element used(%d/%d).",
          static_cast<void*>(this), blocks_.size(), blocks_.capacity(),
          resident_ ? "true" : "false", filled_, used_blocks_, element_count_);
  if (resident_) {
    // Bytes past written_ are still zero, so only the part before it needs clearing.
    pool_.Zero(written_, kRingBytesKeptOnReset);
    written_ = 0;
    // Back in pool order, so that the next writes start at the pool's
    // start again, in the pages kept resident.
    uint8_t* const pool = reinterpret_cast<uint8_t*>(pool_.data());
    for (size_t i = 0; i < blocks_.size(); ++i) {
      Block& block = blocks_[i];
      block.data = pool + i * static_cast<size_t>(element_size_);
      block.index = static_cast<int32_t>(i);
      block.read_offset = 0;
      block.filled = 0;
      block.timestamp = 0;
    }
  } else {
    FreeBlocksLocked();
  }
  filled_ = 0;
  used_blocks_ = 0;
}

// Unlike Reset, this also sets limit_ to 0, so writes are refused until the next Init.
void BlockRingBuffer::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  FreeBlocksLocked();
  limit_ = 0;
  filled_ = 0;
  used_blocks_ = 0;
}

}  // namespace redezur
