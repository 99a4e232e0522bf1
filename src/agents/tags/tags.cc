// tags.cc: tag cleaning, merging and the once-a-minute synchronisation.
#include "agents/tags/tags.h"

#include <algorithm>

#include "core/select.h"
#include "core/task.h"
#include "log/log.h"
#include "pq/utf8.h"

namespace agents::tags {

using api_client::Tag;
using api_client::TagsPayload;

namespace {

bool allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// Allowed characters are all ASCII, so no byte of a multi-byte character passes the test by
// itself. "a b" becomes "a_b", and a two-byte letter becomes a single "_".
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (allowed(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    i += pq::DecodeRune(s, i, &cp);  // a whole character, or one invalid byte
    out.push_back('_');
  }
  return out;
}

}  // namespace

// Keys that differ may meet after cleaning: "a b"=1 and "a_b"=2 both become "a_b", and the value
// "2" wins whatever the input order. Cleaning a cleaned list changes nothing, so SyncOnce can run
// it again over the merged sources.
std::vector<Tag> CleanTags(const std::vector<Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const Tag& t : tags) {
    std::string k = clean(t.Key);
    if (k.empty()) continue;
    std::string v = clean(t.Value);
    auto it = best.find(k);
    if (it == best.end() || v >= it->second) best[k] = std::move(v);
  }
  std::vector<Tag> out;
  for (auto& [k, v] : best) out.push_back(Tag{k, v});
  return out;
}

// One-way matching is enough because SyncOnce passes lists from CleanTags, whose keys are unique.
// With repeated pairs, equal sizes would not prove equal contents.
bool SameTags(const std::vector<Tag>& now, const std::vector<Tag>& before) {
  if (now.size() != before.size()) return false;
  for (const Tag& t : now) {
    bool found = std::any_of(before.begin(), before.end(), [&](const Tag& b) {
      return b.Key == t.Key && b.Value == t.Value;
    });
    if (!found) return false;
  }
  return true;
}

TagSyncer::TagSyncer(uint64_t host, std::shared_ptr<api_client::Client> client, std::string mode)
    : host_(host), client_(std::move(client)), mode_(std::move(mode)) {}

core::Chan<TagsPayload> TagSyncer::AddSource(std::string name) {
  core::Chan<TagsPayload> ch(1);
  {
    std::lock_guard lk(mu_);
    // A source that closed with tags keeps its entry, so registering its name again is fatal too.
    // A name is free again only if its source closed with no tags.
    if (auto it = sources_.find(name); it != sources_.end()) {
      logging::Fatalln("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
  }
  core::StartTask("tagSource", [self = shared_from_this(), name, ch] { self->sourceTask(name, ch); });
  return ch;
}

void TagSyncer::sourceTask(std::string name, core::Chan<TagsPayload> ch) {
  while (auto p = ch.Receive()) {
    // Each payload replaces the source's whole list. One without additions stores an empty list,
    // which still counts as having heard from the source.
    std::vector<Tag> cleaned = CleanTags(p->Additions.value_or(std::vector<Tag>{}));
    std::lock_guard lk(mu_);
    tags_[name] = std::move(cleaned);  // a source's removals are ignored
  }
  std::lock_guard lk(mu_);
  auto it = tags_.find(name);
  // Both entries must go together: a name left in sources_ without tags would keep mirror mode
  // waiting in SyncOnce for good.
  if (it == tags_.end() || it->second.empty()) {
    sources_.erase(name);
    tags_.erase(name);
  } else {
    sources_[name] = false;  // closed, but its last tags stay in every merge
  }
}

// The lock covers only the merge, so sources can store new tags while the request is under way.
// The fields used after it belong to the sync task alone.
void TagSyncer::SyncOnce() {
  std::vector<Tag> joined;
  {
    std::lock_guard lk(mu_);
    if (tags_.empty()) return;
    // Mirror mode removes whatever is not in the payload, so sending early would delete the tags
    // of a source still to report. Names in tags_ are also in sources_, so comparing sizes
    // suffices: 2 heard of 3 registered waits.
    if (mode_ == kModeMirror && tags_.size() < sources_.size()) return;  // some source not heard yet
    for (const auto& [name, list] : tags_) joined.insert(joined.end(), list.begin(), list.end());
  }
  // Resolves keys shared between sources: the greatest value wins, not the most recent one.
  std::vector<Tag> cleaned = CleanTags(joined);
  // The last payload starts empty, so an empty list is never sent first.
  // After a failed update the service may hold the failed payload (stored,
  // but its answer lost) or its earlier tags: what it holds is unknown, so
  // the list goes out even when it equals the last one that succeeded.
  if (!unsure_ && SameTags(cleaned, last_sent_)) return;
  TagsPayload payload;
  payload.Additions = cleaned;
  // Merge mode sends a removal list that is present but empty.
  payload.Removals.emplace();
  if (mode_ == kModeMirror) payload.Removals->push_back("*");
  api_client::Reply r = client_->Hosts.ModifyTags(host_, payload);
  if (r.error) {
    logging::Warnln("can't update tags:", *r.error);
    unsure_ = true;
    return;
  }
  if (r.StatusCode() != 200) {
    logging::Warnln("can't update tags: HTTP", r.StatusCode());
    unsure_ = true;
    return;
  }
  std::vector<std::string> list;
  for (auto& t : cleaned) list.push_back(t.Key + ":" + t.Value);
  logging::Println("updated tags to", list);
  // Recorded only here, after both failure checks, so a failed list is not mistaken for one the
  // service accepted.
  last_sent_ = std::move(cleaned);
  unsure_ = false;
}

bool TagSyncer::HasTags(const std::string& source) const {
  std::lock_guard lk(mu_);
  return tags_.count(source) != 0;
}

std::vector<Tag> TagSyncer::StoredTags(const std::string& source) const {
  std::lock_guard lk(mu_);
  auto it = tags_.find(source);
  return it == tags_.end() ? std::vector<Tag>{} : it->second;
}

std::map<std::string, bool> TagSyncer::Sources() const {
  std::lock_guard lk(mu_);
  return sources_;
}

std::shared_ptr<Syncer> NewSyncer(uint64_t host, core::polytick::Subscriber sub,
                                  std::shared_ptr<api_client::Client> client, std::string mode) {
  sub.SetPeriod(kSyncEveryTicks, 0);
  auto s = std::make_shared<TagSyncer>(host, std::move(client), std::move(mode));
  // The task holds its own reference, so the syncer lives until the ticks end even if the caller
  // drops the returned pointer.
  core::StartTask("TagSyncer", [s, sub]() mutable {
    while (sub.Receive()) s->SyncOnce();
    sub.Unsubscribe();
  });
  return s;
}

}  // namespace agents::tags
