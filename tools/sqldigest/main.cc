// main.cc: sqldigest, a developer tool: reads SQL statements from standard
// input, one per line (or NUL-separated with -0), and prints for each the query
// id (16 hex digits), the verb and the digest, tab-separated.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/ident/ident.h"
#include "input.h"
#include "common/output.h"

namespace {

// A statement longer than this is refused rather than buffered.
constexpr size_t kMaxStatement = 64u << 20;

void usage() {
  std::fprintf(stderr,
               "usage: sqldigest [--flags HEX] [--tags] [--comments] [--truncated] [--max-len N]\n"
               "                 [--truncate-len N] [--stopwords a,b] [-0] < statements\n"
               "  --flags HEX       digest flags (default 4014: pgsql | ansi_quotes | placeholders)\n"
               "  --tags            add a column with the comment tags, name=value joined by \",\"\n"
               "  --comments        add a column with the collected comment text\n"
               "  --truncated       add a column \"truncated\" or \"-\"\n"
               "  --max-len N       input limit (default: none)\n"
               "  --truncate-len N  maximum digest length (default: none)\n"
               "  --stopwords LIST  comma-separated stop words\n"
               "  -0                statements are separated by NUL bytes, not lines\n");
}

// Empty fields are dropped, as the agent drops them from its stop-word
// option: the digester cuts every digest at an empty stop word, so a stray
// comma would empty all of them.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    if (comma > start) out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using core::digest::SqlDigestFlags;
  SqlDigestFlags flags = 0x4014;
  bool tags = false, comments = false, truncated = false;
  char sep = '\n';
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // A number that does not read whole is a usage error: silently using 0
    // (no flags) would print plausible but wrong digests.
    auto number = [&](std::optional<int64_t> v) -> int64_t {
      if (!v) {
        std::fprintf(stderr, "sqldigest: invalid value %s for %s\n", argv[i], argv[i - 1]);
        usage();
        std::exit(2);
      }
      return *v;
    };
    if (a == "--flags") {
      const char* text = value();
      auto v = sqldigest::ParseHex32(text);
      flags = static_cast<SqlDigestFlags>(number(v ? std::optional<int64_t>(*v) : std::nullopt));
    } else if (a == "--tags") {
      tags = true;
    } else if (a == "--comments") {
      comments = true;
    } else if (a == "--truncated") {
      truncated = true;
    } else if (a == "--max-len") {
      const char* text = value();
      core::digest::SetMaxDigestLen(number(sqldigest::ParseCount(text)));
    } else if (a == "--truncate-len") {
      const char* text = value();
      core::digest::SetDigestTruncateLen(number(sqldigest::ParseCount(text)));
    } else if (a == "--stopwords") {
      core::digest::SetStopwords(splitComma(value()));
    } else if (a == "-0") {
      sep = '\0';
    } else {
      usage();
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  std::fprintf(stderr, "flags 0x%x: %s\n", flags, core::digest::SqlDigestFlagsString(flags).c_str());

  std::string stmt;
  core::digest::DigestResult d;
  std::optional<size_t> too_long;
  sqldigest::BlockReader input(STDIN_FILENO);
  // Output leaves in blocks too: a write per line costs as much as a digest.
  std::string out;
  out.reserve(sqldigest::BlockReader::kBlock + 4096);
  while (input.Next(sep, kMaxStatement, &stmt, &too_long)) {
    if (too_long) {
      std::fprintf(stderr, "statement of %zu bytes skipped (limit %zu)\n", *too_long, kMaxStatement);
      continue;
    }
    core::digest::DigestInto(stmt.data(), stmt.size(), flags, {}, &d);
    std::string line = core::ident::Hex(core::ident::IDFromString(d.digest));
    line += '\t';
    line += d.verb;
    line += '\t';
    line += d.digest;
    if (tags) {
      line += '\t';
      for (size_t t = 0; t < d.tags.size(); ++t) {
        if (t > 0) line += ',';
        line += d.tags[t].Name + "=" + d.tags[t].Value;
      }
    }
    if (comments) {
      line += '\t';
      line += d.comments;
    }
    if (truncated) line += d.truncated ? "\ttruncated" : "\t-";
    line += '\n';
    out += line;
    if (out.size() >= sqldigest::BlockReader::kBlock) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (input.Error() != 0) {
    std::fprintf(stderr, "sqldigest: read error: %s\n", std::strerror(input.Error()));
    return 1;
  }
  return tools::FinishOutput(0, "sqldigest: ");
}
