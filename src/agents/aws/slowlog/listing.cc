// listing.cc: DescribeDBLogFiles pages, their order and the list key.
#include <algorithm>
#include <charconv>

#include "agents/aws/slowlog/slowlog.h"
#include "core/timeutil/timeutil.h"

namespace agents::aws::slowlog {
namespace {

// The whole text must be one decimal number: an absent node, blanks around the digits, trailing
// text or an overflow all give 0.
int64_t int64Text(const pugi::xml_node& n) {
  std::string_view s = n.text().as_string();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

void OrderLogFiles(std::vector<LogFile>& files) {
  // The lesser key is sorted first: the stable sort by time that follows keeps this order among
  // equal times. With pg.log.1 and pg.log both written at 5000, pg.log stays ahead.
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.name.size() < b.name.size(); });
  std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    return a.last_written_ms > b.last_written_ms;
  });
}

Listing ListingOf(const std::vector<LogFile>& ordered) {
  Listing l;
  // Names a, b, c, d give the key "a|b|c", so a change in the fourth file leaves the key as it
  // was. An empty list leaves every field at its default.
  for (size_t i = 0; i < ordered.size() && i < 3; ++i) {
    if (i > 0) l.key += "|";
    l.key += ordered[i].name;
  }
  if (!ordered.empty()) {
    l.newest = ordered[0].name;
    // The answer's number may lie anywhere; held at the clock's ends.
    l.last_written = core::timeutil::UnixTimeClamped(ordered[0].last_written_ms / 1000);
  }
  return l;
}

core::Result<ListingPage> DecodeListingPage(const ::aws::XmlAnswer& x) {
  pugi::xml_node result = x.Root().child("DescribeDBLogFilesResult");
  if (!result) return core::Error("result is nil");
  ListingPage page;
  for (pugi::xml_node d : result.child("DescribeDBLogFiles").children("DescribeDBLogFilesDetails")) {
    LogFile f;
    f.name = d.child("LogFileName").text().as_string();
    f.last_written_ms = int64Text(d.child("LastWritten"));
    f.size = int64Text(d.child("Size"));
    page.files.push_back(std::move(f));
  }
  // An absent Marker reads as an empty string, not as an error.
  page.marker = result.child("Marker").text().as_string();
  return page;
}

}  // namespace agents::aws::slowlog
