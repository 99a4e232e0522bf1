// sender.h: the aggregator senders, each the only reader of the metrics
// queue until it is closed: the text sender (lines in datagrams), the
// binary packet sender (frames in datagrams, paced over the first 725 ms of
// each second) and the binary stream sender (frames back to back).
//
//   core::aggregator::SendBinaryToAggregator(metrics, exit_chan, "127.0.0.1:8034",
//                                            "ri-rizar-oreruru", &logging::Std());
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/aggregator/frame.h"
#include "core/chan.h"
#include "log/stdlogger.h"

namespace core::aggregator {

// The text sender's step for one sample: its lines, cut into datagrams of
// kTextPacketLimit bytes or more.
class TextSender {
 public:
  // `counter_name` empty: no counter point is added.
  TextSender(Client& client, std::string counter_name);
  // Adds the counter point and writes the sample's lines; a sample without
  // points writes nothing.
  void Send(Sample s);
  Stats& stats() { return stats_; }

 private:
  void write(std::string_view datagram);
  Client& client_;
  std::string counter_name_;
  Stats stats_;
  std::string buf_;
};

// Sends text lines until the metrics queue is closed, then writes the
// exiting line, closes the client and sends 1 on `exit`. The client must be
// packet-oriented ("plain over unix socket not yet supported" otherwise).
// Without a logger a client that cannot be made is a panic ("unable to
// create client"); with one, the logger's Fatalln ends the process.
void SendToAggregator(Chan<Sample> metrics, std::optional<Chan<int>> exit, std::string_view address,
                      std::string_view agent_name, logging::StdLogger* logger,
                      const SenderEnv& env = {});

// Pacing of the packet sender: samples of the current second are held and
// let out by the pacing ticks over the first kPacingWindow of the second, so
// the burst of every poller waking on the same tick does not reach the
// aggregator at once; the rest leaves at the first tick after the window.
inline constexpr Duration kPacingPeriod = std::chrono::milliseconds(29);
inline constexpr Duration kPacingWindow = std::chrono::milliseconds(725);
inline constexpr double kInitialObsPerCycle = 100.0;

// The times of the default pacing ticks: every `period` on the steady clock
// from `first`. The packet sender waits for one only while it holds samples
// (a tick with nothing held lets nothing out), so an idle sender does not
// wake every period.
class PacingGrid {
 public:
  PacingGrid(SteadyTime first, Duration period) : first_(first), period_(period) {}
  // The first tick strictly after `now`; ticks already past are skipped,
  // never delivered in a burst.
  SteadyTime After(SteadyTime now) const {
    if (now < first_) return first_;
    return first_ + ((now - first_) / period_ + 1) * period_;
  }

 private:
  SteadyTime first_;
  Duration period_;
};

// The binary packet sender's state, driven by samples and ticks with their
// times; it does no waiting of its own.
class PacketSender {
 public:
  PacketSender(Client& client, std::string counter_name);

  // A sample read at `now`: an older second's goes out at once; the current
  // second's waits until kPacingWindow into the second; one arriving later
  // lets out everything held, updates obsPerCycle and goes out itself.
  void OnSample(Sample s, WallTime now);
  // A pacing tick at `now`: lets out what is due.
  void OnPacingTick(WallTime now);
  // Lets out everything held.
  void Flush();

  Stats& stats() { return stats_; }
  size_t Pending() const { return pending_.size(); }
  int64_t ObsSent() const { return obs_sent_; }
  int64_t ObsPending() const { return obs_pending_; }
  double ObsPerCycle() const { return obs_per_cycle_; }

 private:
  void sendPending(bool flush, Duration elapsed);
  void sendSample(const Sample& s);

  Client& client_;
  std::string counter_name_;
  std::deque<Sample> pending_;
  int64_t obs_sent_ = 0;
  double obs_per_cycle_ = kInitialObsPerCycle;
  int64_t obs_pending_ = 0;
  Stats stats_;
  std::string buf_;
};

// Makes the client for `address`, runs the packet sender on a
// packet-oriented client and the stream sender on any other, then closes
// the client and sends 1 on `exit`. Client errors as for SendToAggregator.
void SendBinaryToAggregator(Chan<Sample> metrics, std::optional<Chan<int>> exit,
                            std::string_view address, std::string_view agent_name,
                            logging::StdLogger* logger, const SenderEnv& env = {});

// The two binary senders; each returns once the metrics queue is closed and
// drained, after its exiting line.
void SendBinaryToAggregatorPacket(Chan<Sample> metrics, logging::StdLogger* logger, Client& client,
                                  std::string_view agent_name, const SenderEnv& env = {});
void SendBinaryToAggregatorStream(Chan<Sample> metrics, logging::StdLogger* logger, Client& client,
                                  std::string_view agent_name, const SenderEnv& env = {});

// The sender's client for `address` (network "auto"). Failing that: with a
// logger, its Fatalln("unable to create client for", address, ":", error)
// ends the process; without one, a panic "unable to create client".
ClientPtr MakeSenderClient(std::string_view address, logging::StdLogger* logger);

// Writes frames of one sample into `client`, each of at most `capacity`
// bytes, counting into `stats`. A point that fits no frame (a name over 255
// bytes, or too long for the capacity) is skipped with the last error
// "encodeObservationsBinbuf returned 0"; the sample's other points still go.
void SendFrames(const Sample& s, Client& client, size_t capacity, Stats& stats, std::string& buf);

}  // namespace core::aggregator
