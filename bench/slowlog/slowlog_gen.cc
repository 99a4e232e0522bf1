// slowlog_gen.cc: writes benchmark logs.
//   slowlog_gen pairs MB FILE         statement and duration pairs (gen.h)
//   slowlog_gen continuation MB FILE  one statement line ending in "," and
//                                     then only continuation lines: the
//                                     hostile log of the parser's join cap
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gen.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: slowlog_gen pairs|continuation MB FILE\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const long long target = std::atoll(argv[2]) * 1024 * 1024;
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr || target <= 0 || (kind != "pairs" && kind != "continuation")) {
    std::fprintf(stderr, "slowlog_gen: bad arguments or cannot write %s\n", argv[3]);
    return 1;
  }
  long long written = 0;
  std::string buf;
  if (kind == "pairs") {
    slowloggen::Writer w(slowloggen::LoadStatements(std::string(RR_SOURCE_DIR) + "/bench/data/digest_corpus.sql"),
                         20261214);
    while (written < target) {
      buf.clear();
      for (int i = 0; i < 256; ++i) w.Pair(buf);
      written += static_cast<long long>(std::fwrite(buf.data(), 1, buf.size(), f));
    }
  } else {
    buf = "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  statement: INSERT INTO t VALUES (1,\n";
    std::string cont;
    for (int i = 0; i < 1024; ++i) cont += "\t(" + std::to_string(i) + ", 'payload payload payload payload'),\n";
    written += static_cast<long long>(std::fwrite(buf.data(), 1, buf.size(), f));
    while (written < target) written += static_cast<long long>(std::fwrite(cont.data(), 1, cont.size(), f));
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
