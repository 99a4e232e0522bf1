// httpprobe: one GET through the agent's process-wide transport, set up
// exactly as the agent sets it up, printing the status line and the body.
//
//   httpprobe URL [--proxy-uri URI] [--embedded-roots] [--skip-certs] [--debug]
//
// Exit status: 0 when an answer arrived (whatever its status), 1 on a
// transport error (its text on standard error) or when the answer could not
// be written out, 2 on bad usage, 4 when the network set-up refuses the proxy
// (as the agent does: "bad proxy:").
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/exit.h"
#include "log/log.h"
#include "xnet/netsetup.h"
#include "xnet/transport.h"
#include "common/output.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: httpprobe URL [--proxy-uri URI] [--embedded-roots] [--skip-certs] [--debug]\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string url, proxy;
  bool embedded = false, skip = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--proxy-uri" && i + 1 < argc) {
      proxy = argv[++i];
    } else if (a.starts_with("--proxy-uri=")) {
      proxy = std::string(a.substr(12));
    } else if (a == "--embedded-roots") {
      embedded = true;
    } else if (a == "--skip-certs") {
      skip = true;
    } else if (a == "--debug") {
      logging::SetLevel(6);
    } else if (!a.starts_with("-") && url.empty()) {
      url = std::string(a);
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();

  if (auto st = xnet::NetSetup(proxy, embedded, skip); !st) {
    std::fprintf(stderr, "bad proxy: %s\n", st.error().text().c_str());
    return 4;
  }
  auto req = xnet::NewRequest(core::Context::Background(), "GET", url);
  if (!req) {
    std::fprintf(stderr, "%s\n", req.error().text().c_str());
    return 1;
  }
  auto resp = xnet::DefaultClient().Do(std::move(*req));
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().text().c_str());
    return 1;
  }
  std::printf("%s %s\n", (*resp)->proto.c_str(), (*resp)->status.c_str());
  char buf[16384];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) {
      if (n.error().Is(core::ErrEOF())) break;
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", n.error().text().c_str());
      return 1;
    }
    std::fwrite(buf, 1, *n, stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  core::Exit(tools::FinishOutput(run(argc, argv), ""));
}
