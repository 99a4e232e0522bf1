// pattern.cc: the pattern filter.
#include "agents/queryagent/filter/pattern/pattern.h"

#include <re2/re2.h>

#include "core/error.h"
#include "pq/utf8.h"

namespace agents::queryagent::filter::pattern {
namespace {

core::Result<std::unique_ptr<re2::RE2>> compile(std::string_view pattern, const char* which) {
  if (pattern.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return core::Error(std::string("Invalid ") + which + " pattern: " + re->error());
  return re;
}

}  // namespace

PatternFilter::PatternFilter(std::unique_ptr<re2::RE2> whitelist,
                             std::unique_ptr<re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  // RE2 reads a byte that is not UTF-8 as no character at all ('.' and [^x]
  // do not match it), so one stray byte in a text from a SQL_ASCII database
  // or the sniffer would carry it past a blacklist such as "card.number".
  // Each such byte is one character, U+FFFD, as the operator reads the text.
  std::string valid;
  if (!pq::IsValidUtf8(text)) {
    valid = pq::ValidUtf8(text);
    text = valid;
  }
  re2::StringPiece t(text.data(), text.size());
  if (blacklist_ && re2::RE2::PartialMatch(t, *blacklist_)) return false;
  if (whitelist_ && !re2::RE2::PartialMatch(t, *whitelist_)) return false;
  return true;
}

Result PatternFilter::Check(core::WallTime, const Event& e, Result prev) {
  return CanSample(e.Text()) ? prev : prev.With(Result::kDrop);
}

core::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                 std::string_view blacklist) {
  auto w = compile(whitelist, "whitelist");
  if (!w) return w.error();
  auto b = compile(blacklist, "blacklist");
  if (!b) return b.error();
  return std::make_shared<PatternFilter>(std::move(*w), std::move(*b));
}

}  // namespace agents::queryagent::filter::pattern
