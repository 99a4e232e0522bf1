// ini.h: the shared AWS configuration and credentials files: sections of
// "key = value" lines.
//
//   [default]                      (credentials file)
//   aws_access_key_id = AKID
//   [profile dev]                  (config file: "profile " before the name)
//   region = eu-west-1
//   s3 =                           (a nested block: its indented lines are
//     max_concurrent_requests = 2   skipped, not read as keys)
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace aws {

// Files larger than this are refused: they are small hand-written files, and
// a runaway or hostile file must not be read into memory whole.
inline constexpr size_t kMaxSharedFileBytes = 1u << 20;

// Section name -> key -> value. Section names are as written between the
// brackets, trimmed; keys are lower-cased. Comment lines start with "#" or
// ";". Errors: a section header without "]", a key line without "=", or a
// key line before any section ("ini: line %d: ...").
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
core::Result<IniSections> ParseIni(std::string_view text);

// Reads and parses a file. A missing file is ErrNotFound (callers go on to
// the next source); any other failure is an error naming the file.
core::Result<IniSections> ReadIniFile(const std::string& path);

}  // namespace aws
