// stream.cc: the targeted-quantile summary. Every expression keeps the order
// of operations of the published arithmetic (see stream.h).
#include "quantile/stream.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/format.h"

namespace quantile {

std::string SampleJSON(const Sample& s) {
  return core::Sprintf("{\"Value\":\"%v\",\"Width\":\"%v\",\"Delta\":\"%v\"}", s.Value, s.Width,
                       s.Delta);
}

Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

// The buffer grows on use rather than up front: the per-second metrics keep
// one stream per query family, most of which see a few values a second.
Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

double Stream::invariant(double r) const {
  double m = DBL_MAX;
  for (double q : targets_) {
    double f;
    if (r >= q * n_) {
      f = 2 * epsilon_ * r / q;
    } else {
      f = 2 * epsilon_ * (n_ - r) / (1 - q);
    }
    m = std::min(m, f);
  }
  return m;
}

void Stream::insert(Sample s) {
  b_.push_back(s);
  sorted_ = false;
  if (b_.size() == kBufferSize) {
    flush();
    compress();
  }
}

void Stream::maybeSort() {
  if (sorted_) return;
  sorted_ = true;
  std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
}

void Stream::flush() {
  maybeSort();
  merge(b_);
  b_.clear();
}

void Stream::merge(const Samples& samples) {
  double r = 0;
  size_t i = 0;
  for (const Sample& s : samples) {
    while (i < l_.size() && l_[i].Value <= s.Value) {
      r += l_[i].Width;
      ++i;
    }
    if (i < l_.size()) {
      // A value that lands before l_[i] is ranked somewhere among the
      // observations l_[i] stands for, so its rank is uncertain by at most
      // l_[i].Width + l_[i].Delta - 1. The invariant alone allows about 2n
      // below the targeted rank: after a compression has folded the first
      // 500 values into one entry, the next buffer's values would go in with
      // deltas near 2n, and the query would stop at the second-smallest
      // value and report it as the 99th percentile.
      double delta = std::min(std::floor(invariant(r)) - 1, l_[i].Width + l_[i].Delta - 1);
      l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(i), Sample{s.Value, s.Width, delta});
      ++i;
    } else {
      l_.push_back(Sample{s.Value, s.Width, 0});
      i = l_.size();
    }
    n_ += s.Width;
  }
}

void Stream::compress() {
  if (l_.size() < 2) return;
  Sample x = l_.back();
  size_t xi = l_.size() - 1;
  double r = n_ - 1 - x.Width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    Sample c = l_[i];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
      l_[xi] = x;
      l_.erase(l_.begin() + static_cast<std::ptrdiff_t>(i));
      xi -= 1;
    } else {
      x = c;
      xi = i;
    }
    r -= c.Width;
  }
}

double Stream::query(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) * 0.5);
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return l_.back().Value;
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    // The value of rank ceil(q*n), as the summary's query targets. The whole
    // part of q*n, less one, fell a rank short whenever q*n is not whole:
    // the 99th percentile of fewer than 100 values was the second-largest,
    // and of 1 ms and 500 ms it was 1 ms.
    double rank = std::ceil(static_cast<double>(b_.size()) * q);
    size_t i = 0;  // also for a q that is not a number
    if (rank >= static_cast<double>(b_.size())) {
      i = b_.size() - 1;
    } else if (rank > 1) {
      i = static_cast<size_t>(rank) - 1;
    }
    maybeSort();
    return b_[i].Value;
  }
  flush();
  return query(q);
}

void Stream::Merge(Samples samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  merge(samples);
}

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
}

Samples Stream::GetSamples() {
  if (l_.empty()) return b_;
  flush();
  compress();
  return l_;
}

size_t Stream::Count() const { return static_cast<size_t>(n_) + b_.size(); }

}  // namespace quantile
