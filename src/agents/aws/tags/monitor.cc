// monitor.cc: the polling loop and the tag filter shared by both readers.
#include <re2/re2.h>

#include "agents/aws/tags/tags.h"
#include "log/log.h"

namespace agents::aws::tags {
namespace {

const RE2& tagPattern() {
  // Built on first use and not deleted, so the reference stays valid until the process ends.
  static const RE2* re = new RE2("^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$");
  return *re;
}

}  // namespace

std::vector<api_client::Tag> parseTags(const Response& r) {
  std::vector<api_client::Tag> out;
  if (r.kind == Response::Kind::kNone) return out;
  int skipped = 0;
  for (const auto& [key, value] : r.tags) {
    std::string kv = key + "=" + value;
    // Key and value are matched as one text. "env=prod" passes; "env=" does not, since a character
    // must follow the equals sign, nor does a value that itself holds "=" or a blank.
    if (RE2::FullMatch(kv, tagPattern())) {
      out.push_back(api_client::Tag{key, value});
    } else {
      logging::Warnf("tag %s skipped", kv);
      ++skipped;
    }
  }
  if (skipped > 0) logging::Printf("total tag(s) skipped: %d", skipped);
  return out;
}

void monitor(TagSource& out, core::polytick::Subscriber sub, core::Duration interval,
             const Fetch& fetch, const std::function<void()>& waiting, const core::Context& ctx) {
  // Fractions of a second are cut off: 90.9 s becomes 90, and 500 ms becomes 0.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  sub.SetPeriod(seconds, -1);
  auto ticks = sub.C();
  if (waiting) waiting();
  int failures = 0;
  while (ticks.Receive()) {
    auto got = fetch();
    if (!got) {
      if (ctx.IsDone()) return;  // cancelled by the agent's stop
      logging::Println("fetching EC2/RDS tags failed:", got.error());
      // Failures count in a row: the third ends the loop, while two failures and then a success
      // start again from 0.
      if (++failures >= kMaxErrorReattempts) {
        logging::Warnf("EC2/RDS tags monitor: maximum error reattempts reached[%v]. Exiting.",
                       kMaxErrorReattempts);
        return;
      }
      continue;
    }
    failures = 0;
    api_client::TagsPayload p;
    // The payload is sent even when no tag was valid, with an empty list.
    p.Additions = parseTags(*got);
    if (!out.Send(std::move(p))) return;  // the source is gone: nobody reads tags
  }
}

}  // namespace agents::aws::tags
