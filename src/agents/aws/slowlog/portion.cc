// portion.cc: one DownloadDBLogFilePortion answer and its truncation repair.
#include "agents/aws/slowlog/slowlog.h"
#include "core/ascii.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::aws::slowlog {

core::Result<Portion> DecodePortion(const ::aws::XmlAnswer& x) {
  pugi::xml_node result = x.Root().child("DownloadDBLogFilePortionResult");
  if (!result) return core::Error("result is nil");
  // The element's presence is what counts: an empty portion is valid.
  pugi::xml_node data = result.child("LogFileData");
  if (!data) return core::Error("LogFileData is nil");
  pugi::xml_node pending = result.child("AdditionalDataPending");
  if (!pending) return core::Error("AdditionalDataPending is nil");
  pugi::xml_node marker = result.child("Marker");
  if (!marker) return core::Error("Marker is nil");
  Portion p;
  // Text and CDATA children alike, in order.
  for (pugi::xml_node c : data.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) p.data += c.value();
    if (p.data.size() > kMaxPortionBytes) {
      return core::Error(core::Sprintf("LogFileData larger than %d bytes", kMaxPortionBytes));
    }
  }
  // An XML boolean: "true", "false", "1" or "0", blanks around it allowed.
  // Refused, every download of the file failed alike and the reader never
  // went on.
  std::string_view flag = core::TrimAsciiSpace(pending.text().as_string());
  if (flag != "true" && flag != "false" && flag != "1" && flag != "0") {
    return core::Error(core::Sprintf("AdditionalDataPending not a boolean (%q)", flag));
  }
  p.pending = flag == "true" || flag == "1";
  p.marker = marker.text().as_string();
  return p;
}

bool RepairTruncated(std::string& data, std::string& marker, FileIndex& current,
                     const std::optional<FileIndex>& start) {
  if (data.size() < kTruncatedNotice.size() ||
      data.compare(data.size() - kTruncatedNotice.size(), kTruncatedNotice.size(), kTruncatedNotice) != 0) {
    return false;
  }
  data.resize(data.size() - kTruncatedNotice.size());
  if (size_t lf = data.rfind('\n'); lf != std::string::npos && lf > 0) data.resize(lf);
  if (start && current.fileID == start->fileID && start->markerIdx >= 0) {
    int64_t offset;
    if (__builtin_add_overflow(start->markerIdx, static_cast<int64_t>(data.size()) + 1, &offset)) {
      return true;  // cannot be: the service's offsets are far below this
    }
    logging::Debugf("adjusted marker %v -> %v", marker, offset);
    current.markerIdx = offset;
    marker = current.fileID + ":" + std::to_string(offset);
  }
  return true;
}

size_t HoldPartialLine(std::string& data, std::string& marker, FileIndex& current,
                       const std::optional<FileIndex>& start) {
  if (data.empty() || data.back() == '\n') return 0;
  if (!start || start->fileID != current.fileID) return 0;
  // Offsets count bytes: the marker must lie exactly after the data, or this
  // answer counts otherwise and is taken as it came.
  int64_t end;
  if (__builtin_add_overflow(start->markerIdx, static_cast<int64_t>(data.size()), &end) ||
      end != current.markerIdx) {
    return 0;
  }
  size_t lf = data.rfind('\n');
  size_t keep = lf == std::string::npos ? 0 : lf + 1;
  size_t held = data.size() - keep;
  data.resize(keep);
  current.markerIdx = start->markerIdx + static_cast<int64_t>(keep);
  marker = current.fileID + ":" + std::to_string(current.markerIdx);
  return held;
}

}  // namespace agents::aws::slowlog
