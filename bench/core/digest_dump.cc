// digest_dump.cc: everything the digester lets a caller observe (digest, query
// id, verb, tags, collected comments, truncation), one line per statement, over
// a large corpus derived from the benchmark corpora under many flag sets and
// settings. A speed change to the digester, its hashing or the query id must
// leave this output byte for byte the same: dump with the binary built before
// the change, dump with the one after, and compare the two files.
//
//   digest_dump digest_corpus.sql long_corpus.sql > after.txt
//   cmp before.txt after.txt
//
// --baseline first makes the digester use its baseline (SSE2) block reader
// even where the processor runs a wider one, for the same comparisons.
//
// With --passes N [--id] it prints nothing and only digests the given corpora
// N times with the PostgreSQL defaults (and the query id): the instructions
// per statement of a change are the difference of two runs under
// valgrind --tool=callgrind, N=3 less N=1, over 2 x the corpus size (start-up
// and first-call costs cancel out; instruction counts, unlike times, do not
// depend on the load of a shared machine).
//
// The derived corpus adds, per statement, its upper- and lower-cased forms,
// prefixes cut at spread-out points (unterminated literals, comments and
// lists) and copies with single bytes replaced by the characters the digester
// branches on. Everything is seeded, so two runs see the same statements.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest_corpus.h"  // beside this file
#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/settings_internal.h"
#include "core/ident/ident.h"

namespace {

using namespace core::digest;

std::vector<std::string> readCorpus(const char* path) {
  std::vector<std::string> out;
  if (!ReadDigestCorpus(path, &out)) {
    std::fprintf(stderr, "digest_dump: cannot read %s\n", path);
    std::exit(2);
  }
  return out;
}

std::vector<std::string> derive(const std::vector<std::string>& base) {
  static constexpr std::string_view kSignificant = "'\"$;()/*-,.: \n\t0123456789eExX[]?@#\\`{}";
  std::mt19937_64 rng(51);
  std::vector<std::string> out;
  for (const std::string& s : base) {
    out.push_back(s);
    std::string up = s, low = s;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(up);
    out.push_back(low);
    for (int k = 1; k <= 6; ++k) out.push_back(s.substr(0, s.size() * k / 7 + rng() % 3));
    for (int k = 0; k < 4 && !s.empty(); ++k) {
      std::string m = s;
      m[rng() % m.size()] = kSignificant[rng() % kSignificant.size()];
      out.push_back(m);
    }
  }
  return out;
}

// Settings are process-wide and written before digesting; this tool is single
// threaded and switches them between passes only.
void applySettings(int which) {
  SetMaxDigestLen(-1);
  SetDigestTruncateLen(-1);
  SetStopwords({});
  SetDigestFlagTriggers(0, {});
  (void)SetColumnStripRegexp("");
  (void)SetPreserveLiteralRegexp("");
  SetDenylistedTags({});
  SetAllowlistedTags({});
  switch (which) {
    case 1:
      SetDigestTruncateLen(60);
      SetMaxDigestLen(200);
      break;
    case 2:
      SetStopwords({"where", "order by"});
      SetDigestFlagTriggers(Flag::strip_select_columns | Flag::digestStripConditions, {" from users", "limit"});
      break;
    case 3:
      (void)SetColumnStripRegexp("(?i)^(id|name)");
      (void)SetPreserveLiteralRegexp("(?i)^[a-z_]+\\d");
      SetDenylistedTags({"request_id"});
      break;
    case 4:
      (void)SetPreserveLiteralRegexp("*");
      SetAllowlistedTags({"app", "application", "route"});
      break;
    default:
      break;
  }
}
constexpr int kSettingSets = 5;

std::vector<SqlDigestFlags> flagSets() {
  constexpr SqlDigestFlags kPg = Flag::pgsql | Flag::ansi_quotes | Flag::digestParameterPlaceholders;
  std::vector<SqlDigestFlags> sets = {
      0,
      kPg,
      kPg | Flag::digestCollectComments | Flag::digestAllNulls | Flag::digestNormalizeTagNames |
          Flag::digestNormalizeTagValues,
      kPg | Flag::strip_select_columns | Flag::strip_update_columns | Flag::strip_insert_columns |
          Flag::strip_select_tables_always | Flag::digestStripConditions,
      kPg | Flag::strip_case_always | Flag::truncate_multi_stmt,
      kPg | Flag::strip_select_columns_ontruncate | Flag::strip_update_columns_ontruncate |
          Flag::strip_select_tables_ontruncate | Flag::digestStripConditionsOnTruncate,
      Flag::mysql | Flag::spare_hex,
      Flag::mssql | Flag::ansi_quotes | Flag::digestNoTruncation,
  };
  std::mt19937 rng(1214);
  for (int i = 0; i < 8; ++i) sets.push_back(static_cast<SqlDigestFlags>(rng()) & Flag::kAll);
  return sets;
}

void escaped(std::string& line, std::string_view s) {
  for (char c : s) {
    if (c == '\n') line += "\\n";
    else if (c == '\\') line += "\\\\";
    else line += c;
  }
}

}  // namespace

// The digests of --passes: the benchmark's loop, without its harness.
int passes(int n, bool with_id, const std::vector<std::string>& corpus) {
  constexpr SqlDigestFlags kPg = Flag::pgsql | Flag::ansi_quotes | Flag::digestParameterPlaceholders;
  DigestResult d;
  std::string buf;
  buf.reserve(1 << 16);
  uint64_t sink = 0;
  for (int pass = 0; pass < n; ++pass) {
    for (const std::string& s : corpus) {
      buf.assign(s);
      DigestInto(buf.data(), buf.size(), kPg, {}, &d);
      sink += with_id ? core::ident::IDFromString(d.digest) : d.digest.size();
    }
  }
  std::printf("%d passes over %zu statements (%llx)\n", n, corpus.size(), static_cast<unsigned long long>(sink));
  return 0;
}

int main(int argc, char** argv) {
  int first = 1, n_passes = 0;
  bool with_id = false;
  // --baseline: the baseline (SSE2) block reader even where a wider one runs,
  // so that both readers can be compared and counted on one machine.
  if (argc > 1 && std::string_view(argv[1]) == "--baseline") {
    core::digest::internal::settings().plain_runs_baseline = true;
    ++argv;
    --argc;
  }
  if (argc > 2 && std::string_view(argv[1]) == "--passes") {
    n_passes = std::atoi(argv[2]);
    first = 3;
    if (argc > 3 && std::string_view(argv[3]) == "--id") with_id = true, first = 4;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: digest_dump [--baseline] [--passes N [--id]] CORPUS...\n");
    return 2;
  }
  std::vector<std::string> base;
  for (int i = first; i < argc; ++i) {
    auto c = readCorpus(argv[i]);
    base.insert(base.end(), c.begin(), c.end());
  }
  if (n_passes > 0) return passes(n_passes, with_id, base);
  const std::vector<std::string> corpus = derive(base);
  static const std::string_view kDelims[] = {"= ", ":,"};
  DigestResult d;
  std::string buf, line;
  int64_t lines = 0;
  for (int setting = 0; setting < kSettingSets; ++setting) {
    applySettings(setting);
    for (SqlDigestFlags flags : flagSets()) {
      for (size_t i = 0; i < corpus.size(); ++i) {
        std::span<const std::string_view> delims(&kDelims[i % 2], 1);
        buf = corpus[i];
        DigestInto(buf.data(), buf.size(), flags, delims, &d);
        line.clear();
        line += core::ident::Hex(core::ident::IDFromString(d.digest));
        line += d.truncated ? " T " : " - ";
        escaped(line, d.verb);
        line += " | ";
        escaped(line, d.digest);
        for (const Tag& t : d.tags) {
          line += " | ";
          escaped(line, t.Name);
          line += '=';
          escaped(line, t.Value);
        }
        if (!d.comments.empty()) {
          line += " | ";
          escaped(line, d.comments);
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        ++lines;
      }
    }
  }
  std::fprintf(stderr, "digest_dump: %lld lines (%zu statements x %zu flag sets x %d settings)\n",
               static_cast<long long>(lines), corpus.size(), flagSets().size(), kSettingSets);
  return 0;
}
