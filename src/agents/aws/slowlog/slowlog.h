// slowlog.h: the server log of an RDS PostgreSQL instance, read through the
// RDS API: the newest log file is found with DescribeDBLogFiles and followed
// portion by portion with DownloadDBLogFilePortion and its marker; rotation
// moves to the next file, refusals as binary data shrink the portion and
// then skip forward. Every new line goes to the slow-log parser's lines
// queue; an empty line there resets the parser.
//
//   ::aws::Client rds(cfg_for_region, ::aws::services::kRDS);
//   slowlog::FetchSlowLogFromRDS(lines, resets, rds, info.Instance, 10000, "postgresql");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace agents::aws::slowlog {

using Lines = core::Chan<std::string>;
using Resets = core::Chan<bool>;

// The smallest portion asked for before skipping bytes of a binary region.
inline constexpr int kMinLinesPerDownload = 625;
// The first skip over a binary region; each further skip doubles it.
inline constexpr int64_t kFirstSkip = 1024;
// The service sends at most 1 MB per portion: anything much larger is a
// broken answer, never buffered and split into lines.
inline constexpr size_t kMaxPortionBytes = 4u << 20;
// Listing pages followed (10 files each). Six hours of logs rotated every
// minute fill 36 of them.
inline constexpr int kMaxListingPages = 100;
inline constexpr std::string_view kTruncatedNotice = "\n [Your log message was truncated]\n";
inline constexpr auto kListingLookBack = std::chrono::hours(6);
inline constexpr auto kDownloadWait = std::chrono::seconds(5);
inline constexpr auto kThrottleWait = std::chrono::seconds(25);
inline constexpr auto kListingWait = std::chrono::seconds(60);
// Failed downloads in a row of a rotated file's last lines after which they
// are given up for the new file: a throttled or failed call is tried again,
// a file that cannot be read at all must not hold the new one back for ever.
inline constexpr int kMaxTailFailures = 3;
// Good downloads at a reduced size after which the full size comes back.
inline constexpr int kGoodReducedReads = 20;

// The position of one download: the marker "fileID:markerIdx".
struct FileIndex {
  std::string fileID;
  int64_t markerIdx = 0;
  bool operator==(const FileIndex&) const = default;
};

// "fileID:offset" into its parts; errors as the download reports them
// ("Marker format not recognized (%q)", "ParseInt ...").
core::Result<FileIndex> ParseMarker(std::string_view marker);

// Advances the marker's offset by n when it is "id:offset" and the sum fits
// in 64 bits; false (marker unchanged) otherwise.
bool incrementMarker(std::string& marker, int64_t n);

// prefix + error text + " (" extra ")" for each extra text.
core::Error wrapError(std::string_view prefix, const core::Error& err,
                      const std::vector<std::string>& extra = {});

// One entry of DescribeDBLogFiles.
struct LogFile {
  std::string name;
  int64_t last_written_ms = 0;
  int64_t size = 0;
};

// Newest first; equal times: the shorter name first; equal in both: as given.
void OrderLogFiles(std::vector<LogFile>& files);

// The result of a listing: the key of the (at most) three newest names,
// newest first, joined with "|"; the newest name and its time.
struct Listing {
  std::string key;
  std::string newest;
  core::WallTime last_written{};
};
Listing ListingOf(const std::vector<LogFile>& ordered);

// One page of DescribeDBLogFiles: the entries and the next page's marker.
struct ListingPage {
  std::vector<LogFile> files;
  std::string marker;
};
core::Result<ListingPage> DecodeListingPage(const ::aws::XmlAnswer& x);

// One DownloadDBLogFilePortion answer. An absent LogFileData is an error; a
// present, empty one is valid (nothing new).
struct Portion {
  std::string data;
  bool pending = false;
  std::string marker;
};
core::Result<Portion> DecodePortion(const ::aws::XmlAnswer& x);

// The truncation repair of a portion: the notice and the cut line go, and
// with a known position in the same file where the portion began (`start`:
// the marker the download was asked with; none when unknown) the marker
// moves to just after the kept data, so the cut line is read again whole.
// Returns whether the notice was found; *marker and *current are updated
// when moved.
bool RepairTruncated(std::string& data, std::string& marker, FileIndex& current,
                     const std::optional<FileIndex>& start);

// A portion that ends inside a line (the server was still writing it) keeps
// only its whole lines: with a known start in the same file, and a returned
// marker just after the data, the marker moves back to the start of the
// unfinished line, so that line comes whole with the next download instead of
// in two pieces that each parse as a broken line. Returns the bytes held back
// (0 when nothing changed).
size_t HoldPartialLine(std::string& data, std::string& marker, FileIndex& current,
                       const std::optional<FileIndex>& start);

struct Options {
  core::Clock* clock = nullptr;            // null: the real clock (waits, listing times)
  core::Context ctx = core::Context::Background();  // ends the loop (tests)
};

// The endless follow loop; returns only when ctx ends or the lines queue is
// closed.
void FetchSlowLogFromRDS(Lines lines, Resets resets, ::aws::Client& rds, std::string instance,
                         int max_lines, std::string filter, const Options& opts = {});

}  // namespace agents::aws::slowlog
