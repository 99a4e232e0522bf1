// no_spare_descriptors.h: the process's descriptor limit lowered to the
// descriptors open now for the scope of one test, so that the next open fails
// with EMFILE, as on a host that ran out of them; put back by Restore or when
// it goes.
//
//   testlib::NoSpareDescriptors none;
//   ASSERT_TRUE(none.ok());
//   EXPECT_FALSE(OpenSomething());   // EMFILE
//
// The limit applies to the whole process: run such a test in a child process
// (a death test) when other threads may open descriptors meanwhile. Under
// the undefined-behaviour sanitizer the sanitizer's own memory probe still
// gets its pipe (no_spare_descriptors.cc); nothing else does.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace testlib {

namespace fdlimit {
// Counts the scopes in force and keeps the limit they lowered; read by the
// sanitizer's pipe.
void ShortageBegins(rlim_t normal_limit);
void ShortageEnds();
}  // namespace fdlimit

class NoSpareDescriptors {
 public:
  NoSpareDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::dup(0);
    if (lowest_free >= 0) ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ok_ = lowest_free >= 0 && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    if (ok_) fdlimit::ShortageBegins(saved_.rlim_cur);
  }
  ~NoSpareDescriptors() { Restore(); }
  NoSpareDescriptors(const NoSpareDescriptors&) = delete;
  NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;
  void Restore() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    if (ok_ && !restored_) fdlimit::ShortageEnds();
    restored_ = true;
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  bool restored_ = false;
};

}  // namespace testlib
