// record_fuzz.cc: hostile JSON read into the service's records (answers of the
// service, fault files, samples from another agent), then written again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api-client/body.h"
#include "api-client/event_records.h"
#include "api-client/host_records.h"

namespace {

template <class T>
void roundTrip(std::string_view text, core::record::Form form = core::record::Form::kService) {
  T v{};
  (void)core::record::Decode(text, v, form);
  // Whatever was read must write again; a read value is finite by
  // construction, so only a failure of the writer itself could fail here.
  auto out = core::record::Encode(v, form);
  if (!out.ok()) __builtin_trap();
  T back{};
  if (!core::record::Decode(*out, back, form).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<api_client::Event>(text);
  roundTrip<std::vector<api_client::QuerySample>>(text);
  roundTrip<api_client::QuerySample>(text, core::record::Form::kFieldNames);
  roundTrip<api_client::Host>(text);
  roundTrip<api_client::ConfigData>(text);
  roundTrip<api_client::Assert>(text);
  (void)api_client::UnGzipPayload(text, 1 << 20);
  return 0;
}
