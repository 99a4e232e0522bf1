// tables.h: the sorted table list that replaces a select's FROM/JOIN list when
// table stripping is on. Internal to the digester.
#pragma once

#include <string>
#include <vector>

namespace core::digest::internal {

// " <tables: a, b> " from the names, sorted in place byte by byte; a "..."
// entry (a sub-select) is not listed but ends the list with ", ...> ".
std::string buildTablesText(std::vector<std::string>& tables);

}  // namespace core::digest::internal
