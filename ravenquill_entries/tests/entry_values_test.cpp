// An entry's values as an export writes them, and the export's columns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entry_columns.hpp"
#include "entry_values.hpp"
#include "ravenquill_api/field_kinds.hpp"

namespace {

using namespace ravenquill;
using namespace ravenquill::entries_cli;
using testing::ElementsAre;

// A decimal fits a number cell when it has at most 15 significant digits, which a double carries
// without change, and lies within a double's range. Trailing zeros of a large whole number don't
// count, so 1200000000000000000000 has two digits and fits, while 0.1234567890123456 has sixteen
// and doesn't.
TEST(ExportValues, NumberCellsHoldOnlyWhatTheyShowExactly) {
  const struct {
    const char* decimal;
    bool fits;
  } decimals[] = {
      {"1024.50", true},
      {"0", true},
      {"0.000", true},
      {"-0.001", true},
      {"123456789012345", true},   // 15 significant digits
      {"1234567890123456", false}, // 16: a double shows another number
      {"0.1234567890123456", false},
      {"1200000000000000000000", true}, // 2 significant digits
      {"1E+400", false},                // beyond a double
      {"1E-400", false},
  };
  for (const auto& c : decimals) {
    SCOPED_TRACE(c.decimal);
    EXPECT_EQ(fits_number_cell(Decimal::parse(c.decimal)), c.fits);
  }
  // 9007199254740992 is 2 to the power 53. The next whole number is the first one a double cannot
  // hold, and it would be shown as a neighbour.
  EXPECT_TRUE(fits_number_cell(std::int64_t{9'007'199'254'740'992}));
  EXPECT_FALSE(fits_number_cell(std::int64_t{9'007'199'254'740'993}));
  // The lowest 64-bit integer is a power of two that a double holds exactly, yet it is refused:
  // the rule for integers is a bound on their size. Its absolute value does not fit in 64 bits
  // either, so a check that negates it first would overflow.
  EXPECT_FALSE(fits_number_cell(std::numeric_limits<std::int64_t>::min()));
}

TEST(ExportValues, EachKindKeepsItsTypeAndItsTextAndJsonForms) {
  using namespace std::chrono;
  // Id and name are the same in each plain case, so only the type and the value can explain a
  // difference.
  const auto plain = [](const char* type, Value value) {
    return std::make_shared<Field>(std::int64_t{1}, type, "F", std::move(value));
  };
  const auto date = std::make_shared<Date>(std::int64_t{104}, "date", "Born", Value("1990-07-14"));
  const auto photo = std::make_shared<Upload>(
      std::int64_t{110}, "upload", "Photo",
      nlohmann::ordered_json{{"filename", "ann \"1\".jpg"},
                             {"presigned_url", "https://files.example/ann"}});
  const struct {
    const char* what;
    std::shared_ptr<Field> field;
    const char* text;
    const char* json;
  } cases[] = {
      {"absent", plain("number", {}), "", "null"},
      {"text", plain("text", "Zoé \"Z\""), "Zoé \"Z\"", R"("Zoé \"Z\"")"},
      {"a decimal keeps its digits", plain("number", Decimal::parse("1024.50")), "1024.50",
       "1024.50"},
      {"a whole number", plain("posint", 42), "42", "42"},
      {"a boolean", plain("boolean", true), "True", "true"},
      {"a date", date, "1990-07-14", R"("1990-07-14")"},
      {"a date field's other text",
       std::make_shared<Date>(std::int64_t{104}, "date", "Born", Value("soon")), "soon",
       R"("soon")"},
      {"an upload", photo, "ann \"1\".jpg", R"("ann \"1\".jpg")"},
      {"an empty upload", std::make_shared<Upload>(std::int64_t{110}, "upload", "Photo"), "",
       "null"},
      {"a signature",
       std::make_shared<Signature>(std::int64_t{111}, "signature", "Signature",
                                   nlohmann::ordered_json{{"text", "Ann O'Neil"}}),
       "Ann O'Neil", R"("Ann O'Neil")"},
      {"JSON", plain("text", nlohmann::ordered_json{{"a", 1}}), R"({"a":1})", R"("{\"a\":1}")"},
      {"control characters", plain("text", "a\tb\x07\\"), "a\tb\x07\\", R"("a\tb\u0007\\")"},
      {"bytes that are not UTF-8", plain("text", "caf\xE9"), "caf\xE9", "\"caf\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both forms are made from this one exported value, so a case also shows that the text and
    // JSON forms agree on what the field holds.
    const auto value = export_value(*c.field);
    EXPECT_EQ(text_form(value), c.text);
    // append_json adds to the end of its string, so each case needs a fresh one.
    std::string json;
    append_json(json, value);
    EXPECT_EQ(json, c.json);
  }
  // std::get throws when the variant holds another type, so these two checks prove the type as
  // well as the content. The forms above cannot: a parsed date and the text "soon" both come out
  // as quoted strings, and the link appears in neither form.
  EXPECT_EQ(std::get<LinkedFile>(export_value(*photo)).url, "https://files.example/ann");
  EXPECT_EQ(std::get<std::chrono::year_month_day>(export_value(*date)), 1990y / July / 14);
}

FieldList
fields_of(std::initializer_list<std::tuple<std::int64_t, const char*, const char*>> list) {
  FieldList fields;
  for (const auto& [id, type, name] : list)
    fields.push_back(std::make_shared<Field>(id, type, name));
  return fields;
}

TEST(ExportColumns, FieldsInFormOrderWithoutContentAndWithRepeatedNamesTold) {
  EntryColumns columns;
  columns.add_form("signup", fields_of({{100, "readonly", "Welcome!"},
                                        {101, "text", "First name"},
                                        {103, "email", "Email"},
                                        {108, "email", "Email"},
                                        {109, "number", "Member number"}}));
  // The read-only field gets no column, and the second Email is told apart by its field id.
  // names() starts with the export's own two columns, which field_column_names() leaves out.
  EXPECT_THAT(columns.names(), ElementsAre("Reference number", "Submitted", "First name", "Email",
                                           "Email (108)", "Member number"));
  // A second form shares the columns whose names it shares.
  columns.add_form("Other", fields_of({{7, "email", "Email"}, {8, "text", "City"}}));
  // Field 7 of the second form shares the Email column although its id differs from 103. Only City
  // is new, and it goes to the end.
  EXPECT_THAT(columns.field_column_names(),
              ElementsAre("First name", "Email", "Email (108)", "Member number", "City"));
  // The form was added as "Other", so form ids are matched whatever their letter case.
  EXPECT_TRUE(columns.has_form("OTHER"));
  EXPECT_FALSE(columns.has_form("third"));

  // A name taken already, by a field or by a column of the export's own, is never shared
  // within a form: each field keeps a column of its own.
  EntryColumns clashing;
  // Field 8 finds "Dup" taken and becomes "Dup (8)". Field 9 really has that name, finds it taken
  // in turn and becomes "Dup (8) (9)". A suffix must therefore be checked against the names
  // already given, in both directions.
  clashing.add_form("clash", fields_of({{7, "text", "Dup"},
                                        {8, "text", "Dup"},
                                        {9, "text", "Dup (8)"},
                                        {10, "date", "Submitted"}}));
  EXPECT_THAT(clashing.field_column_names(),
              ElementsAre("Dup", "Dup (8)", "Dup (8) (9)", "Submitted (10)"));
}

} // namespace
