// CTime and COleDateTime on the C library's local time.
#include "datetime.h"

#include <cstring>

// Builds a local time from calendar fields through mktime, which also normalises fields that are
// out of range, so day 32 of month 1 lands on 1 February.
CTime::CTime(int year, int month, int day, int hour, int minute, int second, int dst)
{
    struct tm t;
    // Zeroing first clears the fields mktime ignores or recomputes, such as tm_wday and tm_yday,
    // and any extra fields the C library's struct has.
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    t_ = std::mktime(&t);
}

CTime CTime::GetCurrentTime()
{
    return CTime(std::time(nullptr));
}

struct tm *CTime::GetLocalTm(struct tm *out) const
{
    // A null out gives null without breaking the time down, the same answer as a time that cannot
    // be broken down.
    if (out == nullptr)
        return nullptr;
    return localtime_r(&t_, out);
}

namespace {
struct tm LocalOf(std::time_t t)
{
    struct tm out;
    std::memset(&out, 0, sizeof out);
    localtime_r(&t, &out);
    return out;
}
}  // namespace

// Each getter breaks t_ down anew, in the time zone in effect at that call.
int CTime::GetYear() const { return LocalOf(t_).tm_year + 1900; }
int CTime::GetMonth() const { return LocalOf(t_).tm_mon + 1; }
int CTime::GetDay() const { return LocalOf(t_).tm_mday; }
int CTime::GetHour() const { return LocalOf(t_).tm_hour; }
int CTime::GetMinute() const { return LocalOf(t_).tm_min; }
int CTime::GetSecond() const { return LocalOf(t_).tm_sec; }

CString CTime::Format(const char *format) const
{
    struct tm t = LocalOf(t_);
    char buffer[256];
    // strftime returns 0 when the result and its terminator do not fit in 256 bytes, so an
    // overlong result comes back as an empty string; a null format also gives an empty string.
    std::size_t n = std::strftime(buffer, sizeof buffer, format != nullptr ? format : "", &t);
    return CString(buffer, int(n));
}

namespace {
// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12 for the table; SetDateTime tests the month range before it calls this.
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}
}  // namespace

COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second)
{
    SetDateTime(year, month, day, hour, minute, second);
}

COleDateTime::COleDateTime(const CTime &t)
{
    struct tm local;
    if (t.GetLocalTm(&local) == nullptr) {
        status_ = invalid;
        return;
    }
    SetDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

COleDateTime COleDateTime::GetCurrentTime()
{
    return COleDateTime(CTime::GetCurrentTime());
}

int COleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second)
{
    year_ = year;
    month_ = month;
    day_ = day;
    hour_ = hour;
    minute_ = minute;
    second_ = second;
    // The fields are stored even when invalid, so the getters return what was asked for. The &&
    // chain tests the month before DaysIn reads its table; 29 February 2023 fails on day <= 28.
    bool ok = year >= 100 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month) &&
              hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
    status_ = ok ? valid : invalid;
    return ok ? 0 : 1;
}

bool operator==(const COleDateTime &a, const COleDateTime &b)
{
    // The status takes part, and all six fields are compared even for invalid values, so two
    // invalid dates with different fields are unequal.
    return a.status_ == b.status_ && a.year_ == b.year_ && a.month_ == b.month_ && a.day_ == b.day_ &&
           a.hour_ == b.hour_ && a.minute_ == b.minute_ && a.second_ == b.second_;
}
