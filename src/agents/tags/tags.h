// tags.h: the host tag synchroniser. Sources register under a name and send
// their current tag lists; once a minute the latest list of every source is
// merged, cleaned and, when it differs from what the service last accepted,
// sent ("merge" adds to the service's tags, "mirror" also removes the rest).
//
//   auto syncer = tags::NewSyncer(host, ticker.Subscribe("TagSyncer"), client, "merge");
//   auto src = syncer->AddSource("HostTags");
//   src.Send(payload);
//   src.Close();    // its last tags go on being sent
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/host_records.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"

namespace agents::tags {

inline constexpr std::string_view kModeMerge = "merge";
inline constexpr std::string_view kModeMirror = "mirror";
inline constexpr int64_t kSyncEveryTicks = 60;

// Every character outside digits, ASCII letters and . , : _ # - becomes one
// "_" (a multi-byte character counts as one; each byte of an invalid UTF-8
// sequence as one); pairs whose cleaned key is empty are dropped; of pairs
// with one cleaned key the greatest cleaned value (byte order) wins. Result
// ordered by key.
std::vector<api_client::Tag> CleanTags(const std::vector<api_client::Tag>& tags);
// Same number of tags and every pair of `now` among `before`.
bool SameTags(const std::vector<api_client::Tag>& now, const std::vector<api_client::Tag>& before);

class Syncer {
 public:
  virtual ~Syncer() = default;
  // The send side of the source's queue (room for one payload). A name
  // registered twice is a configuration error that ends the process.
  virtual core::Chan<api_client::TagsPayload> AddSource(std::string name) = 0;
};

// The synchroniser's state; NewSyncer runs SyncOnce on every 60th tick.
// Made with std::make_shared: source tasks hold it.
class TagSyncer : public Syncer, public std::enable_shared_from_this<TagSyncer> {
 public:
  TagSyncer(uint64_t host, std::shared_ptr<api_client::Client> client, std::string mode);
  core::Chan<api_client::TagsPayload> AddSource(std::string name) override;

  // One synchronisation: merges, cleans, and sends when changed. A payload
  // counts as sent only after an error-free answer with status 200, so a
  // failed one is tried again at the next synchronisation. After a failure
  // the service's tags are unknown (a cut answer may follow a stored
  // update), so the next synchronisation sends even a list equal to the
  // last one that succeeded.
  void SyncOnce();

  // Whether the source has stored tags, and which (for waiting in tests).
  bool HasTags(const std::string& source) const;
  std::vector<api_client::Tag> StoredTags(const std::string& source) const;
  // Source name to open (true) or closed with tags (false).
  std::map<std::string, bool> Sources() const;

 private:
  void sourceTask(std::string name, core::Chan<api_client::TagsPayload> ch);

  const uint64_t host_;
  const std::shared_ptr<api_client::Client> client_;
  const std::string mode_;
  mutable std::mutex mu_;
  std::map<std::string, bool> sources_;                          // guarded by mu_
  std::map<std::string, std::vector<api_client::Tag>> tags_;     // guarded by mu_
  std::vector<api_client::Tag> last_sent_;  // owned by the sync task
  bool unsure_ = false;  // the last update failed; owned by the sync task
};

// Sets the subscription to deliver every 60th tick and starts the sync task,
// which unsubscribes and ends when the ticks end.
std::shared_ptr<Syncer> NewSyncer(uint64_t host, core::polytick::Subscriber sub,
                                  std::shared_ptr<api_client::Client> client, std::string mode);

}  // namespace agents::tags
