#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_HASH_LIST_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_HASH_LIST_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

// The token set of one frame: state id -> value, every element on one
// singly linked list grouped by bucket, so the whole set can be walked and
// handed over at once. Elements come from blocks of kBlockElems and are
// recycled through a free list; the bucket vector only grows.
template <typename T>
class HashList {
 public:
  static constexpr size_t kBlockElems = 1024;

  struct Elem {
    int32_t key;
    T val;
    Elem* tail;
  };

  HashList() = default;
  ~HashList();
  HashList(const HashList&) = delete;
  HashList& operator=(const HashList&) = delete;

  void SetSize(size_t size) {
    hash_size_ = size;
    if (size > buckets_.size()) buckets_.resize(size, Bucket{-1, nullptr});
  }
  size_t Size() const { return hash_size_; }
  // Empties the buckets and returns the former list; elements stay with the
  // caller, who gives them back with Delete.
  Elem* Clear();
  const Elem* GetList() const { return list_head_; }
  Elem* GetList() { return list_head_; }
  void Delete(Elem* e) {
    e->tail = free_head_;
    free_head_ = e;
  }
  Elem* Find(int32_t key);
  // The existing element for key, or a new one holding val.
  Elem* Insert(int32_t key, T val);
  // Elements on the free list and elements allocated, for the leak check.
  size_t FreeCount() const;
  size_t AllocatedCount() const { return blocks_.size() * kBlockElems; }

 private:
  struct Bucket {
    int64_t prev_bucket;
    Elem* last_elem;
  };
  size_t BucketOf(int32_t key) const {
    return hash_size_ == 0 ? static_cast<size_t>(key) : static_cast<size_t>(key) % hash_size_;
  }
  Elem* NewElem();

  Elem* list_head_ = nullptr;
  int64_t bucket_list_tail_ = -1;
  size_t hash_size_ = 0;
  std::vector<Bucket> buckets_;
  Elem* free_head_ = nullptr;
  std::vector<Elem*> blocks_;
};

}  // namespace deradudo

#include "common/engine_core/kwsr/decoder/hash_list_inl.h"

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_HASH_LIST_H
