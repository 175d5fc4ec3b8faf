#include "runtime/buffer/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace redezur {
namespace {

size_t PageSize() {
  static const size_t size = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
  }();
  return size;
}

}  // namespace

bool PageMemory::Allocate(size_t bytes) {
  Free();
  if (bytes == 0) return true;
  const size_t page = PageSize();
  if (bytes > static_cast<size_t>(-1) - page) return false;
  const size_t mapped = (bytes + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  size_ = bytes;
  mapped_ = mapped;
  return true;
}

void PageMemory::Free() {
  if (data_ != nullptr) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void PageMemory::Zero(size_t bytes, size_t keep) {
  if (data_ == nullptr) return;
  const size_t page = PageSize();
  bytes = std::min(bytes, size_);
  const size_t kept = std::min(bytes, (std::min(keep, size_) + page - 1) / page * page);
  if (bytes <= kept) {
    std::memset(data_, 0, bytes);
    return;
  }
  // The whole pages after the kept ones, up to the mapping's end when the
  // bytes reach the last page: past size_ nothing is kept.
  const size_t end = bytes == size_ ? mapped_ : bytes / page * page;
  size_t cleared = kept;
  // A private anonymous page reads as zeros again after this.
  if (end > kept && madvise(data_ + kept, end - kept, MADV_DONTNEED) == 0) {
    cleared = std::min(end, size_);
  }
  std::memset(data_, 0, kept);
  if (bytes > cleared) std::memset(data_ + cleared, 0, bytes - cleared);
}

}  // namespace redezur
