// child_process.h: runs a developer tool as a child process with chosen
// standard output and error, and waits for its exit status with a deadline,
// for tests of the ways a process ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

inline std::string toolPath(const std::string& name) {
  const char* env = std::getenv("RR_BIN_DIR");
  return std::string(env ? env : RR_TOOL_DIR) + "/" + name;
}

struct Child {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
};

// Starts path with args; the child's stdout and stderr go to the given
// descriptors (-1: /dev/null).
inline Child Spawn(const std::string& path, const std::vector<std::string>& args, int out_fd,
                   int err_fd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  c.started = std::chrono::steady_clock::now();
  c.pid = fork();
  if (c.pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return c;
}

struct Exit {
  bool exited = false;  // false: still running at the deadline (then killed) or signalled
  int status = -1;
  std::chrono::milliseconds after{0};
};

inline Exit Wait(const Child& c, std::chrono::milliseconds limit) {
  Exit e;
  auto deadline = c.started + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r == c.pid) {
      e.after = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - c.started);
      e.exited = WIFEXITED(st);
      e.status = e.exited ? WEXITSTATUS(st) : -1;
      return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &st, 0);
      e.after = limit;
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A temporary file for a child's output; removed with the object.
class TempFile {
 public:
  TempFile() {
    char p[] = "/tmp/rr_child_XXXXXX";
    fd_ = mkstemp(p);
    path_ = p;
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace testutil
