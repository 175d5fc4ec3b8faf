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
  void Zero();
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // whole pages
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_BUFFER_PAGE_MEMORY_H
