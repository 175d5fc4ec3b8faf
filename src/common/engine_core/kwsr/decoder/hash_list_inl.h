/*
 * Keeps all live elements on one linked list where those of a bucket stand side by side, so a
 * bucket needs only its last element and the index of the bucket before it. Insert maintains these
 * runs, Find walks a single run, and Clear detaches the whole list. Detached elements must come
 * back through Delete before destruction. SetSize changes which bucket a key maps to, so call it
 * only while the list is empty.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_HASH_LIST_INL_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_HASH_LIST_INL_H

#include "common/engine_core/base/kaldi_message.h"
#include "common/engine_core/kwsr/decoder/hash_list.h"

namespace deradudo {

template <typename T>
HashList<T>::~HashList() {
  const size_t free_count = FreeCount();
  if (free_count != AllocatedCount()) {
    KaldiMessage message = KaldiMessage::BeginWarning("~HashList", __FILE__, __LINE__);
    message << "Possible memory leak: " << free_count << " != " << AllocatedCount()
            << ": you might have forgotten to call Delete on "
            << "some Elems";
    message.EndWarning();
  }
  for (Elem* block : blocks_) delete[] block;
}

template <typename T>
size_t HashList<T>::FreeCount() const {
  size_t count = 0;
  for (const Elem* e = free_head_; e != nullptr; e = e->tail) ++count;
  return count;
}

template <typename T>
typename HashList<T>::Elem* HashList<T>::Clear() {
  // Visits only the buckets in use. Their old prev_bucket values remain until Insert overwrites
  // them when the bucket next fills.
  for (int64_t b = bucket_list_tail_; b != -1; b = buckets_[b].prev_bucket) {
    buckets_[b].last_elem = nullptr;
  }
  bucket_list_tail_ = -1;
  Elem* list = list_head_;
  list_head_ = nullptr;
  return list;
}

template <typename T>
typename HashList<T>::Elem* HashList<T>::Find(int32_t key) {
  const size_t index = BucketOf(key);
  if (index >= buckets_.size()) return nullptr;
  const Bucket& bucket = buckets_[index];
  if (bucket.last_elem == nullptr) return nullptr;
  // A run begins right after the last element of the preceding bucket, or at the list head for the
  // first bucket, and ends with this bucket's last element.
  Elem* head = bucket.prev_bucket == -1 ? list_head_ : buckets_[bucket.prev_bucket].last_elem->tail;
  Elem* tail = bucket.last_elem->tail;
  for (Elem* e = head; e != tail; e = e->tail) {
    if (e->key == key) return e;
  }
  return nullptr;
}

template <typename T>
typename HashList<T>::Elem* HashList<T>::NewElem() {
  if (free_head_ == nullptr) {
    Elem* block = new Elem[kBlockElems];
    for (size_t i = 0; i + 1 < kBlockElems; ++i) block[i].tail = block + i + 1;
    block[kBlockElems - 1].tail = nullptr;
    free_head_ = block;
    blocks_.push_back(block);
  }
  Elem* e = free_head_;
  free_head_ = e->tail;
  return e;
}

template <typename T>
typename HashList<T>::Elem* HashList<T>::Insert(int32_t key, T val) {
  const size_t index = BucketOf(key);
  if (index >= buckets_.size()) buckets_.resize(index + 1, Bucket{-1, nullptr});
  Elem* found = Find(key);
  if (found != nullptr) return found;
  // The reference is taken after the resize above, which could have moved the buckets.
  Bucket& bucket = buckets_[index];
  Elem* e = NewElem();
  e->key = key;
  e->val = val;
  if (bucket.last_elem == nullptr) {
    // An empty bucket: the element goes to the end of the list and the
    // bucket joins the chain of buckets in use.
    if (bucket_list_tail_ == -1) {
      list_head_ = e;
    } else {
      buckets_[bucket_list_tail_].last_elem->tail = e;
    }
    e->tail = nullptr;
    bucket.last_elem = e;
    bucket.prev_bucket = bucket_list_tail_;
    bucket_list_tail_ = static_cast<int64_t>(index);
  } else {
    // The new element takes over the link to the next run before last_elem moves; the next bucket
    // finds its start through that link.
    e->tail = bucket.last_elem->tail;
    bucket.last_elem->tail = e;
    bucket.last_elem = e;
  }
  return e;
}

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_HASH_LIST_INL_H
