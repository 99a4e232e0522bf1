// credentials.cc: reading the local credentials file and picking the closest entry.
#include "agents/metricagent/credentials/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/format.h"
#include "core/readfile.h"
#include "xnet/addr.h"

namespace agents::metricagent::credentials {

namespace {

bool matchField(const std::string& a, const std::string& b, int& wild) {
  if (a == "*" || b == "*") {
    ++wild;
    return true;
  }
  return a == b;
}

// Hosts that are addresses match by value. The binding option is read in
// its canonical form ("::1:5432" becomes "[::1]:5432") while a file's keys
// stay as written, so "::1:5432", "[::1]:5432" and "0:0:0:0:0:0:0:1:5432"
// must all find one another, as must a service's host "::1".
bool matchHost(const std::string& a, const std::string& b, int& wild) {
  if (matchField(a, b, wild)) return true;
  std::string ip = xnet::GetIPStr(a);
  return !ip.empty() && ip == xnet::GetIPStr(b);
}

}  // namespace

int HostPort::Match(const HostPort& other) const {
  int wild = 0;
  if (!matchHost(host, other.host, wild)) return -1;
  if (!matchField(port, other.port, wild)) return -1;
  return wild;
}

core::Result<HostPort> GetHostPortFromBinding(std::string_view text) {
  if (text.find(',') != std::string_view::npos) return core::Error("unexpected ','");
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return core::Error("expected ':'");
  }
  auto host = core::TrimAsciiSpace(text.substr(0, colon));
  auto port = core::TrimAsciiSpace(text.substr(colon + 1));
  if (host.empty() || port.empty()) return core::Error("extra spaces");
  return HostPort{std::string(host), std::string(port)};
}

CredsPtr CredsContainer::GetCredsForHostPort(const HostPort& hp) const {
  // The empty address looks for the catch-all only.
  HostPort want = hp;
  if (want.host.empty() && want.port.empty()) {
    auto it = creds_.find(HostPort{"*", "*"});
    return it == creds_.end() ? nullptr : std::make_shared<Creds>(it->second);
  }
  const Creds* best = nullptr;
  int best_score = std::numeric_limits<int>::max();
  for (const auto& [pattern, settings] : creds_) {
    int m = pattern.Match(want);
    if (m >= 0 && m < best_score) {
      best_score = m;
      best = &settings;
    }
  }
  return best ? std::make_shared<Creds>(*best) : nullptr;
}

std::string CredsContainer::String() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [pattern, settings] : creds_) {
    if (!first) out += " ";
    first = false;
    out += core::Sprintf("%s:%s:%v", pattern.host, pattern.port, common::candidates::MaskPass(settings));
  }
  return out + "}";
}

Loaded ParseCredsContainer(std::string_view text) {
  Loaded out;
  text = core::TrimAsciiSpace(text);
  if (text.empty()) return out;
  if (text.front() != '{') {
    out.status = core::Error("invalid json (does not start with '{')");
    return out;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The decoder's own text quotes the bytes it read, which may be a
    // password: only the position goes into the error.
    out.status = core::Error(core::Sprintf("invalid json: syntax error at byte %d", e.byte));
    return out;
  } catch (const std::exception&) {
    out.status = core::Error("invalid json");
    return out;
  }
  if (!doc.is_object()) {  // cannot happen after '{', kept for safety
    out.status = core::Error("invalid json (does not start with '{')");
    return out;
  }
  // Flat: every value a string.
  bool flat = true;
  for (auto it = doc.begin(); it != doc.end(); ++it) flat = flat && it.value().is_string();
  if (flat) {
    Creds c;
    for (auto it = doc.begin(); it != doc.end(); ++it) c[it.key()] = it.value().get<std::string>();
    if (!c.empty()) out.container.creds_[HostPort{"*", "*"}] = std::move(c);
    return out;
  }
  // Keyed: every value an object of strings.
  std::map<HostPort, Creds> entries;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_object()) {
      out.status = core::Error(
          core::Sprintf("invalid credentials: the value of %q is not an object of strings", it.key()));
      return out;
    }
    Creds c;
    for (auto jt = it.value().begin(); jt != it.value().end(); ++jt) {
      if (!jt.value().is_string()) {
        out.status = core::Error(core::Sprintf("invalid credentials: the value of %q in %q is not a string",
                                               jt.key(), it.key()));
        return out;
      }
      c[jt.key()] = jt.value().get<std::string>();
    }
    auto hp = GetHostPortFromBinding(it.key());
    if (!hp) {
      out.status = core::Error(core::Sprintf("invalid host:port %q (%s)", it.key(), hp.error().text()));
      return out;
    }
    entries[*hp] = std::move(c);
  }
  out.container.creds_ = std::move(entries);
  return out;
}

Loaded NewCredsContainer(const std::string& path) {
  if (path.empty()) return {};
  // A plain file only: a named pipe given as the file held the connect loop
  // for ever, waiting for a writer.
  auto text = core::ReadPlainFileBounded(path, kMaxFileSize);
  if (!text) {
    Loaded out;
    out.status = text.error();
    return out;
  }
  return ParseCredsContainer(*text);
}

}  // namespace agents::metricagent::credentials
