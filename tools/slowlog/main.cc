// main.cc: slowlog, a developer tool: runs the slow-log parser over a server
// log file in the RDS prefix format and prints one JSON line per query event:
//   {"id":"<decimal>","origin":..,"user":..,"database":..,"pid":..,"text":..,
//    "reason":..,"duration_ns":N,"timestamp":"RFC 3339 UTC","completion":".."}
// With --count it prints only the number of events, the bytes read and the
// peak resident memory (for benchmarks).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "core/format.h"
#include "core/ident/ident.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "common/output.h"

namespace {

namespace slp = agents::ri_rizar_oreruru::slowlog::parser;

// RFC 3339 in UTC with the fraction cut of trailing zeros.
std::string rfc3339(slp::TimePoint t) {
  core::CivilTime c = core::UtcCivil(t);
  std::string s = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanos != 0) {
    std::string f = core::Sprintf("%09d", c.nanos);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

void usage() {
  std::fprintf(stderr,
               "usage: slowlog [--count] [--debug] FILE\n"
               "  --count  print only: events, bytes read, peak RSS in KiB\n"
               "  --debug  log lines that do not parse (their prefix and length)\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool count_only = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--count") {
      count_only = true;
    } else if (a == "--debug") {
      logging::SetLevel(static_cast<int>(logging::LogLevel::kDebug));
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (path == nullptr && !a.starts_with("-")) {
      path = argv[i];
    } else {
      usage();
      return 2;
    }
  }
  if (path == nullptr) {
    usage();
    return 2;
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "slowlog: %s: %s\n", path, std::strerror(errno));
    return 1;
  }

  // One thread: the parser is fed and drained in turn, so the numbers are
  // the parser's own and not the cost of handing lines between tasks.
  slp::Events events(slp::kEventsCapacity);
  slp::Parser parser(events);
  uint64_t n = 0;
  std::string out;
  auto print = [&](const slp::EventRef& ev) {
    ++n;
    if (count_only) return;
    core::OrderedJson j;
    j["id"] = core::ident::Decimal(ev->QueryID());
    j["origin"] = ev->Origin();
    j["user"] = ev->User();
    j["database"] = ev->Database();
    j["pid"] = ev->ConnectionId();
    j["text"] = ev->Text();
    j["reason"] = ev->TextEmptyReason();
    j["duration_ns"] = ev->Duration();
    j["timestamp"] = rfc3339(ev->Timestamp());
    j["completion"] = rfc3339(ev->CompletionTimestamp());
    out = core::DumpJson(j);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  };
  core::Status read_status = slp::ForEachLine(
      fd,
      [&](std::string_view line) {
        parser.Line(line);
        // A line completes at most one event.
        while (auto ev = events.TryReceive()) print(*ev);
        return true;
      },
      // As the agent: the line is dropped with its length, and reading goes on.
      [&](size_t n) {
        std::fprintf(stderr, "slowlog: %s: line of %zu bytes skipped: longer than %zu bytes with its line end\n",
                     path, n, slp::kMaxLogLine);
      });
  off_t bytes = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  if (!read_status) {
    std::fprintf(stderr, "slowlog: %s: %s\n", path, read_status.error().text().c_str());
    return 1;
  }
  if (count_only) {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("events %llu bytes %lld peak_rss_kib %ld\n", static_cast<unsigned long long>(n),
                static_cast<long long>(bytes), ru.ru_maxrss);
  }
  return tools::FinishOutput(0, "slowlog: ");
}
