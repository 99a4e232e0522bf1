// udp.cc: the UDP transport. The socket is not connected, so a destination
// with no listener does not turn into errors on later sends: the aggregator
// may start after the agent.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/aggregator/client.h"
#include "core/format.h"
#include "xnet/base/hostport.h"
#include "xnet/base/ip.h"
#include "xnet/base/tcp.h"

namespace core::aggregator {

namespace {

class UdpClient final : public Client {
 public:
  UdpClient(int fd, sockaddr_storage dst, socklen_t len)
      : fd_(fd), dst_(dst), dst_len_(len), addr_(xnet::base::SockaddrText(&dst_, len)) {}
  ~UdpClient() override { (void)Close(); }

  std::string Addr() const override { return addr_; }
  Status Close() override {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return ErrnoError("close udp " + addr_, errno);
    return Ok();
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return ErrClosed().WrapAs("write udp " + addr_ + ": use of closed network connection");
    for (;;) {
      ssize_t n = ::sendto(fd_, data.data(), data.size(), 0,
                           reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return ErrnoError("write udp " + addr_, errno);
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string addr_;
};

}  // namespace

Result<ClientPtr> UDPClient(std::string_view network, std::string_view address) {
  int family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  auto hp = xnet::base::SplitHostPort(address);
  if (!hp) return hp.error();
  auto& [host, port] = *hp;
  if (!xnet::base::ParsePort(port)) {
    return Error(Sprintf("dial %s %s: invalid port %q", network, address, port));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = family;
  if (xnet::base::ParseIP(host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    if (rc == EAI_NONAME || rc == EAI_NODATA) why = "no such host";
    return Error(Sprintf("dial %s: lookup %s: %s", network, host, why));
  }
  // A name of both families ("localhost" with its "::1" line, or no host
  // at all) comes back IPv6 first, while the aggregator listens on the IPv4
  // loopback (its default address is 127.0.0.1:8034). Datagrams give no sign
  // that nobody listens (the socket is not connected), so the wrong family
  // would lose every metric without a single write error: the first IPv4
  // address is taken when there is one.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  sockaddr_storage dst{};
  socklen_t len = 0;
  if (pick != nullptr) {
    std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
  }
  ::freeaddrinfo(res);
  if (len == 0) return Error(Sprintf("dial %s: lookup %s: no such host", network, host));

  // Bound to port 0 of any local address of the destination's family.
  int fd = ::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(Sprintf("listen %s :0", network), errno);
  sockaddr_storage local{};
  local.ss_family = dst.ss_family;
  socklen_t local_len = dst.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(Sprintf("listen %s :0", network), err);
  }
  return ClientPtr(std::make_unique<UdpClient>(fd, dst, len));
}

}  // namespace core::aggregator
