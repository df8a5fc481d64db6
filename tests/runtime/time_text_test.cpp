/*
 * Checks the conversions between points in time and RFC 3339 text, plus the text forms of floats
 * and durations and the rounding of Unix times. The tests are mostly tables of input and expected
 * result. The first one feeds each row through several functions, so the forms with an offset,
 * with Z, into a buffer and back through the parser must agree. The cached writer is held against
 * the plain one instead of fixed text.
 */
#include "runtime/time_text.hpp"

#include <gtest/gtest.h>

using namespace pelorin::runtime;
using namespace std::chrono;

namespace {

// The nanoseconds count forward from secs, also before 1970: at(-1, 500000000) is half a second
// before the epoch, not one and a half.
SysTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SysTime{time_point_cast<SysTime::duration>(sys_seconds{seconds{secs}} + nanoseconds{nanos})};
}

TEST(TimeText, Rfc3339FractionIsTheFewestExactDigits) {
    struct {
        std::int64_t s, ns;
        const char* text;
    } cases[] = {
        {1797501600, 0, "2026-12-17T10:00:00+00:00"},
        {1797501600, 123000000, "2026-12-17T10:00:00.123+00:00"},
        {1797501600, 120000000, "2026-12-17T10:00:00.120+00:00"},
        {1797501600, 123456000, "2026-12-17T10:00:00.123456+00:00"},
        {1797501600, 123456789, "2026-12-17T10:00:00.123456789+00:00"},
        {1797501600, 1, "2026-12-17T10:00:00.000000001+00:00"},
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
    };
    // The fraction comes in groups of three digits: none for 0 ns, three for 120000000 (.120), six
    // for 123456000 and nine for 1 ns.
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339(at(c.s, c.ns)), c.text);
        char buf[kRfc3339Room];
        EXPECT_EQ(rfc3339_to(at(c.s, c.ns), buf), c.text);
        std::string z = c.text;
        // The last six characters are the offset +00:00.
        z.replace(z.size() - 6, 6, "Z");
        EXPECT_EQ(rfc3339_z(at(c.s, c.ns)), z);
        EXPECT_EQ(parse_rfc3339(c.text), at(c.s, c.ns)) << c.text;
    }
}

// Times that come in runs of one second reuse its date and time of day: every text is
// still the plain one, across second, day and year changes, times before 1970 and the
// ends of the clock's range, whichever came before.
TEST(TimeText, SecondsCacheWritesWhatTheFullFormWrites) {
    // 1797552000 is the next midnight and 1798761600 the start of 2027; the list then jumps back
    // to 1970 and ends on a second seen before. The values of 9223000000 either way lie just
    // inside the 9223372036 seconds that 64-bit nanoseconds can reach.
    const std::int64_t seconds_of[] = {1797501600, 1797501600, 1797501601, 1797501601, 1797551999,
                                       1797552000, 1798761599, 1798761600, 0,          -1,
                                       -9223000000, 9223000000, 1797501601};
    const std::int64_t nanos_of[] = {0, 5, 123000000, 999999999, 1000, 120000};
    // One object serves all 13 * 6 = 78 calls, so each call after the first meets the state the
    // previous ones left.
    Rfc3339Seconds cached;
    std::size_t n = 0;
    for (std::int64_t s : seconds_of) {
        for (std::int64_t ns : nanos_of) {
            char buf[kRfc3339Room];
            const SysTime t = at(s, ns);
            EXPECT_EQ(cached(t, buf), rfc3339(t)) << s << " s " << ns << " ns, time " << n;
            ++n;
        }
    }
}

TEST(TimeText, ParseAcceptsAnyOffsetAndRefusesJunk) {
    // The offset is subtracted to get UTC: 12:30 at +02:30 and 05:00 at -05:00 are both 10:00.
    EXPECT_EQ(parse_rfc3339("2026-12-17T12:30:00+02:30"), at(1797501600));
    EXPECT_EQ(parse_rfc3339("2026-12-17T05:00:00-05:00"), at(1797501600));
    EXPECT_EQ(parse_rfc3339("2026-12-17t10:00:00z"), at(1797501600));
    EXPECT_EQ(parse_rfc3339("2026-12-17 10:00:00Z"), at(1797501600));
    EXPECT_EQ(parse_rfc3339("2026-12-17T10:00:00.1234567891Z"), at(1797501600, 123456789));
    // A day must exist in its month, an offset is required and needs its colon, and nothing may
    // follow it, not even a space.
    for (const char* bad : {"", "2026-12-17", "2026-12-17T10:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                            "2026-12-17T24:00:00Z", "2026-12-17T10:00:00.Z", "2026-12-17T10:00:00+0200",
                            "2026-12-17T10:00:00Z ", "x026-12-17T10:00:00Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(TimeText, MillisecondsCoverEveryYearTheTextCanHold) {
    struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2020-01-01T00:00:00Z", 1'577'836'800'000},
        {"2020-01-01T01:00:00.9999+01:00", 1'577'836'800'999},  // cut, not rounded
        {"1969-12-31T23:59:59.9995Z", -1},                      // towards minus infinity
        {"0000-01-01T00:00:00Z", -62'167'219'200'000},
        {"3000-01-01T00:00:00Z", 32'503'680'000'000},
        {"9999-12-31T23:59:59.999-23:59", 253'402'387'139'999},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    // The offset of -23:59 moves the 9999 row 86340 seconds on, into year 10000 in UTC, and the
    // millisecond count still holds it.
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.ms) << c.text;
    // Past the nanosecond clock's reach the time-point form declines instead of wrapping.
    EXPECT_FALSE(parse_rfc3339("3000-01-01T00:00:00Z"));
    EXPECT_FALSE(parse_rfc3339("1600-01-01T00:00:00Z"));
    // Still representable: 9214646400 is below the limit of about 9223372036 seconds.
    EXPECT_EQ(parse_rfc3339("2262-01-01T00:00:00Z"), at(9'214'646'400));
}

TEST(TimeText, ShortestFloat) {
    EXPECT_EQ(shortest_float(12.5), "12.5");
    EXPECT_EQ(shortest_float(0.1), "0.1");
    EXPECT_EQ(shortest_float(0.0), "0.0");
    EXPECT_EQ(shortest_float(3.0), "3.0");
    EXPECT_EQ(shortest_float(-2.0), "-2.0");
    EXPECT_EQ(shortest_float(0.1f), "0.1");
    // Widened to double first, the float nearest to 0.1 is no longer the double nearest to 0.1, so
    // it takes 17 digits to tell it apart.
    EXPECT_EQ(shortest_float(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(shortest_float(1e20), "1e20");
    EXPECT_EQ(shortest_float(1e-7), "1e-7");
    EXPECT_EQ(shortest_float(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(shortest_float(std::numeric_limits<double>::infinity()), "null");
}

TEST(TimeText, DurationText) {
    EXPECT_EQ(duration_text(milliseconds{1500}), "1.5s");
    EXPECT_EQ(duration_text(nanoseconds{123456789}), "123.456789ms");
    EXPECT_EQ(duration_text(microseconds{850}), "850µs");
    EXPECT_EQ(duration_text(nanoseconds{12}), "12ns");
    EXPECT_EQ(duration_text(nanoseconds{0}), "0ns");
    EXPECT_EQ(duration_text(seconds{2}), "2s");
    // A negative duration is shown as zero.
    EXPECT_EQ(duration_text(nanoseconds{-5}), "0ns");
    EXPECT_EQ(duration_text(nanoseconds{1000001}), "1.000001ms");
}

TEST(TimeText, UnixSecondsRoundDown) {
    // This time is -0.5 s: cutting towards zero would give 0, rounding down gives -1.
    EXPECT_EQ(unix_seconds(at(-1, 500000000)), -1);
    EXPECT_EQ(unix_seconds(at(10, 999999999)), 10);
    EXPECT_EQ(unix_millis(at(10, 999999999)), 10999);
}

}  // namespace
