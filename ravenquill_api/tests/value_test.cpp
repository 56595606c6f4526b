/*
 * Checks the text side of the library's value types: decimals, the Value variant, calendar dates
 * and moments with an offset. The tests walk tables that pair an input with its expected reading,
 * and accepted decimals and moments are printed and parsed again, so the printed form has to be
 * one the parser takes back. Refused texts must throw std::invalid_argument. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ravenquill_api/datetime.hpp"
#include "ravenquill_api/decimal.hpp"
#include "ravenquill_api/value.hpp"

using namespace ravenquill;
using namespace std::chrono;

TEST(Decimal, KeepsDigitsAndScale) {
  struct Case {
    std::string text, shown;
    int scale;
  };
  // Scale counts the digits after the point and does not go below 0: "1.5e2" has one such digit
  // less an exponent of two, yet reports 0. Zero keeps its sign, and the plain form ends between
  // "0.000001" and "1E-7".
  const Case cases[] = {
      {"12.50", "12.50", 2},
      {"0.00", "0.00", 2},
      {"-3", "-3", 0},
      {"+7.1", "7.1", 1},
      {".5", "0.5", 1},
      {"5.", "5", 0},
      {"007.50", "7.50", 2},
      {"1E+3", "1E+3", 0},
      {"1.5e2", "1.5E+2", 0},
      {"0.0000001", "1E-7", 7},
      {"0.000001", "0.000001", 6},
      {"-0.0", "-0.0", 1},
      {"123456789012345678901234567890.12", "123456789012345678901234567890.12", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Decimal d = Decimal::parse(c.text);
    EXPECT_EQ(d.to_string(), c.shown) << c.text;
    EXPECT_EQ(d.scale(), c.scale) << c.text;
    EXPECT_EQ(Decimal::parse(d.to_string()), d) << c.text; // the text form round-trips
  }
  // Equality takes in the scale, so the round trip above would also notice a lost trailing zero.
  EXPECT_NE(Decimal::parse("12.5"), Decimal::parse("12.50"));
  EXPECT_EQ(Decimal::from_integer(-120).to_string(), "-120");
}

TEST(Decimal, RefusesWhatIsNotDecimalText) {
  // Spaces and line ends are refused, not trimmed. The last text is well formed, but its exponent
  // is too large.
  for (const char* bad : {"", " ", " 42 ", "42\n", "abc", "1.2.3", "--1", "1e", "1e+", "0x10",
                          "1,5", "NaN", "Infinity", "1 2", "1e999999999999"})
    EXPECT_THROW(Decimal::parse(bad), std::invalid_argument) << bad;
}

TEST(Value, HasOneTextForm) {
  // An empty Value prints as nothing, years are padded to four digits, and JSON keeps its members
  // in insertion order, "b" before "a".
  const std::pair<Value, std::string> cases[] = {
      {Value{}, ""},
      {Value{std::string("Zoë")}, "Zoë"},
      {Value{std::int64_t{-42}}, "-42"},
      {Value{true}, "True"},
      {Value{false}, "False"},
      {Value{Decimal::parse("12.50")}, "12.50"},
      {Value{year_month_day{year(987), month(3), day(9)}}, "0987-03-09"},
      {Value{nlohmann::ordered_json{{"b", 1}, {"a", 2}}}, R"({"b":1,"a":2})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_form(value), text);
  }
  // A string literal is text, never a boolean.
  const Value literal = "yes";
  EXPECT_TRUE(std::holds_alternative<std::string>(literal));
}

TEST(IsoDate, ParsesCalendarDatesOnly) {
  EXPECT_EQ(parse_iso_date("2024-02-29"), year_month_day(year(2024), month(2), day(29)));
  EXPECT_EQ(parse_iso_date("20240229"), year_month_day(year(2024), month(2), day(29)));
  for (const char* bad : {"2023-02-29", "2024-02-30", "2024-13-01", "2024-00-10", "2024-1-01",
                          "24-01-01", "2024/01/01", "", "2024-01-01T00:00:00", "0000-01-01"})
    EXPECT_THROW(parse_iso_date(bad), std::invalid_argument) << bad;
}

TEST(DateTime, KeepsTheOffsetItWasWrittenWith) {
  const struct {
    const char* text;
    const char* written; // to_string()
    const char* utc;     // the same instant in UTC
    std::optional<int> offset_minutes;
  } cases[] = {
      {"2024-03-05T23:30:00+02:00", "2024-03-05T23:30:00+02:00", "2024-03-05T21:30:00Z", 120},
      {"2024-03-05T23:30:00Z", "2024-03-05T23:30:00Z", "2024-03-05T23:30:00Z", 0},
      {"2024-03-05T23:30:00+00:00", "2024-03-05T23:30:00+00:00", "2024-03-05T23:30:00Z", 0},
      {"2024-03-05T01:00:00-0530", "2024-03-05T01:00:00-05:30", "2024-03-05T06:30:00Z", -330},
      {"2024-03-05T01:00:00+05", "2024-03-05T01:00:00+05:00", "2024-03-04T20:00:00Z", 300},
      {"2024-03-05 14:30:00.25", "2024-03-05T14:30:00.250000", "2024-03-05T14:30:00.25Z", {}},
      {"2024-02-29T12:00:00.000001Z", "2024-02-29T12:00:00.000001Z", "2024-02-29T12:00:00.000001Z",
       0},
  };
  // A text with no offset has an empty utc_offset() but compares as UTC. For "-0530", 01:00 plus
  // 5:30 gives 06:30 UTC and an offset of -330 minutes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DateTime moment = DateTime::parse(c.text);
    EXPECT_EQ(moment.to_string(), c.written);
    EXPECT_EQ(DateTime::parse(moment.to_string()).to_string(), c.written); // round trip
    EXPECT_EQ(moment, DateTime::parse(c.utc));                             // compared as instants
    EXPECT_EQ(moment.utc_offset(),
              c.offset_minutes ? std::optional<minutes>(minutes(*c.offset_minutes)) : std::nullopt);
  }
  // The date is the one written: in UTC this moment is already 01:30 on 6 March.
  EXPECT_EQ(DateTime::parse("2024-03-05T23:30:00-02:00").date(), year{2024} / 3 / 5);
  // 23:30 at +02:00 is 21:30 UTC, so it sorts before 22:00Z despite the later clock reading.
  EXPECT_LT(DateTime::parse("2024-03-05T23:30:00+02:00"), DateTime::parse("2024-03-05T22:00:00Z"));
}

TEST(DateTime, RefusesWhatIsNotADateAndTime) {
  // Seconds are required, a fraction has one to six digits, and an offset needs a two-digit hour.
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05T", "2024-03-05T14:30", "2024-02-30T10:00:00",
        "2023-02-29T10:00:00", "2024-03-05T24:00:00", "2024-03-05T14:60:00", "2024-3-5T14:30:00",
        "2024-03-05T14:30:00+02:00Z", "2024-03-05T14:30:00ZZ", "2024-03-05T14:30:00.",
        "2024-03-05T14:30:00.1234567", "2024-03-05T14:30:00 ", " 2024-03-05T14:30:00",
        "2024-03-05T14:30:00+2:00", "0000-01-01T00:00:00"})
    EXPECT_THROW(DateTime::parse(bad), std::invalid_argument) << bad;
}
