// sender_binary.cc: the binary packet sender with its pacing, and the
// binary stream sender.
#include <random>

#include "core/aggregator/binary.h"
#include "core/aggregator/sender.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/ts/ts.h"

namespace core::aggregator {

namespace {

constexpr std::string_view kPacketSenderName = "sendBinaryToAggregatorPacket";
constexpr std::string_view kStreamSenderName = "sendBinaryToAggregatorStream";
// Samples of the current second stay held while a sample of it is
// read this early in the second.
constexpr Duration kFirstPacingTick = kPacingPeriod;

Duration withinSecond(WallTime t) {
  auto ns = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  int64_t r = ns % 1'000'000'000;
  if (r < 0) r += 1'000'000'000;
  return Duration(r);
}

std::string counterNameOf(std::string_view agent_name) {
  return agent_name.empty() ? std::string() : CounterName(agent_name);
}

// The default pacing ticks' grid: kPacingPeriod apart on the steady clock,
// at a random phase of the period on the wall clock. A random phase (rather
// than a random sleep before a plain ticker): agents started together must
// not tick together.
PacingGrid defaultPacingGrid() {
  std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> dist(0, kPacingPeriod.count() - 1);
  Duration phase(dist(rng));
  auto wall = std::chrono::duration_cast<Duration>(
      std::chrono::system_clock::now().time_since_epoch());
  Duration rem = wall % kPacingPeriod;
  Duration wait = rem <= phase ? phase - rem : phase + kPacingPeriod - rem;
  return PacingGrid(std::chrono::steady_clock::now() + wait, kPacingPeriod);
}

}  // namespace

void SendFrames(const Sample& s, Client& client, size_t capacity, Stats& stats, std::string& buf) {
  auto obs = s.GetObservations();
  std::span<const core::telemetry::Observation> rest(obs);
  while (!rest.empty()) {
    size_t n = EncodeObservationsBinbuf(rest, buf, capacity);
    if (n == 0) {
      // Only this point is lost: the sample's other points are still good.
      stats.SetLastError(Error("encodeObservationsBinbuf returned 0"));
      rest = rest.subspan(1);
      continue;
    }
    stats.CountMetrics(static_cast<int64_t>(n));
    stats.CountWrite(static_cast<int64_t>(buf.size()));
    auto w = client.Write(buf);
    if (!w) {
      stats.Failed(w.error());
      client.Reset();
    } else if (*w < buf.size()) {
      stats.Failed(Error(Sprintf(
          "error sending frame (%d observations, %d bytes) to aggregator: sent %d bytes", n,
          buf.size(), *w)));
      client.Reset();
    }
    rest = rest.subspan(n);
  }
}

PacketSender::PacketSender(Client& client, std::string counter_name)
    : client_(client), counter_name_(std::move(counter_name)) {
  buf_.reserve(kPacketFrameCapacity);
}

void PacketSender::sendSample(const Sample& s) {
  SendFrames(s, client_, kPacketFrameCapacity, stats_, buf_);
}

void PacketSender::OnSample(Sample s, WallTime now) {
  if (s.GetNumMetrics() == 0) return;  // no counter, no write
  AddCounter(s, counter_name_);
  if (s.Timestamp.Seconds() < ts::FromTime(now).Seconds()) {
    sendSample(s);  // an older second's: nothing to pace
    return;
  }
  if (withinSecond(now) < kPacingWindow) {
    obs_pending_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
    return;
  }
  Flush();
  if (obs_pending_ != 0) {
    obs_per_cycle_ = (static_cast<double>(obs_pending_) + 14 * obs_per_cycle_) / 15;
  }
  obs_pending_ = 0;
  sendSample(s);
}

void PacketSender::OnPacingTick(WallTime now) {
  Duration ns = withinSecond(now);
  if (ns <= kFirstPacingTick) return;
  sendPending(/*flush=*/ns > kPacingWindow, ns - kFirstPacingTick);
}

void PacketSender::Flush() { sendPending(/*flush=*/true, Duration(0)); }

void PacketSender::sendPending(bool flush, Duration elapsed) {
  if (pending_.empty()) return;
  if (flush) {
    for (const auto& s : pending_) sendSample(s);
    pending_.clear();
    obs_sent_ = 0;
    return;
  }
  // 1.5 times an even share of obsPerCycle over 25 ticks, rounded.
  int64_t limit = (static_cast<int64_t>(3.0 * obs_per_cycle_) + 25) / 50;
  double fraction = static_cast<double>(elapsed.count()) / static_cast<double>(kPacingWindow.count());
  int64_t due = static_cast<int64_t>(fraction * obs_per_cycle_) - obs_sent_;
  int64_t target = obs_sent_ + std::min(limit, due);
  // At least one sample leaves, whole: the one that reaches the target
  // still goes.
  do {
    Sample s = std::move(pending_.front());
    pending_.pop_front();
    obs_sent_ += static_cast<int64_t>(s.GetNumMetrics());
    sendSample(s);
  } while (!pending_.empty() && obs_sent_ < target);
}

void SendBinaryToAggregatorPacket(Chan<Sample> metrics, logging::StdLogger* logger, Client& client,
                                  std::string_view agent_name, const SenderEnv& env) {
  Clock& clock = env.clock ? *env.clock : RealClock();
  PacketSender sender(client, counterNameOf(agent_name));
  StatsTicks stats(env);
  // Ticks from the environment are read as they come; otherwise the sender
  // waits for the grid's next tick only while it holds samples.
  std::optional<PacingGrid> grid;
  if (!env.pacing_ticks) grid = defaultPacingGrid();
  // The grid's next tick while samples are held; none (the epoch) otherwise.
  SteadyTime next_tick{};
  bool open = true, stats_open = true, pacing_open = true;
  while (open) {
    Select sel;
    sel.Recv(metrics, [&](std::optional<Sample> s) {
      if (!s) {
        open = false;
        return;
      }
      sender.OnSample(std::move(*s), clock.Now());
    });
    if (stats_open) {
      sel.Recv(stats.ch, [&](std::optional<WallTime> t) {
        if (!t) {
          stats_open = false;
          return;
        }
        if (logger) logger->Printf("%s", sender.stats().Line(kPacketSenderName, client.Addr(), false));
        sender.stats().Reset();
      });
    }
    if (env.pacing_ticks && pacing_open) {
      sel.Recv(*env.pacing_ticks, [&](std::optional<WallTime> t) {
        if (!t) {
          // Without pacing ticks nothing would let the held samples out.
          pacing_open = false;
          sender.Flush();
          return;
        }
        sender.OnPacingTick(clock.Now());
      });
    }
    if (grid && sender.Pending() > 0) {
      // Select waits on the real steady clock, so the grid is kept on it too.
      if (next_tick == SteadyTime{}) next_tick = grid->After(std::chrono::steady_clock::now());
      if (sel.WaitUntil(next_tick) < 0) {
        sender.OnPacingTick(clock.Now());
        next_tick = grid->After(std::chrono::steady_clock::now());
      }
    } else {
      next_tick = SteadyTime{};
      sel.Wait();
    }
    if (!pacing_open) sender.Flush();
  }
  sender.Flush();
  if (logger) logger->Printf("%s", sender.stats().Line(kPacketSenderName, client.Addr(), true));
}

void SendBinaryToAggregatorStream(Chan<Sample> metrics, logging::StdLogger* logger, Client& client,
                                  std::string_view agent_name, const SenderEnv& env) {
  std::string counter = counterNameOf(agent_name);
  Stats st;
  std::string buf;
  buf.reserve(kStreamFrameCapacity);
  StatsTicks stats(env);
  bool open = true, stats_open = true;
  while (open) {
    Select sel;
    sel.Recv(metrics, [&](std::optional<Sample> s) {
      if (!s) {
        open = false;
        return;
      }
      if (s->GetNumMetrics() == 0) return;
      AddCounter(*s, counter);
      SendFrames(*s, client, kStreamFrameCapacity, st, buf);
    });
    if (stats_open) {
      sel.Recv(stats.ch, [&](std::optional<WallTime> t) {
        if (!t) {
          stats_open = false;
          return;
        }
        if (logger) logger->Printf("%s", st.Line(kStreamSenderName, client.Addr(), false));
        st.Reset();
      });
    }
    sel.Wait();
  }
  if (logger) logger->Printf("%s", st.Line(kStreamSenderName, client.Addr(), true));
}

void SendBinaryToAggregator(Chan<Sample> metrics, std::optional<Chan<int>> exit,
                            std::string_view address, std::string_view agent_name,
                            logging::StdLogger* logger, const SenderEnv& env) {
  ClientPtr client = MakeSenderClient(address, logger);
  if (client->IsPacketOriented()) {
    SendBinaryToAggregatorPacket(metrics, logger, *client, agent_name, env);
  } else {
    SendBinaryToAggregatorStream(metrics, logger, *client, agent_name, env);
  }
  (void)client->Close();
  SendExit(exit);
}

}  // namespace core::aggregator
