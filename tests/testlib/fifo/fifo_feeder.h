// fifo_feeder.h: a named pipe with a writer waiting to hand it a file's
// bytes, for showing that a reader refuses a pipe where a plain file is meant.
// A reader that takes the pipe gets the bytes (and succeeds, which the test
// then catches) instead of waiting for ever, however often it opens it; one
// that refuses it leaves the writer waiting, and the feeder lets it go when
// it goes.
//
//   testlib::FifoFeeder pipe(dir.Path("creds"), text);
//   EXPECT_FALSE(Load(pipe.path()).ok());
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace testlib {

class FifoFeeder {
 public:
  // made() is false when the pipe could not be made.
  FifoFeeder(std::string path, std::string bytes) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (!made_) return;
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      // A reader gone early must not end the process with SIGPIPE.
      sigset_t pipe_sig;
      sigemptyset(&pipe_sig);
      sigaddset(&pipe_sig, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
      for (;;) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) break;
        if (stop_.load()) {
          ::close(fd);
          break;
        }
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
      }
      done_.store(true);
    });
  }
  ~FifoFeeder() {
    if (!made_) return;
    // Opening the pipe for reading lets a writer waiting in its open see the
    // stop. A reader that held the pipe open without reading may have let
    // the writer fill it, and a write blocked on a full pipe ends only when
    // it is read: what stands in it is drained until the writer is gone.
    stop_.store(true);
    int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char drain[4096];
    while (!done_.load()) {
      if (release < 0 || ::read(release, drain, sizeof drain) <= 0) std::this_thread::yield();
    }
    writer_.join();
    if (release >= 0) ::close(release);
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};  // the writer has ended
  std::thread writer_;
};

}  // namespace testlib
