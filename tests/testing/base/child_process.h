#ifndef REDEZUR_TESTS_TESTING_BASE_CHILD_PROCESS_H
#define REDEZUR_TESTS_TESTING_BASE_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace redezur {
namespace testing {

// A helper process a test starts and always stops (SIGTERM, then SIGKILL).
// Its stdout is a pipe the test reads line by line, e.g. for the port a
// server announces; stderr is inherited so failures show in the test log.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up on PATH. False when the process cannot start.
  bool Start(const std::vector<std::string>& argv);
  // Next stdout line without its newline; false on EOF or after timeout_ms.
  bool ReadLine(std::string* line, int timeout_ms);
  // Reads lines until one starts with prefix; the rest of it goes to *rest.
  bool WaitForLine(const std::string& prefix, std::string* rest, int timeout_ms);
  // Stops the process; returns its exit status as waitpid gives it, or -1.
  int Stop(int grace_ms = 2000);
  // Waits for a voluntary exit; -1 on timeout.
  int Wait(int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

// Runs a command to completion; returns its exit code (-1 when it could not
// run) and its stdout in *out when given. The bound only keeps a hung
// command from holding the test: a numeric reference that loads its
// framework takes up to a minute on a loaded machine.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr,
               int timeout_ms = 300000);

// True when argv0 is found on PATH.
bool HaveProgram(const std::string& name);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_BASE_CHILD_PROCESS_H
