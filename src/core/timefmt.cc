// timefmt.cc: local and UTC calendar breakdown and the stamps built on it.
#include "core/timefmt.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace core {
namespace {

std::atomic<uint64_t> g_zone_generation{1};

void splitSeconds(std::chrono::system_clock::time_point t, time_t* secs, int64_t* nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  if (r < 0) {  // instants before 1970 still have a fraction in 0..999999999
    r += 1'000'000'000;
    --s;
  }
  *secs = static_cast<time_t>(s);
  *nanos = r;
}

CivilTime fromTm(const struct tm& tm, int64_t nanos) {
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = nanos;
  c.offset = tm.tm_gmtoff;
  if (tm.tm_zone != nullptr) {
    std::strncpy(c.zone, tm.tm_zone, sizeof c.zone - 1);
    c.zone[sizeof c.zone - 1] = '\0';
  }
  return c;
}

void put2(char* p, int v) { PutDigits2(p, v); }
void put4(char* p, int v) { PutDigits4(p, v); }

}  // namespace

CivilTime LocalCivil(std::chrono::system_clock::time_point t) {
  // The C library makes the zone's names (which tm_zone points at) on the
  // first local-time call of the process, under a lock of its own that the
  // thread checker cannot see: two threads' first calls then look like a
  // race on the names. Making them once here, behind a guard it does see,
  // orders that first making before every reader's copy.
  static const bool zone_ready = (tzset(), true);
  (void)zone_ready;
  time_t secs;
  int64_t nanos;
  splitSeconds(t, &secs, &nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fromTm(tm, nanos);
}

CivilTime UtcCivil(std::chrono::system_clock::time_point t) {
  time_t secs;
  int64_t nanos;
  splitSeconds(t, &secs, &nanos);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fromTm(tm, nanos);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  CivilTime c = LocalCivil(t);
  char buf[64];
  put4(buf, c.year);
  PutMonthToSecond(buf + 4, '-', c.month, c.day, c.hour, c.minute, c.second);
  std::string s(buf, 19);
  if (c.nanos != 0) {
    char frac[10];
    int64_t v = c.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    s.push_back('.');
    s.append(frac, n);
  }
  int64_t off = c.offset;
  s.push_back(' ');
  s.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  put2(buf, static_cast<int>(off / 3600));
  put2(buf + 2, static_cast<int>(off / 60 % 60));
  s.append(buf, 4);
  s.push_back(' ');
  s.append(c.zone);
  return s;
}

void AppendLogStamp(std::string& out, std::chrono::system_clock::time_point t) {
  struct Cache {
    int64_t second = INT64_MIN;
    uint64_t generation = 0;
    char text[20];
  };
  thread_local Cache cache;
  time_t secs;
  int64_t nanos;
  splitSeconds(t, &secs, &nanos);
  uint64_t gen = g_zone_generation.load(std::memory_order_relaxed);
  if (cache.second != static_cast<int64_t>(secs) || cache.generation != gen) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    char* p = cache.text;
    put4(p, tm.tm_year + 1900);
    PutMonthToSecond(p + 4, '/', tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    p[19] = ' ';
    cache.second = static_cast<int64_t>(secs);
    cache.generation = gen;
  }
  out.append(cache.text, sizeof cache.text);
}

void ReloadTimeZone() {
  tzset();
  g_zone_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace core
