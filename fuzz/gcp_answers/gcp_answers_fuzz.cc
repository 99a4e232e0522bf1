// gcp_answers_fuzz.cc: arbitrary bytes as a Monitoring API record, a time
// and a credentials file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "gcp/credentials.h"
#include "gcp/protojson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)gcp::ParseTimestamp(text);
  if (auto j = core::ParseJson(text); j) {
    (void)gcp::ParseTimeSeries(*j);
    (void)gcp::ParseMetricDescriptor(*j);
    (void)gcp::ParsePoint(*j);
    (void)gcp::ParseTypedValue(*j);
  }
  // No request is made: building credentials only reads the text.
  gcp::ClientOptions opts;
  opts.settings.skip_metadata = true;
  (void)gcp::CredentialsFromJSON(text, opts);
  return 0;
}
