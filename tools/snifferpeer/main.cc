// main.cc: snifferpeer, a stand-in for the sniffer agent for end-to-end
// checks of the agent's local link. It connects to the agent's pipe, sends
// query samples in the link's record stream, then prints each setting the
// agent sends back, one line each:
//
//   snifferpeer --socket /var/run/agents/ri-rizar-oreruru_42/ipc --samples 3 --settings 1
//   setting log_min_duration_statement=250
//
// --truncated marks every sample cut short; --query sets the first query id.
//
// The samples carry query ids 1..N, the given text, the current second and a
// latency of 1 ms, and the given user, database and client origin ("addr:port"),
// empty when not given. With --settings M it exits after M settings (0: at once
// after sending); it also exits when the agent closes the link.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "agents/common/ipc/records.h"
#include "core/exit.h"
#include "npipe/npipe.h"
#include "recstream/reader.h"
#include "recstream/writer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: snifferpeer --socket PATH [--samples N] [--text SQL] [--settings M]\n"
               "                   [--truncated] [--query ID]\n"
               "                   [--user NAME] [--db NAME] [--origin ADDR:PORT]\n"
               "  defaults: --samples 1 --text 'select 1' --settings 0\n");
  return 2;
}

bool parseCount(std::string_view v, int64_t& out) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  std::string socket, text = "select 1", user, db, origin;
  int64_t samples = 1, settings = 0, first_query = 1;
  bool truncated = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (a == "--truncated") {
      truncated = true;
    } else if (a == "--query" && i + 1 < argc) {
      if (!parseCount(argv[++i], first_query) || first_query == 0) return usage();
    } else if (a == "--text" && i + 1 < argc) {
      text = argv[++i];
    } else if (a == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (a == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (a == "--origin" && i + 1 < argc) {
      origin = argv[++i];
    } else if (a == "--samples" && i + 1 < argc) {
      if (!parseCount(argv[++i], samples)) return usage();
    } else if (a == "--settings" && i + 1 < argc) {
      if (!parseCount(argv[++i], settings)) return usage();
    } else {
      return usage();
    }
  }
  if (socket.empty()) return usage();
  // The last sample's id, first_query + samples - 1, must fit.
  if (samples > 0 && first_query - 1 > std::numeric_limits<int64_t>::max() - samples) return usage();

  auto conn = npipe::DialTimeout(socket, std::chrono::seconds(5));
  if (!conn) {
    std::fprintf(stderr, "snifferpeer: %s\n", conn.error().text().c_str());
    return 1;
  }
  recstream::Writer w(**conn);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  for (int64_t i = 1; i <= samples; ++i) {
    api_client::QuerySample s;
    s.Query = static_cast<uint64_t>(first_query + i - 1);
    s.Truncated = truncated;
    s.Ts = static_cast<uint32_t>(now.count());
    s.Latency = 0.001;
    s.Text = api_client::Bytes(text);
    s.User = user;
    s.Database = db;
    s.Origin = origin;
    if (auto st = w.Write(s); !st) {
      std::fprintf(stderr, "snifferpeer: sending sample %lld: %s\n", static_cast<long long>(i),
                   st.error().text().c_str());
      return 1;
    }
  }
  recstream::Reader r(**conn);
  for (int64_t n = 0; n < settings; ++n) {
    agents::common::ipc::MetricAgentData d;
    if (auto st = r.Read(d); !st) {
      std::fprintf(stderr, "snifferpeer: %s\n", st.error().text().c_str());
      return 1;
    }
    std::printf("setting %s=%s\n", d.Name.c_str(), d.Value.c_str());
    std::fflush(stdout);
  }
  return 0;
}
