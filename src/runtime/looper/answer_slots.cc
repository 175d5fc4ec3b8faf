/*
 * Lets posters wait for a handler's result by ticket number. Answer and Drop record the outcome
 * under the mutex, then Publish changes the slot's generation and wakes its sleepers. Wait checks
 * the records, sleeps on the generation and checks again until its deadline.
 */
#include "runtime/looper/answer_slots.h"

#include <chrono>

#include "platform/futex.h"

namespace redezur {

// slot_count_ is declared before slots_, so it is already clamped when it sizes the array.
AnswerSlots::AnswerSlots(int slot_count)
    : slot_count_(slot_count > 0 ? slot_count : 0), slots_(new Slot[slot_count_]) {}

AnswerSlots::Slot* AnswerSlots::Find(int slot) {
  if (slot < 0 || slot >= slot_count_) return nullptr;
  return &slots_[slot];
}

int64_t AnswerSlots::TakeTicket() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++next_ticket_;
}

void AnswerSlots::Publish(Slot& slot) {
  // Both sides use sequentially consistent operations: either the waiter
  // counted itself before this bump, and is woken, or its sleep sees the
  // new generation and does not start.
  slot.generation.fetch_add(1);
  if (slot.sleepers.load() != 0) platform::FutexWakeAll(&slot.generation);
}

void AnswerSlots::Answer(int slot_index, int64_t ticket, int result) {
  Slot* slot = Find(slot_index);
  // Ticket 0: posted without a wait (each audio frame), so no lock taken.
  if (slot == nullptr || ticket <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket > slot->answered_ticket) {
      slot->answered_ticket = ticket;
      slot->answered_result = result;
    }
  }
  Publish(*slot);
}

void AnswerSlots::Drop(int slot_index, int64_t ticket) {
  Slot* slot = Find(slot_index);
  if (slot == nullptr || ticket <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot->dropped.insert(ticket);
  }
  Publish(*slot);
}

AnswerSlots::Outcome AnswerSlots::Wait(int slot_index, int64_t ticket, int timeout_ms,
                                       int* result) {
  Slot* slot = Find(slot_index);
  if (slot == nullptr) return kTimedOut;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Read before the records are checked: an outcome published after the check changes the
    // generation, so the futex wait does not sleep through it.
    const uint32_t seen = slot->generation.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before the answer, which a newer ticket may have supplied: if 5 was dropped and 6
      // answered, the waiter for 5 gets kDropped.
      if (slot->dropped.erase(ticket) != 0) return kDropped;
      if (slot->answered_ticket >= ticket) {
        *result = slot->answered_result;
        return kAnswered;
      }
    }
    const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    // Tested after the records, so a zero time-out still picks up an outcome already there.
    if (left <= 0) return kTimedOut;
    slot->sleepers.fetch_add(1);
    platform::FutexWait(&slot->generation, seen, left);
    slot->sleepers.fetch_sub(1);
  }
}

}  // namespace redezur
