// fake_imds.cc: scripted IMDSv2 sessions and a silent listener.
#include "testlib/fakeaws/fake_imds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testlib::fakeaws {
namespace {
// Plays the EC2 instance metadata service on loopback HTTP with scripted text per path, and
// separately offers a TCP port that nobody reads. FakeImds gives its answer function to a
// FakeService as the handler, so requests arrive on the service's threads while the test changes
// the path table and reads the log under the same mu_. A PUT to api/token yields the fixed token
// that a GET under /latest/ must then carry. SilentListener shares no state with it and just holds
// a listening socket open.
constexpr char kToken[] = "fake-imds-token-AQAEA";
}  // namespace

core::Result<std::unique_ptr<FakeImds>> FakeImds::Start() {
  fakeservice::Options o;
  o.tls = false;
  auto svc = fakeservice::FakeService::Start(o);
  if (!svc) return svc.error();
  std::unique_ptr<FakeImds> f(new FakeImds());
  f->svc_ = std::move(*svc);
  FakeImds* self = f.get();
  // The handler keeps a bare pointer; returning f moves only the unique_ptr, so the object's
  // address stays the same.
  f->svc_->SetHandler([self](const fakeservice::Recorded& r) { return self->answer(r); });
  return f;
}

std::string FakeImds::Url() const { return "http://" + svc_->HostPort(); }

void FakeImds::Set(std::string path, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_[std::move(path)] = std::move(body);
}

void FakeImds::Unset(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_.erase(path);
}

std::vector<std::string> FakeImds::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::optional<fakeservice::Answer> FakeImds::answer(const fakeservice::Recorded& r) {
  using fakeservice::Answer;
  constexpr std::string_view kPrefix = "/latest/";
  std::lock_guard<std::mutex> lock(mu_);
  if (r.path.rfind(kPrefix, 0) != 0) {
    log_.push_back(r.method + " " + r.path);
    return Answer::Status(404);
  }
  std::string path = r.path.substr(kPrefix.size());
  if (r.method == "PUT" && path == "api/token") {
    std::string ttl = r.Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds");
    // Logged before the check, so a refused TTL shows up in Log() too.
    log_.push_back("PUT api/token ttl=" + ttl);
    // The service takes a whole number of seconds from 1 to 21600.
    if (ttl.empty() || ttl.size() > 5 || ttl.find_first_not_of("0123456789") != std::string::npos ||
        ttl[0] == '0' || std::stoi(ttl) > 21600) {
      // The digit and length tests run before std::stoi, which therefore sees at most five digits
      // and cannot throw: "21600" passes, "21601", "060" and "abc" end here.
      return Answer::Status(400);
    }
    return Answer::Json(200, kToken).Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", ttl);
  }
  if (r.method != "GET") {
    log_.push_back(r.method + " " + path);
    return Answer::Status(405);
  }
  // Checked before the path lookup, so an unset path without the token answers 401, not 404.
  if (r.Header("X-Aws-Ec2-Metadata-Token") != kToken) {
    log_.push_back("GET " + path + " (no token)");
    return Answer::Status(401);
  }
  log_.push_back("GET " + path);
  auto it = paths_.find(path);
  if (it == paths_.end()) return Answer::Status(404);
  return Answer::Json(200, it->second).Header("Content-Type", "text/plain");
}

core::Result<std::unique_ptr<SilentListener>> SilentListener::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so the kernel picks a free one and getsockname writes it back into
  // a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return core::Error(std::string("listen: ") + std::strerror(e));
  }
  std::unique_ptr<SilentListener> l(new SilentListener());
  l->fd_ = fd;
  l->port_ = ntohs(a.sin_port);
  return l;
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testlib::fakeaws
