// fake_imds.h: the instance metadata service (IMDSv2) on loopback for tests,
// selected with AWS_EC2_METADATA_SERVICE_ENDPOINT, and a listener that never
// answers (a metadata address that leads nowhere).
//
//   auto imds = testlib::fakeaws::FakeImds::Start();
//   imds->Set("meta-data/instance-id", "i-0abc");
//   env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds->Url();
//   imds->Log()   // "PUT api/token ttl=21600", "GET meta-data/instance-id", ...
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "testlib/fakeservice/fake_service.h"

namespace testlib::fakeaws {

class FakeImds {
 public:
  static core::Result<std::unique_ptr<FakeImds>> Start();

  std::string Url() const;
  // The text served at /latest/<path>; paths not set answer 404.
  void Set(std::string path, std::string body);
  void Unset(const std::string& path);
  // One line per request: "PUT api/token ttl=<header>" or "GET <path>"
  // ("GET <path> (no token)" when the session token was missing or wrong).
  std::vector<std::string> Log() const;

 private:
  FakeImds() = default;
  std::optional<fakeservice::Answer> answer(const fakeservice::Recorded& r);

  std::unique_ptr<fakeservice::FakeService> svc_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> paths_;  // guarded by mu_
  std::vector<std::string> log_;              // guarded by mu_
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and then hear nothing.
class SilentListener {
 public:
  static core::Result<std::unique_ptr<SilentListener>> Start();
  ~SilentListener();
  std::string Url() const;

 private:
  SilentListener() = default;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testlib::fakeaws
