#ifndef REDEZUR_ENGINE_AUDIO_ANSWER_SLOTS_H
#define REDEZUR_ENGINE_AUDIO_ANSWER_SLOTS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace redezur {

// The answers of a handler to the messages its posters wait for, one slot
// per message code. A poster takes a ticket, posts its message with it and
// waits for the answer to that ticket, for its removal from the queue or
// for its time-out. The wait holds no lock: the handler answers with one
// store and, when somebody sleeps, one wake-up that finds no lock to
// contend for (a frame's post and answer cost a sleep and a wake-up each).
class AnswerSlots {
 public:
  static constexpr int kSlots = 8;

  enum Outcome { kAnswered, kDropped, kTimedOut };

  int64_t TakeTicket();
  // The handler's result for the ticket; answers every older one too.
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
  void Publish(Slot& slot);

  std::mutex mutex_;
  int64_t next_ticket_ = 0;
  std::array<Slot, kSlots> slots_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_ANSWER_SLOTS_H
