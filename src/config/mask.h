// mask.h: hiding secrets inside option values before they are shown.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Replaces the password of every URL in the text ("scheme://user:pass@host")
// with "xxxxx", keeping the user name: proxy and service addresses carry
// credentials, and usage output and configuration reports leave the process.
std::string MaskURLPasswords(std::string_view text);

}  // namespace config
