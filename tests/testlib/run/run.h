// run.h: runs a program for a test and collects what it prints.
//
//   auto rr = testlib::Run({tool, "--seconds", "3"});
//   ASSERT_EQ(rr.status, 0) << rr.out;
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testlib {

struct RunResult {
  int status = -1;  // the exit status; -1 when it could not run or was killed
  std::string out;
};

namespace internal {

// A program that hangs is ended by SIGALRM after this long (status -1), so
// its test fails on its own instead of holding the whole test program until
// the runner's limit. Far above what any program run here needs.
inline constexpr unsigned kChildLimitSeconds = 120;

// Forks argv without a shell (arguments reach the program as given, whatever
// they hold); in the child, `wire` puts the collecting pipe's write end on the
// descriptors it wants collected (false: the child ends with 126). What
// arrives on the pipe is collected until the child closes it. The program is
// ended after limit_seconds (its own test uses a short one).
template <typename Wire>
RunResult runCollecting(const std::vector<std::string>& argv, Wire wire,
                        unsigned limit_seconds = kChildLimitSeconds) {
  int fds[2];
  RunResult rr;
  if (argv.empty() || pipe(fds) != 0) return rr;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return rr;
  }
  if (pid == 0) {
    if (!wire(fds[1])) _exit(126);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The alarm outlives exec, and SIGALRM's default action ends the program.
    signal(SIGALRM, SIG_DFL);
    alarm(limit_seconds);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) rr.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  rr.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return rr;
}

}  // namespace internal

// Runs argv; stdout, and stderr too when asked, collected.
inline RunResult Run(const std::vector<std::string>& argv, bool with_stderr = false) {
  return internal::runCollecting(argv, [with_stderr](int w) {
    dup2(w, 1);
    if (with_stderr) dup2(w, 2);
    return true;
  });
}

// Runs argv with standard input read from in_path; standard output collected.
inline RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& in_path) {
  return internal::runCollecting(argv, [&](int w) {
    int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    dup2(in, 0);
    dup2(w, 1);
    return true;
  });
}

// Runs argv with standard input read from in_path and standard output written
// to out_path (such as "/dev/full", to see how a program takes output it
// cannot write); its standard error is collected in RunResult::out.
inline RunResult RunWithFiles(const std::vector<std::string>& argv, const std::string& in_path,
                              const std::string& out_path) {
  return internal::runCollecting(argv, [&](int w) {
    int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(out_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) return false;
    dup2(in, 0);
    dup2(out, 1);
    dup2(w, 2);
    return true;
  });
}

}  // namespace testlib
