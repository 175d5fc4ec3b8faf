#include "runtime/buffer/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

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

void PageMemory::Zero() {
  if (data_ == nullptr) return;
  // A private anonymous page reads as zeros again after this.
  if (madvise(data_, mapped_, MADV_DONTNEED) != 0) std::memset(data_, 0, size_);
}

}  // namespace redezur
