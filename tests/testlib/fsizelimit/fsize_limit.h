// fsize_limit.h: a file-size limit for the scope of one test, standing in for
// a full disk: a write that crosses it takes the bytes up to the limit and
// fails on the rest (EFBIG), as a write that fills a disk does (ENOSPC).
//
//   testlib::FileSizeLimit full(100);  // files end at byte 100
//   EXPECT_FALSE(w->Write(line));
//
// SIGXFSZ is ignored while the limit holds, so the write fails instead of
// the process ending. The limit applies to the whole process: keep the scope
// to the writes under test.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testlib {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old_action_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the limit could not be set; the test then proves nothing.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  struct sigaction old_action_ {};
  bool ok_ = false;
};

}  // namespace testlib
