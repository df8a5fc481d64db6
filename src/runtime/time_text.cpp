/*
 * Converts between time points and RFC 3339 text, and renders floats and durations as short text.
 * Formatting splits a time into day, second and fraction, writes the head into a caller-sized
 * buffer and lets one shared step add fraction and offset; a small cache reuses the head while the
 * second stays the same. Parsing goes through one strict reader that yields whole seconds plus
 * nanoseconds, from which the public functions build a time point or milliseconds. Rounding is
 * downwards throughout, so times before 1970 keep a non-negative fraction.
 */
#include "runtime/time_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "runtime/fixed_digits.hpp"

namespace pelorin::runtime {

namespace {

using namespace std::chrono;

// Writes `n` as exactly `width` digits ending just before `end`.
char* put_digits(char* end, long long n, int width) {
    // Fills from the right, so `n` must not be negative, and digits beyond `width` are cut off: 7
    // with width 2 gives "07".
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    return end;
}

// Writes the fraction (0 .. 999'999'999 ns) and the offset after the `len` characters
// of date and time in `buf`; the length of the whole.
std::size_t finish_utc(char (&buf)[kRfc3339Room], std::size_t len, long long frac, std::string_view offset) {
    if (frac != 0) {
        buf[len] = '.';
        int width = 9;
        long long value = frac;
        // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 250'000'000 gives
        // ".250", 1'500'000 gives ".001500", 1'500 gives ".000001500".
        if (frac % 1'000'000 == 0) width = 3, value = frac / 1'000'000;
        else if (frac % 1'000 == 0) width = 6, value = frac / 1'000;
        put_digits(buf + len + 1 + width, value, width);
        len += 1 + static_cast<std::size_t>(width);
    }
    std::memcpy(buf + len, offset.data(), offset.size());
    return len + offset.size();
}

// Writes the text into `buf` and returns its length. Offsets are this file's own
// ("+00:00", "Z"), so the text always fits.
std::size_t format_utc_to(SysTime t, std::string_view offset, char (&buf)[kRfc3339Room]) {
    auto ns = time_point_cast<nanoseconds>(t);
    // floor, not a cast, which would round towards zero: one second before the epoch must become
    // 23:59:59 of the previous day, not a negative time of day.
    auto day = floor<days>(ns);
    year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    auto tod = ns - day;
    auto secs = duration_cast<seconds>(tod);
    auto frac = (tod - secs).count();  // 0 .. 999'999'999
    long long s = secs.count();
    // Length of "YYYY-MM-DDTHH:MM:SS"; the branch for other years replaces it.
    std::size_t len = 19;
    if (year >= 0 && year <= 9999) {
        // Written by hand: every log row of the database writer passes here.
        put_digits(buf + 4, year, 4);
        buf[4] = '-';
        put_digits(buf + 7, static_cast<unsigned>(ymd.month()), 2);
        buf[7] = '-';
        put_digits(buf + 10, static_cast<unsigned>(ymd.day()), 2);
        buf[10] = 'T';
        put_digits(buf + 13, s / 3600, 2);
        buf[13] = ':';
        put_digits(buf + 16, (s / 60) % 60, 2);
        buf[16] = ':';
        put_digits(buf + 19, s % 60, 2);
    } else {
        constexpr std::size_t head_room = 24;  // a year of any int's width still fits
        const auto head = fmt::format_to_n(buf, head_room, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                           s / 3600, (s / 60) % 60, s % 60);
        // format_to_n reports the length the full text would have had, even if it was cut, hence
        // the min.
        len = std::min(head.size, head_room);
    }
    return finish_utc(buf, len, frac, offset);
}

std::string format_utc(SysTime t, std::string_view offset) {
    char buf[kRfc3339Room];
    // The buffer has no terminating zero, so the length has to be passed.
    return std::string(buf, format_utc_to(t, offset, buf));
}

}  // namespace

std::string rfc3339(SysTime t) { return format_utc(t, "+00:00"); }

std::string_view rfc3339_to(SysTime t, char (&buf)[kRfc3339Room]) {
    // The view points into the caller's buffer and is valid only as long as that is, and until it
    // is written again.
    return {buf, format_utc_to(t, "+00:00", buf)};
}

std::string rfc3339_z(SysTime t) { return format_utc(t, "Z"); }

// Remembers the head of the last formatted second; a call within the same second copies it and
// formats just the fraction and offset. The members change without a lock, so one object must not
// be used from two threads at once.
std::string_view Rfc3339Seconds::operator()(SysTime t, char (&buf)[kRfc3339Room]) {
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto second = floor<seconds>(ns);
    if (valid_ && second == second_) {
        std::memcpy(buf, head_, kHead);
        return {buf, finish_utc(buf, kHead, (ns - second).count(), "+00:00")};
    }
    const std::size_t len = format_utc_to(t, "+00:00", buf);
    // Only the four-digit years have a head of fixed width; others are formatted each time.
    const auto year = static_cast<int>(year_month_day{floor<days>(second)}.year());
    // A year outside the range also clears an earlier cached head, so second_ is not consulted
    // until a new head is stored.
    valid_ = year >= 0 && year <= 9999;
    if (valid_) {
        std::memcpy(head_, buf, kHead);
        second_ = second;
    }
    return {buf, len};
}

namespace {

// Seconds since the Unix epoch (UTC) and the sub-second part in nanoseconds.
struct Instant {
    std::int64_t seconds;
    long long nanos;
};

std::optional<Instant> parse_instant(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The shortest valid text has 20 characters, 19 for date and time plus "Z". The size test
    // comes before the first direct index, which makes the fixed positions below safe to read.
    if (!fixed_digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !fixed_digits(s, 5, 2, mo) ||
        s[7] != '-' || !fixed_digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!fixed_digits(s, 11, 2, h) || s[13] != ':' || !fixed_digits(s, 14, 2, mi) || s[16] != ':' ||
        !fixed_digits(s, 17, 2, se))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects dates such as 30 February. Second 60 is let through for leap seconds and
    // carries over in the sum below: 23:59:60 equals 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    long long frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int used = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped, so the fraction is truncated, not
            // rounded.
            if (used < 9) {
                frac = frac * 10 + (s[pos] - '0');
                ++used;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales short fractions to nanoseconds: ".5" gives 5 with one digit used, then eight
        // multiplications make 500'000'000.
        for (; used < 9; ++used) frac *= 10;
    }
    // An offset is mandatory; text without one names no definite instant.
    if (pos >= s.size()) return std::nullopt;
    long long offset_s = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!fixed_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !fixed_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_s = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Local time minus offset is UTC: 12:00:00+02:00 becomes 10:00:00.
    auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset_s};
    // The fraction counts forward from the second even before 1970: half a second before the epoch
    // is seconds -1, nanos 500'000'000.
    return Instant{t.time_since_epoch().count(), frac};
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
    auto t = parse_instant(s);
    // Nanosecond time points reach from 1677 to 2262 only.
    constexpr std::int64_t reach = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit is one second short of the full range, which leaves room to add the nanoseconds
    // without overflow.
    if (!t || t->seconds < -reach || t->seconds > reach) return std::nullopt;
    return SysTime{} + duration_cast<SysTime::duration>(seconds{t->seconds} + nanoseconds{t->nanos});
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    auto t = parse_instant(s);
    if (!t) return std::nullopt;
    // Needs no range check, since four-digit years in milliseconds fit easily. For
    // 1969-12-31T23:59:59.999Z this is -1 * 1000 + 999 = -1.
    return t->seconds * 1000 + t->nanos / 1'000'000;
}


// floor keeps the order before 1970: half a second before the epoch gives -1, where a cast would
// give 0.
std::int64_t unix_seconds(SysTime t) { return floor<seconds>(t).time_since_epoch().count(); }

std::int64_t unix_millis(SysTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }

namespace {

template<class F>
std::string shortest(F value) {
    if (!std::isfinite(value)) return "null";
    std::array<char, 64> buf;
    // Without a precision, to_chars writes the shortest digits that read back to the same value.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    std::string s(buf.data(), end);
    auto e = s.find('e');
    if (e != std::string::npos) {
        // "1e+20" -> "1e20"; keep "1e-07" readable as "1e-7".
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        // Returns before the ".0" step, so exponent forms stay as they are.
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    // Keeps whole numbers recognisable as floats: 3 becomes "3.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string shortest_float(double value) { return shortest(value); }

// A separate overload, because widening to double first would turn 0.1f into
// "0.10000000149011612".
std::string shortest_float(float value) { return shortest(value); }

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations are shown as "0ns".
    long long ns = d.count() < 0 ? 0 : d.count();
    long long unit;
    std::string_view suffix;
    if (ns >= 1'000'000'000) unit = 1'000'000'000, suffix = "s";
    else if (ns >= 1'000'000) unit = 1'000'000, suffix = "ms";
    else if (ns >= 1'000) unit = 1'000, suffix = "µs";
    else return fmt::format("{}ns", ns);
    long long whole = ns / unit, rest = ns % unit;
    std::string out = std::to_string(whole);
    if (rest != 0) {
        int width = unit == 1'000'000'000 ? 9 : unit == 1'000'000 ? 6 : 3;
        // Zero padding keeps the place value: 1'050 ns has rest 50, padded to "050" and trimmed to
        // "05", giving "1.05µs" rather than "1.5µs".
        std::string f = fmt::format("{:0{}}", rest, width);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    out += suffix;
    return out;
}

}  // namespace pelorin::runtime
