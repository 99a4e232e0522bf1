// paths.cc: path-part replacement, lexical path cleaning and origin tags.
#include "agents/common/paths.h"

#include "core/telemetry/telemetry.h"

namespace agents::common {

// Builds the result in one pass, using out as a stack of elements. "/a/../../b" gives "/b", as
// nothing lies above the root, while the relative "a/../../b" gives "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] was in bounds: the branch before takes a '.' that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // The separator goes with its element, since the next element adds its own: "../a"
        // followed by ".." shrinks to "..".
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the limit past this "..", so a later ".." adds another instead of removing it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

// The pieces are joined with slashes, so a part inside an element splits it: "a{P}b" with "c" for
// "{P}" gives "a/c/b".
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement) {
  size_t at = part.empty() ? std::string_view::npos : path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  const std::string_view elems[] = {path.substr(0, at), replacement, path.substr(at + part.size())};
  // Joined from the first non-empty element on.
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    // A slash after a leading empty piece would turn a relative result into a rooted one.
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  // With all three pieces empty the result is "", not the "." that CleanPath would give.
  return started ? CleanPath(joined) : std::string();
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part, std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

std::string JoinOrigin(std::string_view addr, std::string_view port) {
  const bool v6 = addr.find(':') != std::string_view::npos && addr.find('[') == std::string_view::npos;
  std::string out;
  // The 3 covers two brackets and the colon.
  out.reserve(addr.size() + port.size() + 3);
  if (v6) out += '[';
  out += addr;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string ScrubOriginTag(std::string_view origin) {
  if (origin.empty()) return std::string();
  std::string_view host = origin;
  size_t close = origin.find(']');
  if (origin[0] == '[' && close != std::string_view::npos) {
    // For "[fe80::1]:5432" close is 8, so 7 characters from index 1 give "fe80::1".
    host = origin.substr(1, close - 1);
  } else if (size_t colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
  }
  return core::telemetry::ScrubMetricNameComponent(host);
}

}  // namespace agents::common
