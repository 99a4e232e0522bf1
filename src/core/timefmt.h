// timefmt.h: calendar breakdown of instants and the texts built from it (the
// log line stamp, the %v form of a time point).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace core {

// An instant broken down on the calendar of one zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;     // 0..999999999
  int64_t offset = 0;    // seconds east of UTC
  char zone[16] = "UTC";  // abbreviation ("CEST"); may be numeric ("+0530")
};

// The date digits every stamp writes: two or four decimal digits of v (its
// low digits; v >= 0), zero-padded, at p.
inline void PutDigits2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}
inline void PutDigits4(char* p, int v) {
  PutDigits2(p, v / 100 % 100);
  PutDigits2(p + 2, v % 100);
}
// The 15 bytes that follow a year in every stamp: "-MM-DD HH:MM:SS", with
// `date_sep` for '-' (the log stamp uses '/').
inline void PutMonthToSecond(char* p, char date_sep, int month, int day, int hour, int minute,
                             int second) {
  p[0] = date_sep;
  PutDigits2(p + 1, month);
  p[3] = date_sep;
  PutDigits2(p + 4, day);
  p[6] = ' ';
  PutDigits2(p + 7, hour);
  p[9] = ':';
  PutDigits2(p + 10, minute);
  p[12] = ':';
  PutDigits2(p + 13, second);
}

CivilTime LocalCivil(std::chrono::system_clock::time_point t);
CivilTime UtcCivil(std::chrono::system_clock::time_point t);

// "2006-01-02 15:04:05.999999999 -0700 MST" in local time: the fraction is
// cut of trailing zeros and left out when zero.
std::string FormatTime(std::chrono::system_clock::time_point t);

// Appends the log line stamp "2006/01/02 15:04:05 " (local time, trailing
// blank included). The calendar work is cached per thread for the current
// second, so a burst of lines costs one conversion.
void AppendLogStamp(std::string& out, std::chrono::system_clock::time_point t);

// Re-reads TZ (tzset) and drops the cached stamps: for tests and for a
// process that changes its zone.
void ReloadTimeZone();

}  // namespace core
