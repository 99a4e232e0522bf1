// settings.cc: the digester's process-wide settings and setters.
#include "core/digest/settings.h"

#include <algorithm>
#include <atomic>

#include "core/digest/chars.h"
#include "core/digest/scanners.h"
#include "core/digest/settings_internal.h"

namespace core::digest {
namespace internal {

// Built on the first call, so static initialisers in other files may use it whatever order they
// run in. The reference is to the one shared instance, and no lock comes with it.
Settings& settings() {
  static Settings s;
  return s;
}

namespace {

struct TagSets {
  std::mutex mu;
  // The transparent comparison lets a lookup take a string_view without building a std::string for
  // each name.
  std::set<std::string, std::less<>> deny;   // guarded by mu
  std::set<std::string, std::less<>> allow;  // guarded by mu
  // Whether either set is not empty; written under mu, read without it.
  std::atomic<bool> filtering{false};
};

TagSets& tagSets() {
  static TagSets t;
  return t;
}

// `set` must be one of the two sets in tagSets(), since only their mutex is taken. The new set is
// filled before the lock and the old contents, swapped into `fresh`, are freed after it is
// released, so the lock covers just the swap and the flag.
void replaceSet(std::set<std::string, std::less<>>& set, const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> fresh;
  for (const auto& n : names) {
    if (!n.empty()) fresh.insert(n);
  }
  TagSets& t = tagSets();
  std::lock_guard<std::mutex> lock(t.mu);
  set.swap(fresh);
  // Computed from both sets: emptying the deny set must leave the flag true while the allow set
  // still has names.
  t.filtering.store(!t.deny.empty() || !t.allow.empty(), std::memory_order_release);
}

// Returns null and fills *error when the pattern does not parse; on success *error is left
// untouched.
std::unique_ptr<RE2> compile(std::string_view pattern, std::string* error) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace

// The first call that finds a set in use takes the mutex and keeps it in lock_, so later names are
// judged against the same sets without locking again. If both sets are emptied between the flag's
// read and the lock, the deny lookup below finds nothing and the name is kept.
bool TagFilter::judge(std::string_view name) {
  TagSets& t = tagSets();
  if (!lock_.owns_lock()) {
    if (!t.filtering.load(std::memory_order_acquire)) {
      keep_all_ = true;
      return true;
    }
    lock_ = std::unique_lock<std::mutex>(t.mu);
  }
  // A non-empty allow set decides alone: a name in both sets is kept.
  if (!t.allow.empty()) return t.allow.find(name) != t.allow.end();
  return t.deny.find(name) == t.deny.end();
}

// Returns 0 both for no match and for a match of no bytes, so a caller cannot tell them apart.
size_t matchAtStart(const RE2& re, std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  if (!re.Match(in, 0, in.size(), RE2::ANCHOR_START, &m, 1)) return 0;
  return m.size();
}

bool matchAnywhere(const RE2& re, std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  // Asking for no submatches spares RE2 the work of locating the match.
  return re.Match(in, 0, in.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace internal

void SetMaxDigestLen(int64_t n) {
  // 0 is stored as given; only negative or too large values fall back to the default.
  internal::settings().max_digest_len = (n < 0 || n > kDefaultMaxDigestLen) ? kDefaultMaxDigestLen : n;
}
int64_t MaxDigestLen() { return internal::settings().max_digest_len; }

void SetDigestTruncateLen(int64_t n) { internal::settings().truncate_len = n; }
int64_t DigestTruncateLen() { return internal::settings().truncate_len; }

void SetDenylistedTags(const std::vector<std::string>& names) {
  internal::replaceSet(internal::tagSets().deny, names);
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  internal::replaceSet(internal::tagSets().allow, names);
}

void SetStopwords(const std::vector<std::string>& words) {
  auto& s = internal::settings();
  s.stopwords = words;
  s.empty_stopword = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.empty(); });
}

void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& texts) {
  auto& s = internal::settings();
  // Cleared first, so an empty list or zero flags switches the triggers off.
  s.flag_triggers.clear();
  s.trigger_flags = 0;
  if (texts.empty() || flags == 0) return;
  for (const auto& t : texts) {
    std::string copy = t;
    auto* p = reinterpret_cast<uint8_t*>(copy.data());
    copy.resize(static_cast<size_t>(internal::normalizeTriggerText(p, static_cast<int64_t>(copy.size()))));
    // Only an empty text is dropped: one of three blanks collapses to a single blank and stays a
    // trigger.
    if (!copy.empty()) s.flag_triggers.push_back(std::move(copy));
  }
  if (!s.flag_triggers.empty()) s.trigger_flags = flags;
}

core::Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAllVerbs = {"insert", "select", "update"};
  auto& s = internal::settings();
  // Verbs are applied in order and an error returns at once: with "insert" then "delete", the
  // insert pattern is already replaced when "delete" is refused.
  for (const auto& verb : verbs.empty() ? kAllVerbs : verbs) {
    std::unique_ptr<RE2>* slot = nullptr;
    if (verb == "insert") {
      slot = &s.insert_re;
    } else if (verb == "select") {
      slot = &s.select_re;
    } else if (verb == "update") {
      slot = &s.update_re;
    } else {
      return core::Error("unsupported verb: " + verb);
    }
    // Reset before compiling, so an empty pattern removes the verb's regexp, and one that fails to
    // compile leaves it with none.
    slot->reset();
    if (pattern.empty()) continue;
    std::string error;
    *slot = internal::compile(pattern, &error);
    if (!*slot) return core::Error(error);
  }
  return core::Ok();
}

core::Status SetPreserveLiteralRegexp(std::string_view pattern) {
  auto& s = internal::settings();
  s.preserve_re.reset();
  // A lone "*" is no valid RE2 pattern, so giving it this meaning hides no usable regexp.
  s.preserve_all = pattern == "*";
  if (pattern.empty() || s.preserve_all) return core::Ok();
  std::string error;
  s.preserve_re = internal::compile(pattern, &error);
  if (!s.preserve_re) return core::Error(error);
  return core::Ok();
}

core::Status Delimiters::Set(std::string_view text) {
  if (text.size() > 2) return core::Error("too many delimiters provided");
  // The first byte goes into the comment before every statement the agent
  // sends: a NUL ends the statement text inside that comment, and half of a
  // UTF-8 character is an invalid byte sequence to the server, so either made
  // every statement fail ("é" is two bytes, each a delimiter). The separator
  // is held to the same rule: one character each.
  for (char c : text) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) {
      return core::Error("tag delimiters must be ASCII characters other than NUL");
    }
  }
  // Reached only once every byte has passed, so a refused text leaves the old delimiters. A
  // missing one becomes a blank: "[" gives '[' and ' '.
  bytes_[0] = text.size() > 0 ? text[0] : ' ';
  bytes_[1] = text.size() > 1 ? text[1] : ' ';
  return core::Ok();
}

Delimiters& TagDelimiters() {
  static Delimiters d;
  return d;
}

}  // namespace core::digest
