#include <gtest/gtest.h>

#include "ravenquill_api/decimal.hpp"
#include "ravenquill_api/value.hpp"

using namespace ravenquill;
using namespace std::chrono;

TEST(Decimal, KeepsDigitsAndScale) {
  struct Case {
    std::string text, shown;
    int scale;
  };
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
    const Decimal d = Decimal::parse(c.text);
    EXPECT_EQ(d.to_string(), c.shown) << c.text;
    EXPECT_EQ(d.scale(), c.scale) << c.text;
    EXPECT_EQ(Decimal::parse(d.to_string()), d) << c.text; // the text form round-trips
  }
  EXPECT_NE(Decimal::parse("12.5"), Decimal::parse("12.50"));
  EXPECT_EQ(Decimal::from_integer(-120).to_string(), "-120");
}

TEST(Decimal, RefusesWhatIsNotDecimalText) {
  for (const char* bad : {"", " ", " 42 ", "42\n", "abc", "1.2.3", "--1", "1e", "1e+", "0x10",
                          "1,5", "NaN", "Infinity", "1 2", "1e999999999999"})
    EXPECT_THROW(Decimal::parse(bad), std::invalid_argument) << bad;
}

TEST(Value, HasOneTextForm) {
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
  for (const auto& [value, text] : cases)
    EXPECT_EQ(text_form(value), text);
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
