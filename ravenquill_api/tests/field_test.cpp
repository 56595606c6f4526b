/*
 * Checks how a field's type name selects its class, and how each class turns its raw value into a
 * typed value and into the text for the API. make_field gives a registered type its own kind and
 * other types, such as "number", a plain Field. Conversion happens on reading: a Date accepts bad
 * text when it is set and throws when its value is asked for. Readonly, Upload and Signature
 * report an absent value and offer their content through other accessors. Upload addresses are
 * built from the configured base address, so the settings must be in place before they are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "support.hpp"

using namespace ravenquill;
using namespace std::chrono;

TEST(FieldKinds, RegistryHoldsExactlyTheSixKinds) {
  // The names are compared as an ordered list, so the registry must iterate alphabetically, and
  // adding or removing a kind means changing this list too.
  std::vector<std::string> names;
  for (const auto& [name, factory] : field_kinds())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"boolean", "date", "option", "readonly", "signature",
                                             "upload"}));
  struct Case {
    std::string type;
    bool (*is_kind)(const Field&);
  };
  const Case cases[] = {
      {"readonly", [](const Field& f) { return dynamic_cast<const Readonly*>(&f) != nullptr; }},
      {"boolean", [](const Field& f) { return dynamic_cast<const Boolean*>(&f) != nullptr; }},
      {"option", [](const Field& f) { return dynamic_cast<const Option*>(&f) != nullptr; }},
      {"date", [](const Field& f) { return dynamic_cast<const Date*>(&f) != nullptr; }},
      {"signature", [](const Field& f) { return dynamic_cast<const Signature*>(&f) != nullptr; }},
      {"upload",
       [](const Field& f) {
         // The cast to Upload alone would also accept a class derived from it, so the second cast
         // makes sure that "upload" does not produce a Signature.
         return dynamic_cast<const Upload*>(&f) != nullptr &&
                dynamic_cast<const Signature*>(&f) == nullptr;
       }},
      {"number", [](const Field& f) { return typeid(f) == typeid(Field); }},
      {"Boolean", [](const Field& f) { return typeid(f) == typeid(Field); }}, // exact match only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_TRUE(c.is_kind(*make_field(std::string("1"), c.type, "Name"))) << c.type;
  }
}

// Text counts as true only if it is "yes" or "true" in any letter case, without trimming. This is
// looser than the conversion of entry values, where "TRUE" is false. An absent value and the whole
// number 1 both give "false", so the result is never empty here.
TEST(FieldKinds, BooleanApiValue) {
  const std::pair<Value, std::string> cases[] = {
      {Value{true}, "true"},
      {Value{false}, "false"},
      {Value{std::string("yes")}, "true"},
      {Value{std::string("YeS")}, "true"},
      {Value{std::string("TRUE")}, "true"},
      {Value{std::string(" yes")}, "false"},
      {Value{std::string("y")}, "false"},
      {Value{std::string("1")}, "false"},
      {Value{std::string("on")}, "false"},
      {Value{std::string("")}, "false"},
      {Value{}, "false"},
      {Value{std::int64_t{1}}, "false"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(text_form(value));
    Boolean field(std::string("b"), "boolean", "Agree", value);
    EXPECT_EQ(field.api_value(), expected) << text_form(value);
  }
}

TEST(FieldKinds, PlainAndReadonlyValues) {
  Field plain(std::int64_t{3}, "number", "Amount", Decimal::parse("12.50"));
  EXPECT_EQ(plain.api_value(), "12.50");
  // A plain field does not hold its value to its type: a "number" field takes a bool. Its text is
  // then "True" with a capital, unlike the lower-case "true" of a Boolean field.
  plain.set_value(true);
  EXPECT_EQ(plain.api_value(), "True");
  EXPECT_EQ(std::get<bool>(plain.value()), true);

  Readonly heading(std::string("h"), "readonly", "Heading", std::string("text"));
  EXPECT_TRUE(is_absent(heading.value()));
  // Setting a read-only field does not throw. It returns a result that tests false and carries a
  // message, and the raw value stays "text".
  const auto ignored = heading.value(Value{std::string("ignored")});
  EXPECT_FALSE(ignored);
  EXPECT_FALSE(ignored.message.empty());
  EXPECT_EQ(std::get<std::string>(heading.raw_value()), "text");
}

TEST(FieldKinds, DateReadsTextAsADateAndForgetsItOnChange) {
  // Empty text is not parsed as a date; it comes back as empty text.
  Date field(std::string("d"), "date", "Born", std::string(""));
  EXPECT_EQ(std::get<std::string>(field.value()), "");
  field.set_value(std::string("2020-01-31"));
  const Date& read_only = field;
  EXPECT_EQ(std::get<year_month_day>(read_only.value()),
            year_month_day(year(2020), month(1), day(31)));
  // The earlier date has already been read, so this set must discard it, or the next read would
  // still give 2020-01-31.
  field.set_value(std::string("2021-12-01"));
  EXPECT_EQ(std::get<year_month_day>(field.value()), year_month_day(year(2021), month(12), day(1)));
  EXPECT_EQ(field.api_value(), "2021-12-01");
  // Setting an impossible date succeeds, and the error comes from the read. The field stays
  // usable: setting an absent value afterwards clears the problem.
  field.set_value(std::string("2021-02-30"));
  EXPECT_THROW(field.value(), std::invalid_argument);
  field.set_value(Value{});
  EXPECT_TRUE(is_absent(field.value()));
}

TEST(FieldKinds, UploadDerivesItsAddresses) {
  rqtest::ScopedSettings scoped("https://forms.example.com");
  Upload upload(std::string("u"), "upload", "CV",
                nlohmann::ordered_json{{"filename", "cv.pdf"}, {"attachment_id", "ab12"}});
  EXPECT_EQ(upload.filename(), "cv.pdf");
  EXPECT_TRUE(is_absent(upload.value()));
  const Upload& read_only = upload; // what is derived is read through a const reference too
  EXPECT_EQ(read_only.url(), "https://forms.example.com/attachments/ab12");
  EXPECT_EQ(read_only.upload_id(), "ab12");
  EXPECT_FALSE(upload.value(Value("x"))); // an attachment is changed with replace()
  // An address derived from the attachment ID counts as set, so giving another one throws and
  // leaves the derived one in place.
  EXPECT_THAT([&] { upload.url(std::string("https://elsewhere/x")); },
              testing::ThrowsMessage<APIError>(testing::StrEq("URL was already set.")));
  EXPECT_EQ(upload.url(), "https://forms.example.com/attachments/ab12");
  EXPECT_EQ(upload.api_url(), "https://forms.example.com/api/v1/attachments/ab12");

  // A raw value that is not an object yields no filename and no address, and does not throw.
  Upload bare(std::string("u2"), "upload", "CV", std::string("not an object"));
  EXPECT_FALSE(bare.filename().has_value());
  EXPECT_FALSE(bare.api_url().has_value());
  bare.url(std::nullopt); // absent leaves it open
  // Derivation also runs backwards: the last path segment, "zz9", becomes the upload ID, and the
  // API address follows from it.
  bare.url(std::string("https://forms.example.com/attachments/zz9"));
  EXPECT_EQ(bare.upload_id(), "zz9");
  EXPECT_EQ(bare.api_url(), "https://forms.example.com/api/v1/attachments/zz9");
  bare.presigned_url(std::string(""));
  EXPECT_THROW(bare.presigned_url(std::string("again")), APIError); // empty text counts as set
}

TEST(FieldKinds, SignatureHoldsItsText) {
  // The signature's text is its API value, while the attachment ID works as it does for an upload.
  // Plain text in place of the object, as in the second field, is not kept even as the raw value.
  Signature signed_field(std::string("s"), "signature", "Sign",
                         nlohmann::ordered_json{{"text", "J. Doe"}, {"attachment_id", "x1"}});
  EXPECT_EQ(signed_field.api_value(), "J. Doe");
  EXPECT_TRUE(is_absent(signed_field.value()));
  EXPECT_EQ(signed_field.upload_id(), "x1");
  Signature plain(std::string("s"), "signature", "Sign", std::string("J. Doe"));
  EXPECT_TRUE(is_absent(plain.raw_value()));
}
