// settings.cc: the Google client's settings from the process environment.
#include "gcp/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/ascii.h"

namespace gcp {
namespace {

// An unset variable and one set to nothing both come back as "", so callers test only for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A zero return with found still null means the user has no entry, so both are tested. pw_dir
  // points into buf, which ends with this function; the returned string is a copy.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  s.credentials_file = env("GOOGLE_APPLICATION_CREDENTIALS");
  std::string dir = env("CLOUDSDK_CONFIG");
  if (dir.empty()) {
    std::string home = homeDir();
    if (!home.empty()) dir = home + "/.config/gcloud";
  }
  // With neither a configuration directory nor a home, the path stays empty.
  if (!dir.empty()) s.well_known_file = dir + "/application_default_credentials.json";
  std::string host = env("GCE_METADATA_HOST");
  if (!host.empty()) s.metadata_host = host;
  s.skip_metadata = core::EqualFoldAscii(env("NO_GCE_CHECK"), "true");
  std::string ep = env("GCP_MONITORING_ENDPOINT");
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  // A value made only of slashes is empty by now and keeps the default.
  if (!ep.empty()) s.monitoring_endpoint = ep;
  return s;
}

}  // namespace gcp
