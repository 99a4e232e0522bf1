// server_texts_fuzz.cc: arbitrary bytes as the texts the server hands the
// pollers: must never crash, read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "agents/ri-rizar-oreruru/showvars/values.h"

namespace act = agents::ri_rizar_oreruru::activity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)agents::ri_rizar_oreruru::showvars::ParseQuerySize(text);
  (void)agents::ri_rizar_oreruru::showvars::ParseLogMinDuration(text);
  (void)agents::ri_rizar_oreruru::vacuum::AutovacuumTableKey(text);
  (void)agents::ri_rizar_oreruru::vacuum::LowerText(text);

  static act::Cycle cycle(act::Options{.vacuum_thresholds = {{"info", std::chrono::seconds(1)}},
                                       .long_running_threshold = std::chrono::seconds(1)});
  cycle.SetBackendKeys(true);
  const auto tick = core::WallTime(std::chrono::seconds(1'700'000'000));
  act::RowValues r;
  r.now = {sql::Time::FromSys(tick), true};
  r.query = {text, true};
  r.state = {size % 2 ? "active" : text.substr(0, size % 7), true};
  r.waiting = {text.substr(0, size % 13), true};
  r.user = {text.substr(size / 2), true};
  r.query_start = {sql::Time::FromSys(tick - std::chrono::seconds(size % 90)), true};
  r.state_change = r.query_start;
  r.pid = {static_cast<int64_t>(size % 5), true};
  cycle.Begin();
  cycle.Row(r, tick);
  // The steady clock stands still with the tick: each input is the same second.
  cycle.Housekeep(tick, core::SteadyTime(std::chrono::seconds(1'000)));
  auto s = core::telemetry::NewSample(1, core::ts::FromTime(tick));
  cycle.AddHead(s);
  (void)cycle.AddTail(s);
  (void)cycle.TakeDigests();
  (void)cycle.TakeEvents();
  return 0;
}
