#ifndef REDEZUR_RUNTIME_BUFFER_PAGE_MEMORY_H
#define REDEZUR_RUNTIME_BUFFER_PAGE_MEMORY_H

#include <cstddef>

namespace redezur {

// Zeroed memory straight from the system's pages, for the audio rings: a
// page costs resident memory only once it is written, and freeing or
// zeroing gives the pages back. Rings from the heap were zeroed (every page
// resident at once), and a host that reconnects for hours saw the freed
// megabytes kept by the allocator instead of returned.
class PageMemory {
 public:
  PageMemory() = default;
  ~PageMemory() { Free(); }
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  // Replaces what it held with `bytes` zeroed bytes; false (and empty) when
  // the system has none. Zero bytes hold nothing.
  bool Allocate(size_t bytes);
  void Free();
  // Every byte zero again; the pages go back until written.
  void Zero() { Zero(size_, 0); }
  // The first `bytes` bytes zero again, the rest kept. Of them, the pages
  // within the first `keep` bytes stay resident and are cleared in place;
  // the whole pages past those go back until written, and a part page is
  // cleared in place. A ring passes how far it wrote since it was last
  // zeroed, so an unwritten ring costs nothing, and what it writes first
  // again as `keep`: giving pages back is a system call that stops every
  // thread of the process on its way out of the address space, and a page
  // given back costs a fault when the ring writes it again.
  void Zero(size_t bytes, size_t keep);
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // whole pages
};

// What a ring keeps resident of the pages it wrote when it is emptied
// (Zero's `keep`): it writes from its start again, and 256 KiB is 8 s of
// 16 kHz audio, more than most turns hold. The rest goes back.
constexpr size_t kRingBytesKeptOnReset = 256 * 1024;

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_BUFFER_PAGE_MEMORY_H
