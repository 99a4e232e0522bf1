// follow.cc: the follow loop over listings and downloads, with rotation,
// binary-data recovery, throttling and reset requests.
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "agents/aws/slowlog/slowlog.h"
#include "core/format.h"
#include "core/split.h"
#include "core/timeutil/timeutil.h"
#include "log/log.h"

namespace agents::aws::slowlog {
namespace {

constexpr std::string_view kPortionFailed = "DownloadDBLogFilePortion failed: ";

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

class Follower {
 public:
  Follower(Lines lines, Resets resets, ::aws::Client& rds, std::string instance, int max_lines,
           std::string filter, const Options& opts)
      : lines_(std::move(lines)), resets_(std::move(resets)), rds_(rds),
        instance_(std::move(instance)), max_lines_(max_lines), filter_(std::move(filter)),
        clock_(opts.clock != nullptr ? *opts.clock : core::RealClock()), ctx_(opts.ctx),
        lines_per_(max_lines) {}

  void Run() {
    while (!ctx_.IsDone()) {
      if (!pass()) return;
    }
  }

 private:
  bool wait(core::Duration d) { return core::SleepFor(ctx_, d, clock_); }
  bool send(std::string line) { return lines_.Send(std::move(line)); }

  void resetRecovery() {
    lines_per_ = max_lines_;
    good_reduced_ = 0;
    skip_ = kFirstSkip;
    refused_ = 0;
  }

  // One DescribeDBLogFiles listing, every page, ordered.
  core::Result<Listing> getSlowlogFilenameHash() {
    auto since = clock_.Now() - kListingLookBack;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
    std::vector<LogFile> files;
    std::string page_marker;
    std::set<std::string> markers_sent;
    for (int page = 0;; ++page) {
      if (page == kMaxListingPages) {
        return core::Error(core::Sprintf("DescribeDBLogFiles returned more than %d pages", kMaxListingPages));
      }
      std::map<std::string, std::string> params = {{"DBInstanceIdentifier", instance_},
                                                   {"FilenameContains", filter_},
                                                   {"FileLastWritten", std::to_string(ms)},
                                                   {"MaxRecords", "10"}};
      if (!page_marker.empty()) {
        params["Marker"] = page_marker;
        markers_sent.insert(page_marker);
      }
      auto x = rds_.Query(ctx_, "DescribeDBLogFiles", params);
      if (!x) return x.error();
      auto p = DecodeListingPage(*x);
      if (!p) return p.error();
      for (auto& f : p->files) files.push_back(std::move(f));
      // A marker sent before leads back to pages already read, the page's
      // own as much as an earlier one's (a, b, a, ...): followed, every
      // listing ran to the page limit and failed, a hundred calls a minute.
      if (p->marker.empty() || markers_sent.count(p->marker) > 0) break;
      page_marker = p->marker;
    }
    if (files.empty()) return core::Error("DescribeDBLogFiles returned no files");
    OrderLogFiles(files);
    if (!listed_once_) {
      listed_once_ = true;
      for (size_t i = 0; i < files.size(); ++i) {
        logging::Printf("getSlowlogFilenameHash[%d] = %q lastWritten=%v", i, files[i].name,
                        core::timeutil::UnixTimeClamped(files[i].last_written_ms / 1000,
                                                        files[i].last_written_ms % 1000 * 1'000'000));
      }
    }
    return ListingOf(files);
  }

  std::optional<Listing> getSlowlogFilenameHashWithRetry() {
    for (;;) {
      auto l = getSlowlogFilenameHash();
      if (!l) {
        logging::Warnf("error getting slowlog filename (retry in %v): %s", kListingWait, l.error());
      } else if (l->newest.empty()) {
        logging::Warnf("slowlog filename is blank; retrying in %v", kListingWait);
      } else if (l->key.empty()) {
        logging::Warnf("hashFileName is blank; slowlog=%q (fileLastWritten=%v); retrying in %v", l->newest,
                       l->last_written, kListingWait);
      } else {
        return *l;
      }
      if (!wait(kListingWait)) return std::nullopt;
    }
  }

  core::Result<Portion> getSlowLogFromRDS() {
    std::map<std::string, std::string> params = {{"DBInstanceIdentifier", instance_},
                                                 {"LogFileName", file_}};
    if (!marker_.empty()) {
      params["Marker"] = marker_;
      params["NumberOfLines"] = std::to_string(lines_per_);
    } else {
      // The last line and the marker of the file's end: following starts there.
      params["NumberOfLines"] = "1";
    }
    auto x = rds_.Query(ctx_, "DownloadDBLogFilePortion", params);
    if (!x) return wrapError(kPortionFailed, x.error());
    auto p = DecodePortion(*x);
    if (!p) return wrapError(kPortionFailed, p.error());
    auto fi = ParseMarker(p->marker);
    if (!fi) return wrapError(kPortionFailed, fi.error());
    current_ = *fi;
    std::string old_marker = marker_;
    // The portion starts where the marker sent points. That is the previous
    // download's end, except after skips over binary data, which move the
    // marker on alone: measured from the previous end, the kept data would
    // put the next download back before the skipped bytes and send again
    // the lines already sent. "0" is the beginning of the file answered
    // for (the first portions of a new file are the largest, and a cut one
    // must not lose its last line); without a marker the portion is the
    // file's last line, whose start is not known.
    std::optional<FileIndex> start;
    if (old_marker == "0") {
      start = FileIndex{current_.fileID, 0};
    } else if (auto sent = ParseMarker(old_marker); sent) {
      start = *sent;
    }
    bool truncated = RepairTruncated(p->data, p->marker, current_, start);
    if (!truncated) {
      if (size_t held = HoldPartialLine(p->data, p->marker, current_, start); held > 0) {
        logging::Debugf("unfinished last line of %d bytes left for the next download", held);
      }
    }
    logging::Debugf("AdditionalDataPending=%v LogFileData=%v Marker:[%v -> %v] truncated=%v", p->pending,
                    p->data.size(), old_marker, p->marker, truncated);
    marker_ = p->marker;
    return p;
  }

  // The rotation found while a marker was held takes effect: the new file
  // is read from its beginning, or from where it was left when it was the
  // one followed before. Files written side by side (the text log and the
  // CSV log of one hour) take turns as the newest, and reading such a file
  // from its beginning again would send every line of it once more.
  bool switchFile() {
    Listing next = std::move(*next_);
    next_.reset();
    tail_failures_ = 0;
    if (!file_.empty() && ParseMarker(marker_)) left_[file_] = marker_;
    // Only files still among the newest can come back: the rest are forgotten.
    for (auto it = left_.begin(); it != left_.end();) {
      bool listed = false;
      for (std::string_view name : core::Split(next.key, "|")) listed |= name == it->first;
      it = listed ? std::next(it) : left_.erase(it);
    }
    marker_ = "0";
    if (auto it = left_.find(next.newest); it != left_.end()) {
      marker_ = it->second;
      logging::Printf("Slow log %q was followed before; going on from %q", next.newest, marker_);
    }
    logging::Printf("Slow log rotated, list changed from %q to %q", key_, next.key);
    if (!send("")) return false;
    key_ = next.key;
    if (next.newest != file_) {
      if (!file_.empty()) logging::Printf("Slow log rotated, filename changed from %q to %q", file_, next.newest);
      file_ = next.newest;
    }
    return true;
  }

  // Returns false when the loop must end.
  bool listing() {
    auto l = getSlowlogFilenameHashWithRetry();
    if (!l) return false;
    if (l->key == key_) {
      if (marker_.empty()) {
        logging::Printf("waiting for rotation: lastLogFileName=%q fileLastWritten=%v list=%q; retry in %v",
                        l->newest, l->last_written, l->key, kListingWait);
        if (!wait(kListingWait)) return false;
        skip_pass_ = true;
      }
      return true;
    }
    if (!marker_.empty() && l->newest == file_ && !key_.empty()) {
      // The file being read is still the newest: reading it again from its
      // beginning would count its queries twice, so its marker is kept.
      logging::Warnf("Unexpected: slow log rotated (list from %q to %q) but lastLogFileName is still %q "
                     "(fileLastWritten=%v)", key_, l->key, l->newest, l->last_written);
      key_ = l->key;
      listing_needed_ = false;
      return true;
    }
    if (!marker_.empty()) {
      // Rotated while lines may still wait at the end of the old file: read
      // them first, then switch (switchFile) once nothing is pending.
      next_ = *l;
      listing_needed_ = false;
      return true;
    }
    // Nothing held: the newest file is followed from its end. After a file
    // given up as binary data, though, every line of the next one is new:
    // it is read from its beginning, or the lines written to it before this
    // listing (up to a minute of them) would be lost; unless it was followed
    // before (files written side by side), when it goes on where it was left
    // and sends none of its lines twice.
    if (!send("")) return false;
    key_ = l->key;
    listing_needed_ = false;
    if (l->newest != file_) {
      if (!file_.empty()) logging::Printf("Slow log rotated, filename changed from %q to %q", file_, l->newest);
      if (given_up_) {
        marker_ = "0";
        if (auto it = left_.find(l->newest); it != left_.end()) {
          marker_ = it->second;
          logging::Printf("Slow log %q was followed before; going on from %q", l->newest, marker_);
        }
      }
      file_ = l->newest;
    }
    given_up_ = false;
    return true;
  }

  bool pass() {
    if (listing_needed_) {
      skip_pass_ = false;
      if (!listing()) return false;
      if (skip_pass_) return true;
    }
    if (!first_pass_logged_) {
      first_pass_logged_ = true;
      logging::Printf("first pass, file=%q list=%q", file_, key_);
    }
    auto got = getSlowLogFromRDS();
    if (!got) return failed(got.error());
    return succeeded(*got);
  }

  bool failed(const core::Error& err) {
    if (!contains(err.text(), "contains binary data")) {
      logging::Warnln("Slow log reading error:", err);
      if (contains(err.text(), "Throttl") && !wait(kThrottleWait)) return false;
      resetRecovery();
      // A rotated file's last lines are given up for the new file only when
      // the file is gone or cannot be read again and again: a throttled or
      // failed call alone would lose them (rotations come every hour, to
      // every instance of an account at once).
      if (next_) {
        const auto* api = err.As<::aws::ApiError>();
        bool gone = api != nullptr && api->code == "DBLogFileNotFoundFault";
        if ((gone || ++tail_failures_ >= kMaxTailFailures) && !switchFile()) return false;
      }
      if (!wait(kDownloadWait)) return false;
      listing_needed_ = true;
      return true;
    }
    ++refused_;
    if (lines_per_ > kMinLinesPerDownload) {
      lines_per_ = std::max(lines_per_ / 2, kMinLinesPerDownload);
      return true;
    }
    std::string advanced = marker_;
    int64_t doubled;
    if (incrementMarker(advanced, skip_) && !__builtin_mul_overflow(skip_, int64_t{2}, &doubled)) {
      marker_ = advanced;
      logging::Warnf("Slow log reading error [markerAws=%s] will skip %d bytes: %s", marker_, skip_, err);
      skip_ = doubled;
    } else {
      marker_.clear();
      logging::Warnf("Slow log reading error, skipping file: %s", err);
      resetRecovery();
      given_up_ = !next_;
      if (next_ && !switchFile()) return false;
    }
    if (!send("")) return false;
    if (!wait(kDownloadWait)) return false;
    listing_needed_ = true;
    return true;
  }

  bool succeeded(const Portion& p) {
    tail_failures_ = 0;
    if (lines_per_ < max_lines_) {
      if (skip_ == kFirstSkip) {
        if (++good_reduced_ == kGoodReducedReads) {
          logging::Println("binary data disappeared; resetting read parameters");
          resetRecovery();
        }
      } else {
        logging::Printf("successfully skipped binary data; skipped %d bytes with %d API calls",
                        skip_ - kFirstSkip, refused_);
        resetRecovery();
      }
    }
    bool moved = current_.markerIdx > previous_.markerIdx || current_.fileID != previous_.fileID;
    previous_ = current_;
    if (!moved) {
      if (next_) return switchFile();
      if (!wait(kDownloadWait)) return false;
      listing_needed_ = true;
      return true;
    }
    size_t start = 0;
    while (start < p.data.size()) {
      size_t lf = p.data.find('\n', start);
      size_t end = lf == std::string::npos ? p.data.size() : lf;
      // A line's CR LF end goes whole, as from a log file read on the host
      // (a portion cut short ends before the cut line's LF, after its CR).
      if (end > start && p.data[end - 1] == '\r') --end;
      if (end > start && !send(p.data.substr(start, end - start))) return false;
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    // A reset skips the backlog. The request comes from a log that reads far
    // behind the agent's clock, which is also what a server clock behind
    // the agent's looks like: with nothing pending the download already
    // reached the file's end, so there is no backlog, and jumping to the end
    // again would only lose the lines written meanwhile, on every request.
    if (auto reset = resets_.TryReceive(); reset && *reset && !p.pending) {
      logging::Printf("reset request ignored: nothing pending at %q @ %q (the server's clock may be behind)",
                      marker_, file_);
    } else if (reset && *reset) {
      logging::Printf("resetting read pointer (was %q @ %q) list=%q", marker_, file_, key_);
      marker_.clear();
      file_.clear();
      key_.clear();
      next_.reset();
      left_.clear();  // the backlog is skipped, there too
      given_up_ = false;
      listing_needed_ = true;
      return true;
    }
    listing_needed_ = false;
    if (!p.pending) {
      if (next_) return switchFile();
      if (!wait(kDownloadWait)) return false;
    }
    return true;
  }

  Lines lines_;
  Resets resets_;
  ::aws::Client& rds_;
  const std::string instance_;
  const int max_lines_;
  const std::string filter_;
  core::Clock& clock_;
  core::Context ctx_;

  std::string key_, file_, marker_;
  bool listing_needed_ = true;
  bool first_pass_logged_ = false;
  bool listed_once_ = false;
  bool skip_pass_ = false;
  int tail_failures_ = 0;  // failed downloads in a row of the rotated file's last lines
  bool given_up_ = false;  // file_ was given up as binary data; no marker held
  int lines_per_;
  int good_reduced_ = 0;
  int64_t skip_ = kFirstSkip;
  int refused_ = 0;
  FileIndex current_, previous_;
  std::optional<Listing> next_;  // a rotation waiting for the old file's end
  // Files followed before and the marker where each was left; only names of
  // the latest list key are kept, so at most three.
  std::map<std::string, std::string> left_;
};

}  // namespace

void FetchSlowLogFromRDS(Lines lines, Resets resets, ::aws::Client& rds, std::string instance,
                         int max_lines, std::string filter, const Options& opts) {
  Follower(std::move(lines), std::move(resets), rds, std::move(instance), max_lines, std::move(filter),
           opts)
      .Run();
}

}  // namespace agents::aws::slowlog
