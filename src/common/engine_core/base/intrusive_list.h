#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_INTRUSIVE_LIST_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_INTRUSIVE_LIST_H

#include <cstddef>
#include <cstdint>

namespace deradudo {

// The link an element embeds for each list it can be on. An unlinked node
// points to itself both ways; a copy starts unlinked, so copying an element
// never splices the copy into its original's list.
class IntrusiveListNode {
 public:
  IntrusiveListNode() : previous_(this), next_(this) {}
  IntrusiveListNode(const IntrusiveListNode&) : previous_(this), next_(this) {}
  IntrusiveListNode& operator=(const IntrusiveListNode&) { return *this; }

  void Unlink() {
    previous_->next_ = next_;
    next_->previous_ = previous_;
    previous_ = next_ = this;
  }
  bool IsLinked() const { return previous_ != this || next_ != this; }
  // Links this node between position's previous node and position.
  void InsertBefore(IntrusiveListNode* position) {
    previous_ = position->previous_;
    next_ = position;
    previous_->next_ = this;
    position->previous_ = this;
  }
  IntrusiveListNode* previous() const { return previous_; }
  IntrusiveListNode* next() const { return next_; }

 private:
  IntrusiveListNode* previous_;
  IntrusiveListNode* next_;
};

// A doubly linked list threaded through the IntrusiveListNode at link_offset
// (offsetof) inside each T; the list links elements, it never owns them.
// All operations but Clear are constant time. Destroying the list unlinks
// what is still on it. Size counts PushBack and Remove only: unlink a link
// through its list, not by itself.
template <class T>
class IntrusiveList {
 public:
  explicit IntrusiveList(size_t link_offset) : offset_(link_offset) {}
  ~IntrusiveList() { Clear(); }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool Empty() const { return head_.next() == &head_; }
  int64_t Size() const { return count_; }
  T* Front() const { return Empty() ? nullptr : ElementOf(head_.next()); }
  // The element after this one, or null at the end.
  T* Next(T* element) const {
    IntrusiveListNode* next = LinkOf(element)->next();
    return next == &head_ ? nullptr : ElementOf(next);
  }
  // Unlinks the element when it is linked; otherwise nothing.
  void Remove(T* element) {
    IntrusiveListNode* link = LinkOf(element);
    if (link->IsLinked()) {
      link->Unlink();
      --count_;
    }
  }
  // At the end; an element already on the list moves there.
  void PushBack(T* element) {
    Remove(element);
    LinkOf(element)->InsertBefore(&head_);
    ++count_;
  }
  void Clear() {
    while (!Empty()) {
      Remove(Front());
    }
    count_ = 0;  // a link unlinked by itself is not counted off
  }

 private:
  IntrusiveListNode* LinkOf(T* element) const {
    return reinterpret_cast<IntrusiveListNode*>(reinterpret_cast<char*>(element) + offset_);
  }
  T* ElementOf(IntrusiveListNode* link) const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset_);
  }

  mutable IntrusiveListNode head_;
  size_t offset_;
  int64_t count_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_INTRUSIVE_LIST_H
