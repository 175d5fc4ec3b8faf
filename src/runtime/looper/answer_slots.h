#ifndef REDEZUR_RUNTIME_LOOPER_ANSWER_SLOTS_H
#define REDEZUR_RUNTIME_LOOPER_ANSWER_SLOTS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace redezur {

// The answers of a handler to the messages its posters wait for, one slot
// per kind of message. A poster takes a ticket, posts its message with it and
// waits for the answer to that ticket, for its removal from the queue or
// for its time-out. The wait holds no lock: the handler answers with one
// store and, when somebody sleeps, one wake-up that finds no lock to
// contend for (a frame's post and answer cost a sleep and a wake-up each).
class AnswerSlots {
 public:
  enum Outcome { kAnswered, kDropped, kTimedOut };

  // Slots 0 .. slot_count - 1, all made here: a post and its answer
  // allocate nothing. Other slot numbers are never answered.
  explicit AnswerSlots(int slot_count);
  AnswerSlots(const AnswerSlots&) = delete;
  AnswerSlots& operator=(const AnswerSlots&) = delete;

  // Tickets rise across all slots, from 1. A message posted without a
  // wait carries ticket 0: its answer and its drop reach nobody.
  int64_t TakeTicket();
  // The handler's result for the ticket; answers every older one of the
  // slot too. An older ticket's answer after a newer one changes nothing.
  void Answer(int slot, int64_t ticket, int result);
  // The message of the ticket was removed unhandled: its poster is told at once.
  void Drop(int slot, int64_t ticket);
  // Waits at most timeout_ms; *result is set when answered.
  Outcome Wait(int slot, int64_t ticket, int timeout_ms, int* result);

 private:
  struct Slot {
    int64_t answered_ticket = 0;
    int32_t answered_result = 0;
    std::set<int64_t> dropped;
    // Changes with every answer and drop; waiters sleep on it.
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> sleepers{0};
  };
  Slot* Find(int slot);
  void Publish(Slot& slot);

  std::mutex mutex_;
  int64_t next_ticket_ = 0;
  const int slot_count_;
  const std::unique_ptr<Slot[]> slots_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_ANSWER_SLOTS_H
