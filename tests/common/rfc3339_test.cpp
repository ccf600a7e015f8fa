#include "common/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarvel {
namespace {

constexpr std::int64_t kMarchFirstUtc = 1'740'787'200'000;  // 2025-03-01T00:00:00Z

// Cases written from RFC 3339 section 5.6 (date-time, time-offset), with the blank and the
// lower-case "t" and "z" the standard's note allows.
TEST(Rfc3339, ReadsDateTimesWithAnOffset) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_ms;  // none: refused
    int offset = 0;
  };
  const Case cases[] = {
      {"2025-03-01T00:00:00Z", kMarchFirstUtc},
      {"2025-03-01T08:00:00+08:00", kMarchFirstUtc, 480},
      {"2025-02-28T19:00:00-05:00", kMarchFirstUtc, -300},
      {"2025-03-01t00:00:00z", kMarchFirstUtc},
      {"2025-03-01 00:00:00Z", kMarchFirstUtc},
      {"2025-03-01T05:30:00+05:30", kMarchFirstUtc, 330},
      {"2025-03-01T00:00:00-00:00", kMarchFirstUtc},
      {"2025-03-01T00:00:00.5Z", kMarchFirstUtc + 500},
      {"2025-03-01T00:00:00.1239999Z", kMarchFirstUtc + 123},  // cut, not rounded
      {"2025-03-01T00:00:00.000Z", kMarchFirstUtc},
      {"2025-02-28T23:59:60Z", kMarchFirstUtc},  // a leap second is the next second
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2025-03-01T23:59:59+23:59", kMarchFirstUtc + 59'000, 1439},
      // Refused.
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-00-01T00:00:00Z", std::nullopt},
      {"2025-03-00T00:00:00Z", std::nullopt},
      {"2025-03-01T08:00:00", std::nullopt},        // no offset
      {"2025-03-01T08:00+08:00", std::nullopt},     // no seconds
      {"2025-03-01T08:00:00+24:00", std::nullopt},  // offset hours past 23
      {"2025-03-01T08:00:00+08:60", std::nullopt},
      {"2025-03-01T08:00:00+0800", std::nullopt},
      {"2025-03-01T08:00:00+8:00", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T23:60:00Z", std::nullopt},
      {"2025-03-01T23:59:61Z", std::nullopt},
      {"2025-03-01T08:00:00.Z", std::nullopt},
      {"2025-03-01T08:00:00,5Z", std::nullopt},
      {"2025-03-01X08:00:00Z", std::nullopt},
      {"2025-3-01T08:00:00Z", std::nullopt},
      {"25-03-01T08:00:00Z", std::nullopt},
      {" 2025-03-01T08:00:00Z", std::nullopt},
      {"2025-03-01T08:00:00Z ", std::nullopt},
      {"2025-03-01T08:00:00ZZ", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"", std::nullopt},
      {"２０２５-03-01T08:00:00Z", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    if (!c.unix_ms) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->unix_ms, *c.unix_ms) << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset) << c.text;
  }
}

TEST(Rfc3339, ShowsTheInstantInItsOwnOffset) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"2025-03-01T08:00:00+08:00", "2025-03-01 08:00:00 +08:00"},
      {"2025-03-01T00:00:00Z", "2025-03-01 00:00:00 +00:00"},
      {"2025-02-28T19:00:00.250-05:30", "2025-02-28 19:00:00.250 -05:30"},
      {"2025-03-01T08:00:00.0004+08:00", "2025-03-01 08:00:00 +08:00"},  // no whole millisecond
      {"2025-03-01t07:59:60+08:00", "2025-03-01 08:00:00 +08:00"},
      {"0001-01-01T00:00:00+01:00", "0001-01-01 00:00:00 +01:00"},
      {"9999-12-31T23:59:59.999-23:59", "9999-12-31 23:59:59.999 -23:59"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(format_date_time(*parsed), c.shown) << c.text;
  }
}

TEST(Rfc3339, FullDatesAreCalendarDays) {
  for (const char* good : {"2024-02-29", "2000-02-29", "0000-01-01", "9999-12-31", "2025-04-30"}) {
    EXPECT_TRUE(is_full_date(good)) << good;
  }
  for (const char* bad : {"1900-02-29", "2023-02-29", "2024-04-31", "2024-13-01", "2024-2-01", "2024/02/01",
                          "2024-02-01T", " 2024-02-01", "20240201", ""}) {
    EXPECT_FALSE(is_full_date(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarvel
