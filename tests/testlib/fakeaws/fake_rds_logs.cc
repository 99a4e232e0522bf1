// fake_rds_logs.cc: scripted RDS log files behind the published calls.
#include "testlib/fakeaws/fake_rds_logs.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace testlib::fakeaws {
namespace {

// Serves the log files of one RDS instance from memory through two Query calls on a FakeAws. The
// constructor registers listing and download as handlers, and the test adds, grows, removes or
// marks files under the same mu_ the handlers hold, so a change falls between two calls and not
// inside one. Both handlers first hand out a queued failure if there is one, then check parameters
// and instance, then build the reply. A download reply carries a marker of file id and byte
// offset, which the caller sends back to read on.
constexpr char kNotice[] = "\n [Your log message was truncated]\n";

// The whole text must be a number that fits: "", "12x" and an overflowing value give the fallback,
// while "-3" gives -3.
int64_t toInt(const std::string& s, int64_t fallback) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

std::string param(const Call& c, const char* name) {
  auto it = c.params.find(name);
  return it == c.params.end() ? std::string() : it->second;
}

// A whole number, when the parameter is given: the service refuses any other
// text rather than taking a default.
bool badNumber(const Call& c, const char* name) {
  auto it = c.params.find(name);
  // The fallback of -1 folds unreadable text and negative numbers into one test; an absent
  // parameter is fine, an empty one is not.
  return it != c.params.end() && toInt(it->second, -1) < 0;
}

// Parameters the call does not know, or required ones missing, as the
// service refuses them; empty when the call is well-formed.
std::string malformed(const Call& c, std::initializer_list<const char*> required,
                      std::initializer_list<const char*> optional) {
  for (const char* r : required) {
    // A required parameter that is present but empty counts as missing.
    if (param(c, r).empty()) return std::string("missing ") + r;
  }
  for (const auto& [k, v] : c.params) {
    bool known = false;
    for (const char* n : required) known |= k == n;
    for (const char* n : optional) known |= k == n;
    if (!known) return "unknown parameter " + k;
  }
  return "";
}

}  // namespace

// Both handlers capture this, so the object must outlive the last such call made to aws.
FakeRdsLogs::FakeRdsLogs(FakeAws& aws, std::string instance) : instance_(std::move(instance)) {
  aws.OnQuery("rds", "DescribeDBLogFiles", [this](const Call& c) { return listing(c); });
  aws.OnQuery("rds", "DownloadDBLogFilePortion", [this](const Call& c) { return download(c); });
}

void FakeRdsLogs::AddFile(const std::string& name, int64_t last_written_ms, std::string content) {
  std::lock_guard<std::mutex> lock(mu_);
  File& f = files_[name];
  // Adding a name again replaces content and time and takes a fresh id, so markers handed out
  // afterwards differ from the earlier ones.
  f.id = std::to_string(next_id_++);
  f.content = std::move(content);
  f.last_written_ms = last_written_ms;
}

void FakeRdsLogs::Append(const std::string& name, const std::string& text,
                         std::optional<int64_t> last_written_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // at() throws std::out_of_range for a name that was not added, rather than creating an empty
  // file.
  File& f = files_.at(name);
  f.content += text;
  // Without a new time the file grows but keeps its old one, which is what the FileLastWritten
  // filter compares.
  if (last_written_ms) f.last_written_ms = *last_written_ms;
}

void FakeRdsLogs::RemoveFile(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.erase(name);
}

std::string FakeRdsLogs::Id(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.at(name).id;
}

int64_t FakeRdsLogs::Size(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(files_.at(name).content.size());
}

void FakeRdsLogs::SetBinary(const std::string& name, int64_t offset, int64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.at(name).binary_from = offset;
  files_.at(name).binary_len = length;
}

void FakeRdsLogs::SetPortionCap(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  cap_ = bytes;
}

void FakeRdsLogs::ServePartialLines(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  partial_ = on;
}

void FakeRdsLogs::FailNextDownload(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_download_.push_back(std::move(a));
}

void FakeRdsLogs::FailNextListing(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_listing_.push_back(std::move(a));
}

Answer FakeRdsLogs::listing(const Call& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fail_listing_.empty()) {
    // Used up before the parameters are looked at, so even a malformed call consumes one failure;
    // several come out in the order they were queued.
    Answer a = fail_listing_.front();
    fail_listing_.pop_front();
    return a;
  }
  if (auto bad = malformed(c, {"DBInstanceIdentifier"},
                           {"FilenameContains", "FileLastWritten", "FileSize", "MaxRecords", "Marker"});
      !bad.empty() || badNumber(c, "FileLastWritten") || badNumber(c, "MaxRecords")) {
    return QueryError(400, "InvalidParameterValue", bad.empty() ? "not a number" : bad);
  }
  if (param(c, "DBInstanceIdentifier") != instance_) {
    return QueryError(404, "DBInstanceNotFound", "no instance " + param(c, "DBInstanceIdentifier"));
  }
  // An absent filter is the empty string, which find() locates in any name, so no file is left out
  // by it.
  std::string contains = param(c, "FilenameContains");
  int64_t since = toInt(param(c, "FileLastWritten"), 0);
  // Absent means 100, "0" becomes 1 and "5000" becomes 1000.
  int64_t max = std::clamp<int64_t>(toInt(param(c, "MaxRecords"), 100), 1, 1000);
  size_t start = static_cast<size_t>(std::max<int64_t>(toInt(param(c, "Marker"), 0), 0));
  // The pointers into files_ stay valid because mu_ is held until the reply is built.
  std::vector<std::pair<std::string, const File*>> match;
  for (const auto& [name, f] : files_) {  // name order, as the service lists
    if (name.find(contains) != std::string::npos && f.last_written_ms >= since) match.emplace_back(name, &f);
  }
  std::string body = "<DescribeDBLogFiles>";
  // A marker beyond the last match leaves end below start, so the page is empty and carries no
  // marker.
  size_t end = std::min(match.size(), start + static_cast<size_t>(max));
  for (size_t i = start; i < end; ++i) {
    body += "<DescribeDBLogFilesDetails><LastWritten>" + std::to_string(match[i].second->last_written_ms) +
            "</LastWritten><LogFileName>" + XmlEscape(match[i].first) + "</LogFileName><Size>" +
            std::to_string(match[i].second->content.size()) + "</Size></DescribeDBLogFilesDetails>";
  }
  body += "</DescribeDBLogFiles>";
  // The marker is the index of the next match: with 250 matches and pages of 100, the replies
  // carry 100, then 200, then none.
  if (end < match.size()) body += "<Marker>" + std::to_string(end) + "</Marker>";
  return QueryOk("DescribeDBLogFiles", body, kRdsNs);
}

Answer FakeRdsLogs::download(const Call& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fail_download_.empty()) {
    Answer a = fail_download_.front();
    fail_download_.pop_front();
    return a;
  }
  if (auto bad = malformed(c, {"DBInstanceIdentifier", "LogFileName"}, {"Marker", "NumberOfLines"});
      !bad.empty() || badNumber(c, "NumberOfLines")) {
    return QueryError(400, "InvalidParameterValue", bad.empty() ? "not a number" : bad);
  }
  if (param(c, "DBInstanceIdentifier") != instance_) {
    return QueryError(404, "DBInstanceNotFound", "no instance " + param(c, "DBInstanceIdentifier"));
  }
  auto it = files_.find(param(c, "LogFileName"));
  if (it == files_.end()) return QueryError(404, "DBLogFileNotFoundFault", "no such log file");
  const File& f = it->second;
  const std::string& text = f.content;
  int64_t lines = std::max<int64_t>(toInt(param(c, "NumberOfLines"), 1), 1);
  std::string marker = param(c, "Marker");
  std::string data;
  int64_t off;
  bool pending = false;
  if (marker.empty()) {
    // The last lines and the end of the file.
    size_t from = text.size();
    for (int64_t n = 0; n < lines && from > 0; ++n) {
      // Starting at from - 2 skips the line feed that ends the line being stepped over. For
      // "a\nb\n" and one line, from is 4, the search from 2 finds index 1, and from becomes 2,
      // giving "b\n".
      size_t lf = from >= 2 ? text.rfind('\n', from - 2) : std::string::npos;
      from = lf == std::string::npos ? 0 : lf + 1;
    }
    data = text.substr(from);
    // The marker points at the end of the file, so reading on from it returns only what is
    // appended later.
    off = static_cast<int64_t>(text.size());
  } else {
    if (marker == "0") {
      off = 0;
    } else {
      auto colon = marker.find(':');
      if (colon == std::string::npos) return QueryError(400, "InvalidParameterValue", "bad marker");
      // The offset is the part after the colon: "3:120" gives 120. Text that is no number falls
      // back to -1 and is refused below.
      off = toInt(marker.substr(colon + 1), -1);
      if (off < 0) return QueryError(400, "InvalidParameterValue", "bad marker");
    }
    // Only the starting offset counts. With offset 100 and length 50, starts at 100 to 149 are
    // refused, while 99 and 150 pass.
    if (f.binary_from >= 0 && off >= f.binary_from && off < f.binary_from + f.binary_len) {
      return QueryError(400, "InvalidParameterValue",
                        "This file contains binary data and should be downloaded instead of viewed.");
    }
    // An offset past the end is pulled back to the end, since substr would throw on a larger
    // position.
    size_t pos = std::min(static_cast<size_t>(off), text.size());
    size_t end = pos;
    for (int64_t n = 0; n < lines; ++n) {
      size_t lf = text.find('\n', end);
      if (lf == std::string::npos) {
        // A line still being written: its part so far, or nothing yet.
        if (partial_) end = text.size();
        // With "ab\ncd" read from 0, the end is 3 when partial lines are off, so the marker
        // returns to the start of "cd"; when on, it is 5.
        break;
      }
      end = lf + 1;
    }
    if (end - pos > cap_) {
      // The notice comes on top of the cap and is not counted in the marker: a cap of 10 on a
      // 25-byte portion from 0 sends 10 bytes plus the notice and marks 10.
      data = text.substr(pos, cap_) + kNotice;
      off = static_cast<int64_t>(pos + cap_);  // the agent puts the marker right itself
      pending = true;
    } else {
      data = text.substr(pos, end - pos);
      off = static_cast<int64_t>(end);
      // True only if another whole line follows; an unfinished last line does not count as waiting
      // data.
      pending = text.find('\n', end) != std::string::npos;
    }
  }
  return QueryOk("DownloadDBLogFilePortion",
                 "<LogFileData>" + XmlEscape(data) + "</LogFileData><AdditionalDataPending>" +
                     (pending ? "true" : "false") + "</AdditionalDataPending><Marker>" + f.id + ":" +
                     std::to_string(off) + "</Marker>",
                 kRdsNs);
}

}  // namespace testlib::fakeaws
