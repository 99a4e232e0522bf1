// fault_file.h: one fault event as a fault file: its name, its text, and
// the safe write (temporary file, then rename) and bounded read of one.
#pragma once

#include <string>
#include <string_view>

#include "api-client/event_records.h"
#include "core/result.h"

namespace agents::zel::tracker {

// Fault files are a few hundred bytes; a larger one in the shared folder is
// no fault file, and reading it whole must not cost the agent memory.
inline constexpr size_t kMaxFaultFile = 64 * 1024;
// The permission bits of a fault file: readable by the host's other agents
// (same group), never by everyone.
inline constexpr unsigned kFaultFileMode = 0640;

inline constexpr std::string_view kFaultSuffix = ".fault";
inline constexpr std::string_view kTempSuffix = ".tmp";

// The event as a fault file's content: its JSON object in the record's
// member order, then a line end. Fails for a score that is not a number.
core::Result<std::string> FaultFileText(const api_client::Event& e);

// The file name that `name_format` (one "%s") gives for the event's id.
// Refused when the id is empty or the name could leave the folder (holds a
// "/", is "." or "..", or holds a NUL byte): the name lands in a folder that
// every agent of the host writes to.
core::Result<std::string> FaultFileName(std::string_view name_format, std::string_view uuid);

// Writes text to path + ".tmp" (always a new file, mode 0640: whatever
// stood at that name is removed first, never written through), then renames
// it to path, so a reader never sees a half-written file. A temporary file
// that could not be completed is removed.
core::Status WriteFaultFile(const std::string& path, std::string_view text);

// The event in a fault file: a regular file (not a link, not a device) of at
// most kMaxFaultFile bytes holding a JSON object that decodes as an Event.
core::Result<std::string> ReadFaultFile(const std::string& path);
core::Result<api_client::Event> DecodeFaultFile(std::string_view text);

}  // namespace agents::zel::tracker
