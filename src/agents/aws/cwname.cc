// cwname.cc: CloudWatch and enhanced-monitoring names as the agent's metric
// names: "CPUUtilization" of "AWS/RDS" becomes aws.aws_rds.cpu_utilization.
#include "agents/aws/aws.h"
#include "core/ascii.h"

namespace agents::aws {
namespace {

enum class CharType { kOther, kUpper, kLower, kDigit };

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Appends one part: words split at case changes, other bytes as one "_".
void appendPart(std::string& out, std::string_view part) {
  size_t start = out.size();
  CharType prev = CharType::kOther;
  bool split = true;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (upper(c)) {
      // "IDs" stays one word: a final lower-case "s" does not start one.
      bool next_lower = i + 1 < part.size() && lower(part[i + 1]) &&
                        !(part[i + 1] == 's' && i + 1 == part.size() - 1);
      if (split && (prev == CharType::kLower || (prev == CharType::kUpper && next_lower))) {
        out += '_';
        // "readIOsPS" is "read_iosps", not "read_i_os_ps".
        if (part.substr(i) == "IOsPS") split = false;
      }
      out += core::AsciiLower(c);
      prev = CharType::kUpper;
    } else if (lower(c)) {
      out += c;
      prev = CharType::kLower;
    } else if (digit(c)) {
      out += c;
      prev = CharType::kDigit;
    } else {
      if (prev != CharType::kOther) out += '_';
      prev = CharType::kOther;
    }
  }
  if (out.size() > start && out.back() == '_') out.pop_back();
}

}  // namespace

std::string CwToQVMetricName(std::string_view prefix, std::string_view cw_namespace,
                             std::string_view metric) {
  std::string out(prefix);
  if (!cw_namespace.empty()) {
    if (!out.empty()) out += '.';
    appendPart(out, cw_namespace);
  }
  if (!out.empty()) out += '.';
  appendPart(out, metric);
  return out;
}

}  // namespace agents::aws
