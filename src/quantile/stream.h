// stream.h: Stream, an estimate of chosen quantiles of a stream of doubles in
// bounded memory: a targeted-quantile summary (Cormode, Korn, Muthukrishnan,
// Srivastava) behind an input buffer of 500 values.
//
//   auto s = quantile::NewTargeted({0.99});
//   s.Insert(2e6);                  // nanoseconds, say
//   double p99 = s.Query(0.99);
//   s.Reset();
//
// The per-second query metrics publish these results, so the arithmetic, its
// rounding and the order of its sums are part of the format: stream.cc is
// built without floating-point contraction, and a second implementation in
// tests/quantile agrees with it exactly. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quantile {

struct Sample {
  double Value = 0;
  double Width = 0;  // how many observations the entry stands for
  double Delta = 0;  // the entry's rank uncertainty
  bool operator==(const Sample&) const = default;
};

using Samples = std::vector<Sample>;

// Each field as a JSON string under its own name, e.g. {"Value":"1","Width":"1","Delta":"0"}.
std::string SampleJSON(const Sample& s);

inline constexpr size_t kBufferSize = 500;

class Stream {
 public:
  // Targets in the open interval (0, 1); epsilon starts at 0.01.
  explicit Stream(std::vector<double> targets);

  void SetEpsilon(double e) { epsilon_ = e; }
  double Epsilon() const { return epsilon_; }

  void Insert(double v) { insert(Sample{v, 1, 0}); }
  double Query(double q);
  // Merges samples (sorted here) into the summary; neither the buffer nor a
  // compression is touched.
  void Merge(Samples samples);
  void Reset();
  Samples GetSamples();
  size_t Count() const;

  // The summary's entries as they are now (for tests and diagnostics).
  const Samples& Summary() const { return l_; }
  size_t Buffered() const { return b_.size(); }

 private:
  void insert(Sample s);
  void flush();
  void maybeSort();
  double invariant(double r) const;
  void merge(const Samples& samples);
  void compress();
  double query(double q) const;

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  Samples l_;
  Samples b_;
  bool sorted_ = true;
};

Stream NewTargeted(std::vector<double> targets);

}  // namespace quantile
