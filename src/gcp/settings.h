// settings.h: where the Google client looks for credentials and which
// addresses it calls, read once from the environment (or given by a test).
#pragma once

#include <string>

namespace gcp {

// The Cloud Monitoring API's address; GCP_MONITORING_ENDPOINT in the environment
// overrides it (tests point it at a loopback fake).
inline constexpr std::string_view kMonitoringEndpoint = "https://monitoring.googleapis.com";
// Where the metadata server answers when GCE_METADATA_HOST is not set.
inline constexpr std::string_view kMetadataHost = "169.254.169.254";
// Token endpoint of user credentials files that name none.
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

struct Settings {
  // GOOGLE_APPLICATION_CREDENTIALS: a key or user credentials file.
  std::string credentials_file;
  // The gcloud tool's application-default file: CLOUDSDK_CONFIG, else
  // $HOME/.config/gcloud, and "application_default_credentials.json".
  std::string well_known_file;
  // GCE_METADATA_HOST, else kMetadataHost.
  std::string metadata_host = std::string(kMetadataHost);
  // NO_GCE_CHECK=true (any letter case): the metadata server is never asked.
  bool skip_metadata = false;
  // The Monitoring API's base address, without a trailing "/".
  std::string monitoring_endpoint = std::string(kMonitoringEndpoint);

  // The process environment as described above.
  static Settings FromEnvironment();
};

}  // namespace gcp
