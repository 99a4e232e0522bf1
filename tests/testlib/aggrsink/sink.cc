// sink.cc: the receiving task of the UDP sink.
#include "testlib/aggrsink/sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/format.h"

namespace testlib::aggrsink {

// Receives UDP datagrams on a background task and keeps them, decoded, for a test to inspect.
// Listen binds the socket, then starts loop(), which polls the socket and an eventfd; Close writes
// to that eventfd to end the loop. got_, errors_, on_datagram_ and closed_ are shared with the
// caller's threads under mu_, and cv_ wakes WaitDatagrams after each arrival. The callback belongs
// in place before the first send, since earlier datagrams are not replayed to it.
core::Result<std::unique_ptr<UdpSink>> UdpSink::Listen(Protocol proto, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return core::Error("sink address wants host:port");
  std::string host = address.substr(0, colon);
  // The whole text must be a port: a number past 65535 would otherwise wrap
  // and the sink listen where nobody sends (0 asks for any free port).
  const std::string port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return core::Error("sink address wants a port from 0 to 65535: " + port_text);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return core::Error("sink address wants an IPv4 address: " + host);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::ErrnoError("socket", errno);
  // Room for a burst of a whole test's datagrams.
  int rcvbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return core::ErrnoError("bind " + address, err);
  }
  // Reads the bound address back, because port 0 is replaced by the kernel's choice and addr_ must
  // carry the real one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    int err = errno;
    ::close(fd);
    return core::ErrnoError("eventfd", err);
  }
  std::string addr = host + ":" + std::to_string(ntohs(sa.sin_port));
  std::unique_ptr<UdpSink> s(new UdpSink(fd, stop, addr, proto));
  // The task holds a raw pointer; it stays valid because the object lives on the heap and its
  // destructor joins the task through Close.
  s->task_ = core::StartTask("aggrsink", [p = s.get()] { p->loop(); });
  return s;
}

UdpSink::UdpSink(int fd, int stop_fd, std::string addr, Protocol proto)
    : fd_(fd), stop_fd_(stop_fd), addr_(std::move(addr)), proto_(proto) {}

UdpSink::~UdpSink() { Close(); }

void UdpSink::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined before the descriptors are closed, or loop() could poll a number the process has
  // already reused. Close must not be called from the callback, which runs on this same task.
  task_.Join();
  ::close(fd_);
  ::close(stop_fd_);
}

void UdpSink::OnDatagram(std::function<void(const Datagram&)> fn) {
  std::lock_guard lk(mu_);
  on_datagram_ = std::move(fn);
}

void UdpSink::loop() {
  // Larger than any UDP payload over IPv4, so recv does not cut a datagram short.
  std::string buf(65536, '\0');
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop wins over data: datagrams still queued in the socket are dropped once Close has
    // signalled.
    if (p[1].revents) return;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    Datagram d;
    d.bytes.assign(buf.data(), static_cast<size_t>(n));
    d.arrived = std::chrono::system_clock::now();
    auto m = proto_ == Protocol::kBinary ? DecodeBinary(d.bytes) : DecodeText(d.bytes);
    std::function<void(const Datagram&)> fn;
    {
      std::lock_guard lk(mu_);
      if (m) {
        d.metrics = std::move(*m);
      } else {
        errors_.push_back(m.error().text());
      }
      got_.push_back(d);
      // Copied so that it runs without mu_ held: a callback may then call Datagrams() or Metrics()
      // without deadlock.
      fn = on_datagram_;
    }
    cv_.notify_all();
    if (fn) fn(d);
  }
}

std::vector<Datagram> UdpSink::WaitDatagrams(size_t n, core::Duration limit) {
  std::unique_lock lk(mu_);
  // Datagrams that failed to decode count towards n too.
  cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
  return got_;
}

std::vector<Datagram> UdpSink::Datagrams() const {
  std::lock_guard lk(mu_);
  return got_;
}

std::vector<Metric> UdpSink::Metrics() const {
  std::lock_guard lk(mu_);
  std::vector<Metric> out;
  for (const auto& d : got_) out.insert(out.end(), d.metrics.begin(), d.metrics.end());
  return out;
}

std::vector<std::string> UdpSink::Errors() const {
  std::lock_guard lk(mu_);
  return errors_;
}

}  // namespace testlib::aggrsink
