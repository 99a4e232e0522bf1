// sample.cc: building, reading, comparing and matching samples.
#include "core/telemetry/telemetry.h"

namespace core::telemetry {

// Gathers one host's points in a map held by shared pointer, then reads, compares and
// pattern-matches them. Copies of a Sample share that map, so an Add through one shows in the
// others, and no lock guards it. The readers take an absent map as empty.
Sample NewSample(uint64_t host, ts::Ts timestamp) {
  return Sample{host, timestamp, std::make_shared<PointMap>()};
}

void Sample::Add(Specimen s) {
  if (!Points) Points = std::make_shared<PointMap>();
  // Copied rather than moved, because the stored specimen keeps its own Name beside the map key.
  std::string key = s.Name;
  (*Points)[std::move(key)] = std::move(s);
}

size_t Sample::GetNumMetrics() const { return Points ? Points->size() : 0; }

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  if (!Points) return out;
  out.reserve(Points->size());
  for (const auto& [key, s] : *Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

bool Sample::Has(std::string_view name) const {
  return Points && Points->find(std::string(name)) != Points->end();
}

Specimen Sample::Get(std::string_view name) const {
  if (!Points) return {};
  auto it = Points->find(std::string(name));
  return it == Points->end() ? Specimen{} : it->second;
}

bool Sample::Equal(const Sample& other) const {
  if (GetNumMetrics() != other.GetNumMetrics()) return false;
  // The counts are equal by now, so the loop below only runs when other.Points exists too.
  if (!Points) return true;
  for (const auto& [key, a] : *Points) {
    auto it = other.Points->find(key);
    if (it == other.Points->end()) return false;
    const Specimen& b = it->second;
    // == on doubles is false for NaN, as wanted.
    if (a.Name != b.Name || !(a.Value == b.Value) || a.Type != b.Type) return false;
  }
  return true;
}

namespace {

// True when `name` matches `pattern`; *sub gets what the last "%" matched.
bool matchName(std::string_view pattern, std::string_view name, std::string* sub) {
  size_t j = 0;
  for (char p : pattern) {
    if (p == '%') {
      // For "db.%.qps" against "db.shop.qps", j is 3 and end is 7, so *sub becomes "shop" and
      // matching resumes at the dot. The run may be empty, and a literal right after "%" can only
      // match if it is a dot.
      size_t end = name.find('.', j);
      if (end == std::string_view::npos) end = name.size();
      *sub = std::string(name.substr(j, end - j));
      j = end;
      continue;
    }
    if (j >= name.size() || name[j] != p) return false;
    ++j;
  }
  return j == name.size();
}

}  // namespace

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  if (!Points) return out;
  for (const auto& [key, s] : *Points) {
    std::string sub;
    if (matchName(pattern, s.Name, &sub)) out.push_back(SpecimenMatch{s, std::move(sub)});
  }
  return out;
}

}  // namespace core::telemetry
