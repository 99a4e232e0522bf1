// digest.cc: the digester's entry point: delimiters, the top-level call, the
// collected comment text and the maximum digest length.
#include "core/digest/digest.h"

#include "core/digest/call.h"
#include "core/digest/settings.h"

namespace core::digest {

namespace {

// Digests query in place: the top call gets the same buffer as input and output, and out->digest
// is a view into it, so the buffer must outlive the result and stay unchanged while the digest is
// read. Old contents of out are cleared or overwritten, so one DigestResult can serve many
// statements.
void run(char* query, size_t len, SqlDigestFlags flags, std::span<const std::string_view> delimiters,
         DigestResult* out, internal::WorkStats* work) {
  const internal::Settings& s = internal::settings();
  out->tags.clear();
  out->comments.clear();
  out->verb.clear();

  internal::Shared sh;
  sh.settings = &s;
  // Only the first entry counts, and only at exactly two bytes; otherwise both delimiters come
  // from the configuration.
  if (!delimiters.empty() && delimiters[0].size() == 2) {
    sh.d1 = static_cast<uint8_t>(delimiters[0][0]);
    sh.d2 = static_cast<uint8_t>(delimiters[0][1]);
  } else {
    sh.d1 = static_cast<uint8_t>(TagDelimiters().NameValue());
    sh.d2 = static_cast<uint8_t>(TagDelimiters().Separator());
  }
  sh.tags = &out->tags;
  sh.comments = &out->comments;
  auto* buf = reinterpret_cast<uint8_t*>(query);
  sh.origin = buf;
  sh.text_end = static_cast<int64_t>(len);
  sh.insert_match_budget = internal::kInsertMatchBudgetPerByte * static_cast<int64_t>(len) +
                           internal::kInsertMatchBudgetBase;

  internal::Call top(sh, buf, buf, static_cast<int64_t>(len), static_cast<int64_t>(len), flags, /*inner=*/false,
                     /*depth=*/0, /*top=*/true, /*normalized=*/false);
  top.run();
  out->digest = std::string_view(query, static_cast<size_t>(top.length()));
  out->verb.assign(top.verb());
  out->truncated = top.truncated();
  // Closed here, once, because nested calls share this string through sh.
  if (!out->comments.empty()) out->comments += "*/";
  // A limit of 0 or less means none. With a limit of 10, a 25-byte digest keeps its first 10 bytes
  // and counts as truncated, while one of exactly 10 stays whole.
  if (s.truncate_len > 0 && s.truncate_len < static_cast<int64_t>(out->digest.size()) &&
      (flags & Flag::digestNoTruncation) == 0) {
    out->digest = out->digest.substr(0, static_cast<size_t>(s.truncate_len));
    out->truncated = true;
  }
  if (work != nullptr) *work = sh.work;
}

}  // namespace

void DigestInto(char* query, size_t len, SqlDigestFlags flags, std::span<const std::string_view> delimiters,
                DigestResult* out) {
  run(query, len, flags, delimiters, out, nullptr);
}

namespace internal {

// Passes no delimiters, so the configured ones apply.
void digestWithStats(char* query, size_t len, SqlDigestFlags flags, DigestResult* out, WorkStats* work) {
  run(query, len, flags, {}, out, work);
}

}  // namespace internal

DigestResult Digest(char* query, size_t len, SqlDigestFlags flags, std::span<const std::string_view> delimiters) {
  DigestResult r;
  DigestInto(query, len, flags, delimiters, &r);
  return r;
}

}  // namespace core::digest
