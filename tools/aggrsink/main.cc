// main.cc: aggrsink, a stand-in for the local aggregator for end-to-end
// checks. It listens on a loopback UDP port, decodes every datagram strictly
// in the chosen protocol and prints one line per metric:
//
//   aggrsink --listen 127.0.0.1:8034 --proto binary --count 3
//   1700000001 pgsql.status.xact_commit 1234 d
//   1700000001 agents.ri_rizar_oreruru.metrics_sent.count 1 c
//   ...
//
// SECOND is the frame's second (binary) or the arrival second (the text
// protocol carries none); VALUE is as sent (a text 't' value in
// microseconds). A datagram that does not decode is reported on standard
// error with "bad datagram". With --count N it exits after N metrics.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/aggregator/text.h"
#include "core/exit.h"
#include "core/latch.h"
#include "testlib/aggrsink/sink.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: aggrsink [--listen IP:PORT] [--proto binary|text] [--count N]\n"
               "  defaults: --listen 127.0.0.1:8034 --proto binary\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  std::string listen = "127.0.0.1:8034";
  auto proto = testlib::aggrsink::Protocol::kBinary;
  int64_t count = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--listen" || a == "-listen") && i + 1 < argc) {
      listen = argv[++i];
    } else if ((a == "--proto" || a == "-proto") && i + 1 < argc) {
      std::string_view p = argv[++i];
      if (p == "binary") {
        proto = testlib::aggrsink::Protocol::kBinary;
      } else if (p == "text") {
        proto = testlib::aggrsink::Protocol::kText;
      } else {
        return usage();
      }
    } else if ((a == "--count" || a == "-count") && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), count);
      if (ec != std::errc() || end != v.data() + v.size() || count < 1) return usage();
    } else {
      return usage();
    }
  }
  auto sink = testlib::aggrsink::UdpSink::Listen(proto, listen);
  if (!sink) {
    std::fprintf(stderr, "aggrsink: %s\n", sink.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "aggrsink: listening on %s\n", (*sink)->Addr().c_str());
  core::Latch done;
  int64_t printed = 0;
  (*sink)->OnDatagram([&](const testlib::aggrsink::Datagram& d) {
    if (d.metrics.empty()) {
      if (!d.bytes.empty()) std::fprintf(stderr, "aggrsink: bad datagram of %zu bytes\n", d.bytes.size());
      return;
    }
    auto arrived = std::chrono::duration_cast<std::chrono::seconds>(d.arrived.time_since_epoch()).count();
    for (const auto& m : d.metrics) {
      std::string line = std::to_string(m.second != 0 ? m.second : arrived);
      line += ' ';
      line += m.name;
      line += ' ';
      core::aggregator::AppendPlainFloat(line, m.value);
      line += ' ';
      line += m.type;
      std::printf("%s\n", line.c_str());
      if (count > 0 && ++printed >= count) {
        std::fflush(stdout);
        done.Set();
        return;
      }
    }
    std::fflush(stdout);
  });
  done.Wait();
  core::Exit(0);
}
