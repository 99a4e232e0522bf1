// split.h: cutting a SQL script into statements at top-level semicolons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pqcli {

// Statements without their terminating semicolons; semicolons inside quotes,
// dollar quotes and comments do not cut. Blank statements are left out.
std::vector<std::string> SplitStatements(std::string_view script);

}  // namespace pqcli
