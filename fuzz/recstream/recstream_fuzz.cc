// recstream_fuzz.cc: hostile bytes from the sniffer's side of the local link,
// read as query samples (and as the agent's own records) until the stream
// fails; every value read must write again and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/common/ipc/records.h"
#include "recstream/reader.h"
#include "recstream/writer.h"

namespace {

struct Input {
  std::string_view data;
  size_t step;
  core::Result<size_t> operator()(char* p, size_t n) {
    if (data.empty()) return core::ErrEOF();
    size_t k = std::min({n, step, data.size()});
    std::copy_n(data.data(), k, p);
    data.remove_prefix(k);
    return k;
  }
};

template <class T>
void readAll(std::string_view bytes, size_t step) {
  recstream::Reader r(Input{bytes, step});
  for (int i = 0; i < 64; ++i) {
    T v{};
    if (!r.Read(v).ok()) return;
    auto out = recstream::Marshal(v);
    if (!out.ok()) {
      if (out.error().Is(recstream::ErrTooLarge())) continue;
      __builtin_trap();  // whatever was read must write again
    }
    T again{};
    if (!recstream::Unmarshal(*out, again).ok()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the input arrives: whole, or in small pieces.
  size_t step = size > 0 ? 1 + data[0] % 17 : 1;
  readAll<api_client::QuerySample>(bytes, 1 << 20);
  readAll<api_client::QuerySample>(bytes, step);
  readAll<agents::common::ipc::MetricAgentData>(bytes, 1 << 20);
  return 0;
}
