/*
 * Records the events delivered through a callback table so that a test can wait for them and
 * inspect them afterwards. Delivery runs through one static function, which finds its log through
 * the user pointer, appends a copy under the mutex and wakes the waiters. The readers lock the
 * same mutex and return copies, so their results stay valid while further events arrive.
 */
#ifndef REDEZUR_TESTS_TESTING_DIALOG_ORV_EVENT_LOG_H
#define REDEZUR_TESTS_TESTING_DIALOG_ORV_EVENT_LOG_H

// Header-only: used by the dialog tests, which link the dialog library.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dialog/orv_callback.h"
#include "dialog/session/orv_event.h"

namespace redezur {
namespace testing {

// What reached a callback table, in order. Attach() registers one function
// in every slot with this log as the user data.
class OrvEventLog {
 public:
  struct Entry {
    int type;
    int status;
    int flag;
    std::string text;
    std::vector<uint8_t> bytes;
    void* user;
  };

  // The table receives a plain pointer to this log, so the log must outlive the last delivery
  // through the table.
  void Attach(OrvCallback* table) {
    table->setOnTaskFailed(&OnEvent, this);
    table->setOnInitialized(&OnEvent, this);
    table->setOnStarted(&OnEvent, this);
    table->setOnStopped(&OnEvent, this);
    table->setOnInboundAudioStarted(&OnEvent, this);
    table->setOnInboundAudioReceived(&OnEvent, this);
    table->setOnInboundAudioCompleted(&OnEvent, this);
    table->setOnOutboundAudioStart(&OnEvent, this);
    table->setOnOutboundAudioCompleted(&OnEvent, this);
    table->setOnDialogStateChanged(&OnEvent, this);
    table->setOnBinary(&OnEvent, this);
    table->setOnRequestAccepted(&OnEvent, this);
    table->setOnRequestDenied(&OnEvent, this);
    table->setOnSpeechEnded(&OnEvent, this);
    table->setOnRespondingStarted(&OnEvent, this);
    table->setOnRespondingEnded(&OnEvent, this);
    table->setOnSpeechContent(&OnEvent, this);
    table->setOnRespondingContent(&OnEvent, this);
    table->setOnOtherMessage(&OnEvent, this);
    table->setOnNetworkStatus(&OnEvent, this);
  }

  static void OnEvent(OrvEvent* event, void* user) {
    auto* log = static_cast<OrvEventLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex_);
    // The fields are copied out, so an entry does not depend on the event object after the
    // callback returns.
    log->entries_.push_back({event->getMsgType(), event->getStatusCode(), event->getFlag(),
                             event->getAllResponse(), event->getBinaryData(), user});
    log->cond_.notify_all();
  }

  // Entries without the connection's own network-status reports.
  std::vector<Entry> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.type != ToInt(OrvEventType::NetworkStatus)) out.push_back(e);
    }
    return out;
  }
  std::vector<int> Types() {
    std::vector<int> types;
    // All() takes the mutex itself and has released it before the loop starts. Holding the
    // non-recursive mutex around this call would deadlock.
    for (const auto& e : All()) types.push_back(e.type);
    return types;
  }
  std::vector<Entry> OfType(int type) {
    std::vector<Entry> out;
    // Built on All(), so asking for NetworkStatus yields nothing here, although WaitType can see
    // such entries.
    for (const auto& e : All()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Waits until `count` entries of `type` arrived.
  bool WaitType(int type, size_t count = 1, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts over the whole log, so entries that arrived before the call count too: with types 5,
    // 7, 5 a wait for two of type 5 succeeds at once.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      size_t n = 0;
      for (const auto& e : entries_) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Includes network-status entries, so this can exceed All().size().
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Entry> entries_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_ORV_EVENT_LOG_H
