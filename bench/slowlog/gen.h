// gen.h: slow-log text in the RDS prefix format for the benchmarks: statement
// and duration pairs over the digester benchmark's statement mix, about one in
// eight split over lines ending in ",", as the server writes them (continuation
// lines start with a tab). Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace slowloggen {

// The statements of bench/data/digest_corpus.sql on one line each: "--"
// comments removed, runs of white space as one blank.
inline std::vector<std::string> LoadStatements(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string one;
    bool blank = false, comment = false;
    for (size_t i = start; i < end; ++i) {
      char c = all[i];
      if (comment) {
        if (c == '\n') comment = false;
        else continue;
      }
      if (c == '-' && i + 1 < end && all[i + 1] == '-') {
        comment = true;
        continue;
      }
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        blank = !one.empty();
        continue;
      }
      if (blank) one.push_back(' ');
      blank = false;
      one.push_back(c);
    }
    if (!one.empty()) out.push_back(one + ";");
    start = end + 1;
  }
  return out;
}

class Writer {
 public:
  Writer(std::vector<std::string> statements, uint64_t seed) : stmts_(std::move(statements)), rng_(seed) {}

  // Appends one statement and its duration line to out.
  void Pair(std::string& out) {
    const std::string& s = stmts_[rng_() % stmts_.size()];
    if (++tick_ % 7 == 0) ++second_;
    char prefix[160];
    const int user = static_cast<int>(rng_() % 6), pid = 1000 + static_cast<int>(rng_() % 400);
    std::snprintf(prefix, sizeof prefix, "%s UTC:10.1.%d.%d(%d):%s@%s:[%d]:LOG:  ", stamp().c_str(),
                  user, static_cast<int>(rng_() % 250), 40000 + pid, kUsers[user], kDbs[user % 3], pid);
    out += prefix;
    out += "statement: ";
    size_t comma = s.find(", ");
    if (rng_() % 8 == 0 && comma != std::string::npos) {
      // Split after every ", " so that the first line ends with ",".
      size_t from = 0;
      while (comma != std::string::npos) {
        out.append(s, from, comma + 1 - from);
        out += "\n\t";
        from = comma + 2;
        comma = s.find(", ", from);
      }
      out.append(s, from, std::string::npos);
    } else {
      out += s;
    }
    out += '\n';
    const double ms = static_cast<double>(rng_() % 2'000'000) / 1000.0 * (rng_() % 10 == 0 ? 10 : 0.01);
    char dur[64];
    std::snprintf(dur, sizeof dur, "duration: %.3f ms\n", ms);
    out += prefix;
    out += dur;
  }

 private:
  static constexpr const char* kUsers[] = {"app", "worker", "billing", "report", "admin", "cron"};
  static constexpr const char* kDbs[] = {"shop", "billing", "analytics"};

  std::string stamp() const {
    const int64_t t = 1'588'327'200 + second_;  // 2020-05-01 10:00:00 UTC
    const int64_t day = t / 86400, sec = t % 86400;
    // Days since 2020-05-01 stay within the month for any benchmark size.
    char buf[32];
    std::snprintf(buf, sizeof buf, "2020-05-%02d %02d:%02d:%02d", static_cast<int>(1 + day - 18383),
                  static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60));
    return buf;
  }

  std::vector<std::string> stmts_;
  std::mt19937_64 rng_;
  uint64_t tick_ = 0;
  int64_t second_ = 0;
};

}  // namespace slowloggen
