// CTime (seconds since 1970, local time through the C library) and
// COleDateTime (a broken-down local date and time that may be invalid).
#pragma once

#include <ctime>

#include "cstring.h"
#include "messages.h"

class CTimeSpan {
public:
    CTimeSpan() = default;
    explicit CTimeSpan(std::time_t seconds) : span_(seconds) {}
    CTimeSpan(long days, int hours, int minutes, int seconds)
        : span_(std::time_t(days) * 86400 + std::time_t(hours) * 3600 + minutes * 60 + seconds)
    {
    }
    std::time_t GetTotalSeconds() const { return span_; }

private:
    std::time_t span_ = 0;
};

class CTime {
public:
    CTime() = default;
    CTime(std::time_t t) : t_(t) {}
    // A local date and time; dst -1 lets mktime decide on daylight-saving time.
    CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);

    static CTime GetCurrentTime();
    std::time_t GetTime() const { return t_; }
    // Local time; null when the time cannot be broken down.
    struct tm *GetLocalTm(struct tm *out) const;
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    CString Format(const char *format) const;   // strftime in local time

    friend CTime operator+(CTime t, CTimeSpan s) { return CTime(t.t_ + s.GetTotalSeconds()); }
    friend CTime operator-(CTime t, CTimeSpan s) { return CTime(t.t_ - s.GetTotalSeconds()); }
    friend CTimeSpan operator-(CTime a, CTime b) { return CTimeSpan(a.t_ - b.t_); }
    friend bool operator==(CTime a, CTime b) { return a.t_ == b.t_; }
    friend bool operator!=(CTime a, CTime b) { return a.t_ != b.t_; }
    friend bool operator<(CTime a, CTime b) { return a.t_ < b.t_; }

private:
    std::time_t t_ = 0;
};

class COleDateTime {
public:
    enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };

    COleDateTime() = default;
    // Invalid when the date or the time does not exist (31 April, 29 February
    // of a common year, 25:00).
    COleDateTime(int year, int month, int day, int hour, int minute, int second);
    COleDateTime(const CTime &t);

    static COleDateTime GetCurrentTime();
    DateTimeStatus GetStatus() const { return status_; }
    int SetDateTime(int year, int month, int day, int hour, int minute, int second);
    int GetYear() const { return year_; }
    int GetMonth() const { return month_; }
    int GetDay() const { return day_; }
    int GetHour() const { return hour_; }
    int GetMinute() const { return minute_; }
    int GetSecond() const { return second_; }

    friend bool operator==(const COleDateTime &a, const COleDateTime &b);

private:
    DateTimeStatus status_ = null;
    int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
};
