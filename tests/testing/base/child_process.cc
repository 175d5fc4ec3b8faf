/*
 * Runs a program as a child in its own process group and reads its standard output through a pipe.
 * Start sets pid_ and out_fd_, ReadLine gathers pipe data in buffered_ and hands out whole lines,
 * and Wait collects the exit status and resets both handles. Stop sends signals and then relies on
 * Wait, and the destructor calls it so that no child outlives its object. RunCommand chains these
 * steps for programs that run to their end.
 */
#include "testing/base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace redezur {
namespace testing {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty() || pid_ > 0) return false;
  // The argument vector is built before the fork: between fork and exec the
  // child of a threaded test makes system calls only.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the pipe out of other children, whose open write end would hold back
  // end-of-file. The dup2 copy below does not inherit the flag, so the child's output survives
  // exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // A test that crashes must not leave its peer behind holding the test
    // runner's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    setpgid(0, 0);
    execvp(args[0], args.data());
    // A program that cannot be executed shows up as exit status 127, while Start has already
    // returned true.
    _exit(127);
  }
  // With this copy open, the parent would never see end-of-file.
  close(fds[1]);
  pid_ = pid;
  out_fd_ = fds[0];
  return true;
}

// Buffered lines are served first, even after the pipe has closed. Text without a final newline is
// not returned.
bool ChildProcess::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd pfd = {out_fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    // The retry works out the remaining time again, so signals cannot extend the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Lines that do not match are consumed and lost to later reads.
bool ChildProcess::WaitForLine(const std::string& prefix, std::string* rest, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  std::string line;
  while (NowMs() < deadline) {
    if (!ReadLine(&line, static_cast<int>(deadline - NowMs()))) return false;
    if (line.compare(0, prefix.size(), prefix) == 0) {
      if (rest) *rest = line.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// Returns the raw waitpid status, not the exit code. On a timeout it gives -1 and keeps pid_, so
// Stop can still act on the child.
int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (out_fd_ >= 0) close(out_fd_);
      out_fd_ = -1;
      return status;
    }
    if (r < 0 || NowMs() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  // The negative id reaches the whole group; the second call covers a child that has not yet run
  // setpgid.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = Wait(grace_ms);
  if (status == -1 && pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    status = Wait(5000);
  }
  return status;
}

int RunCommand(const std::vector<std::string>& argv, std::string* out, int timeout_ms) {
  ChildProcess child;
  if (!child.Start(argv)) return -1;
  std::string line;
  std::string all;
  const int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline && child.ReadLine(&line, static_cast<int>(deadline - NowMs()))) {
    all += line;
    all += '\n';
  }
  // Allows at least a second for the exit, even when reading used up the deadline.
  int status = child.Wait(static_cast<int>(std::max<int64_t>(deadline - NowMs(), 1000)));
  if (status == -1) {
    child.Stop();
    return -1;
  }
  if (out) *out = all;
  // Death by a signal also gives -1, though *out has been filled by then.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p(path);
  size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6, and 6 is past the length of 5, which ends the search.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace testing
}  // namespace redezur
