// settings_internal.h: how the digester reads its settings (not for callers).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"

namespace core::digest::internal {

struct Settings {
  int64_t max_digest_len = 2147483583;
  int64_t truncate_len = -1;
  std::vector<std::string> stopwords;
  bool empty_stopword = false;  // some stop word is "", which empties every top-level digest
  std::vector<std::string> flag_triggers;
  SqlDigestFlags trigger_flags = 0;
  std::unique_ptr<RE2> insert_re, select_re, update_re;
  std::unique_ptr<RE2> preserve_re;
  bool preserve_all = false;
  // Words read plain stretches a block at a time (plain_run.h), with the
  // widest reader the processor has, and IN lists their runs of plain
  // numbers. Tests switch the blocks off, or keep to the baseline reader, to
  // check that each gives the byte loop's digests.
  bool plain_runs = true;
  bool plain_runs_baseline = false;
};

// Written only at start-up (see settings.h), read without a lock.
Settings& settings();

// Decides which comment tags are kept: a name in the allow set when that is not
// empty, else a name not in the deny set. Holds the tag mutex from the first
// question to its destruction, so one comment's tags are judged against one
// version of the sets and the mutex is taken once per comment; when both sets
// are empty at the first question (the usual case), every tag of the comment
// is kept and the mutex is not taken at all.
class TagFilter {
 public:
  TagFilter() = default;
  TagFilter(const TagFilter&) = delete;
  TagFilter& operator=(const TagFilter&) = delete;
  // Inline: once the first question found both sets empty, the rest of the
  // comment's tags need no call.
  bool allowed(std::string_view name) { return keep_all_ || judge(name); }

 private:
  bool judge(std::string_view name);

  std::unique_lock<std::mutex> lock_;
  bool keep_all_ = false;
};

// Anchored at the text's start: the length of the first match when it starts at
// byte 0 and is not empty, else 0. Searching for the leftmost match and asking
// whether it starts at 0 is the same question, without scanning the whole rest.
size_t matchAtStart(const RE2& re, std::string_view text);
// Whether the expression matches anywhere in the text.
bool matchAnywhere(const RE2& re, std::string_view text);

}  // namespace core::digest::internal
