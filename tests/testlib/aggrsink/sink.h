// sink.h: UdpSink, a local aggregator stand-in on a loopback UDP port. It
// keeps every datagram, decodes each with the strict reader of its
// protocol, and records what does not decode as an error.
//
//   auto sink = testlib::aggrsink::UdpSink::Listen(Protocol::kBinary);
//   ... send to (*sink)->Addr() ...
//   auto got = (*sink)->WaitDatagrams(3);     // the first three datagrams
//   EXPECT_TRUE((*sink)->Errors().empty());
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/task.h"
#include "testlib/aggrsink/decode.h"

namespace testlib::aggrsink {

enum class Protocol { kBinary, kText };

struct Datagram {
  std::string bytes;
  core::WallTime arrived;
  std::vector<Metric> metrics;  // empty when it did not decode
};

class UdpSink {
 public:
  // Binds `address` ("127.0.0.1:0" picks a free port) and starts receiving.
  static core::Result<std::unique_ptr<UdpSink>> Listen(Protocol proto,
                                                       const std::string& address = "127.0.0.1:0");
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  // "127.0.0.1:PORT".
  const std::string& Addr() const { return addr_; }

  // Called on the receiving task for each datagram as it arrives (the tool
  // prints from here). Set before anything is sent.
  void OnDatagram(std::function<void(const Datagram&)> fn);

  // Waits until at least n datagrams arrived or `limit` passed (a guard
  // against a hung test, not a timing check); returns all so far.
  std::vector<Datagram> WaitDatagrams(size_t n, core::Duration limit = std::chrono::seconds(20));
  std::vector<Datagram> Datagrams() const;
  // Every metric of every datagram, in arrival order.
  std::vector<Metric> Metrics() const;
  // One text per datagram that did not decode.
  std::vector<std::string> Errors() const;

  void Close();

 private:
  UdpSink(int fd, int stop_fd, std::string addr, Protocol proto);
  void loop();

  int fd_;
  int stop_fd_;
  std::string addr_;
  Protocol proto_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
  std::vector<std::string> errors_;
  std::function<void(const Datagram&)> on_datagram_;
  core::Task task_;
  bool closed_ = false;
};

}  // namespace testlib::aggrsink
