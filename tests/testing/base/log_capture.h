#ifndef REDEZUR_TESTS_TESTING_BASE_LOG_CAPTURE_H
#define REDEZUR_TESTS_TESTING_BASE_LOG_CAPTURE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace redezur {
namespace testing {

// Collects every piece the system-log stand-in receives while alive.
class LogCapture {
 public:
  struct Piece {
    int priority;
    std::string tag;
    std::string text;
  };

  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Piece> Pieces() const;
  // All text received, one piece a line.
  std::string Text() const;
  bool Contains(const std::string& needle) const;
  void Clear();

 private:
  // On the heap: sanitizers track heap locks by lifetime, while a stack lock
  // reused at the same address by a later test looks like the same lock.
  struct State {
    std::mutex mutex;
    std::vector<Piece> pieces;
  };
  std::unique_ptr<State> state_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_LOG_CAPTURE_H
