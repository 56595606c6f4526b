// What every entry shares: typed values, lookups, payments, a build that fails whole, and the
// authenticator behind its calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_entry.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace {

// The dynamic type of a field.
const std::type_info& kind(const Field& field) {
  // Field is polymorphic, so typeid on the reference reports the type of the object behind it: a
  // Date passed as a Field gives Date, and a field with no kind of its own gives exactly Field.
  return typeid(field);
}

// An entries response of one entry whose fields are (id, type, name, value) rows.
SharedJson response_of(
    const std::vector<std::tuple<ordered_json, std::string, std::string, ordered_json>>& rows,
    const ordered_json& item_extras = ordered_json::object()) {
  // Descriptions and values go into two parallel arrays that are matched by position, not by ID.
  // Filling both in one loop keeps them the same length and lets two rows carry the same ID with
  // different values.
  ordered_json fields = ordered_json::array();
  ordered_json values = ordered_json::array();
  for (const auto& [id, type, name, value] : rows) {
    fields.push_back({{"id", id}, {"type", type}, {"name", name}});
    values.push_back(value);
  }
  ordered_json item = {
      {"metadata", {{"reference_number", "RQ-1"}, {"date_submitted", "2024-03-05T14:30:00Z"}}},
      {"entry", values}};
  // Extras land beside "metadata" and "entry" at the top level of the item. An extra with either
  // of those names would replace the whole member, because update does not merge nested objects by
  // default.
  item.update(item_extras);
  return std::make_shared<const ordered_json>(ordered_json{
      {"form", {{"id", "signup"}}}, {"fields", fields}, {"entries", ordered_json::array({item})}});
}

std::string kind_of(const Value& value) {
  // index() picks a name by position, so this list must follow the order of Value's alternatives.
  // If an alternative is added or moved there, the names here shift or the read runs past the end.
  static const char* names[] = {"absent", "text", "whole", "boolean", "decimal", "date", "json"};
  return names[value.index()];
}

} // namespace

// Each row goes through the static conversion alone, without building an entry. The kind column
// does double duty: a row that expects "decimal" fails if the conversion throws, and a row that
// expects "value" or "type" fails if it succeeds, since kind_of returns neither word.
TEST(EntryValues, ConvertByTheFieldsType) {
  struct Case {
    std::string type;
    ordered_json raw;
    std::string kind; // of the converted value, or the error: "value" or "type"
    std::string text; // its text form
  };
  // Empty text means absent for number, posint and boolean, but stays text for a text field. A
  // JSON null is a type error for the numeric types, not an absent value. Decimals keep their
  // trailing zeros, so "12.50" does not become 12.5. Boolean text other than lower-case "yes" and
  // "true" is false here and raises no error.
  const Case cases[] = {
      {"number", "12.50", "decimal", "12.50"},
      {"number", "-0.001", "decimal", "-0.001"},
      {"number", "", "absent", ""},
      {"number", 0.1, "decimal", "0.1"}, // a JSON number by its shortest text
      {"number", 7, "decimal", "7"},
      {"number", " 12", "value", ""},
      {"number", "NaN", "value", ""},
      {"number", "Infinity", "value", ""},
      {"number", "12,5", "value", ""},
      {"number", nullptr, "type", ""},
      {"posint", "42", "whole", "42"},
      {"posint", "", "absent", ""},
      {"posint", "9223372036854775807", "whole", "9223372036854775807"},
      {"posint", "9223372036854775808", "value", ""}, // beyond 64 bits: refused, never wrapped
      {"posint", "4.0", "value", ""},
      {"posint", "42 ", "value", ""},
      {"posint", 42, "whole", "42"},
      {"posint", ordered_json::parse("18446744073709551615"), "value", ""}, // not wrapped
      {"number", ordered_json::parse("18446744073709551615"), "decimal", "18446744073709551615"},
      {"posint", nullptr, "type", ""},
      {"boolean", "yes", "boolean", "True"},
      {"boolean", "true", "boolean", "True"},
      {"boolean", "Yes", "boolean", "False"},
      {"boolean", "TRUE", "boolean", "False"},
      {"boolean", "1", "boolean", "False"},
      {"boolean", "on", "boolean", "False"},
      {"boolean", "no", "boolean", "False"},
      {"boolean", "", "absent", ""},
      {"Number", "12.50", "text", "12.50"}, // types compare exactly
      {"text", "", "text", ""},
      {"date", "2024-03-05", "text", "2024-03-05"},
      {"upload", {{"filename", "a.pdf"}}, "json", R"({"filename":"a.pdf"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.raw.dump());
    try {
      const Value value = FormEntry::to_value(c.type, c.raw);
      EXPECT_EQ(kind_of(value), c.kind);
      EXPECT_EQ(text_form(value), c.text);
    } catch (const std::invalid_argument&) {
      EXPECT_EQ(c.kind, "value");
    } catch (const TypeError&) {
      EXPECT_EQ(c.kind, "type");
    }
  }
}

TEST(EntryFields, KindsAndLookupsFollowTheForm) {
  // The rows collide on purpose: "e1" appears twice, "Email" and "EMAIL" differ only in case, "
  // Email" is stored with a leading space, and the ID 7 is a number.
  const auto owned = std::make_shared<APIEntry>(
      response_of({{"e1", "email", "Email", "a@x"},
                   {"e2", "email", "EMAIL", "b@x"},
                   {"n", "text", " Email", "padded"},
                   {7, "date", "Born", "1990-07-14"},
                   {"up", "upload", "Photo", {{"attachment_id", "att-1"}}},
                   {"sig", "signature", "Sign", {{"text", "Ann"}}},
                   {"b", "boolean", "Agree", "yes"},
                   {"o", "option", "Team", "Red"},
                   {"r", "readonly", "Intro", ""},
                   {"e1", "text", "Again", "later"}}));
  APIEntry& entry = *owned;
  const FieldList fields = entry.fields();
  ASSERT_EQ(fields.size(), 10u); // both fields with ID "e1" are there
  EXPECT_EQ(entry.field_by_id(std::string("e1"))->name(), "Again"); // the later one
  // An ID matches together with its type. The number 7 finds the Date field, while the text "7"
  // throws out_of_range instead of returning a null pointer.
  EXPECT_EQ(kind(*entry.field_by_id(std::int64_t{7})), typeid(Date));
  EXPECT_THROW(entry.field_by_id(std::string("7")), std::out_of_range);
  EXPECT_EQ(kind(*entry.field_by_id(std::string("up"))), typeid(Upload));
  EXPECT_EQ(kind(*entry.field_by_id(std::string("sig"))), typeid(Signature));
  // Entries hold no check-box, option or read-only kinds: plain fields with typed values.
  for (const char* plain : {"b", "o", "r"})
    EXPECT_EQ(kind(*entry.field_by_id(std::string(plain))), typeid(Field)) << plain;
  // The raw value was the text "yes". Building the entry converted it by the field's type, so even
  // a plain Field holds a real bool.
  EXPECT_EQ(entry.field_by_id(std::string("b"))->value(), Value(true));
  for (const auto& field : fields)
    EXPECT_EQ(field->entry().get(), &entry);

  const auto ids = [](const FieldList& list) {
    std::vector<std::string> out;
    for (const auto& field : list)
      out.push_back(to_string(field->id()));
    return out;
  };
  using Ids = std::vector<std::string>;
  // The name asked for is trimmed, including the no-break space, and compared without regard to
  // case. The stored name is not trimmed, so " Email" (ID "n") is missing from the result.
  EXPECT_EQ(ids(entry.fields_by_name("  email\u00A0")), (Ids{"e1", "e2"}));
  EXPECT_EQ(ids(entry.fields_by_name("nobody")), Ids{});
  // A type asked for in capitals still matches, but it is not trimmed as a name is: "DATE" finds
  // field 7 and " date" finds nothing.
  EXPECT_EQ(ids(entry.fields_by_type("EMAIL")), (Ids{"e1", "e2"}));
  EXPECT_EQ(ids(entry.fields_by_type("DATE")), (Ids{"7"}));
  EXPECT_EQ(ids(entry.fields_by_type(" date")), Ids{});
}

// The bad amount sits between two good fields, so a build that kept what it had converted so far
// would leave "Name" behind. Each lookup triggers the build itself and passes its error on.
TEST(EntryFields, AFailedBuildKeepsNothingAndFailsAgain) {
  APIEntry entry(response_of({{"a", "text", "Name", "Ann"},
                              {"n", "number", "Amount", "twelve"},
                              {"c", "text", "City", "Oslo"}}));
  // The second pass shows that a failed build is not remembered as an empty or partial list. If it
  // were, field_by_id would return the field or throw out_of_range instead of invalid_argument.
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    EXPECT_THAT([&] { entry.fields(); }, ThrowsMessage<std::invalid_argument>(HasSubstr("twelve")));
    EXPECT_THROW(entry.field_by_id(std::string("a")), std::invalid_argument);
    EXPECT_THROW(entry.fields_by_name("Name"), std::invalid_argument);
  }
}

TEST(EntryAttributes, AmountsBecomeExactDecimals) {
  struct Case {
    std::string name;
    ordered_json extras;
    std::optional<std::string> payment_amount; // kind:text of payment.amount; nullopt: none
    std::optional<std::string> due_amount;
  };
  // "absent:" and nullopt differ. An empty payment object still gives details, only without an
  // amount, while a null amount_due gives no details at all. The number 0 and empty text pass
  // through unconverted, so they show as whole and text, not decimal.
  const Case cases[] = {
      {"decimal text",
       {{"payment", {{"amount", "12.50"}, {"currency", "EUR"}}}},
       "decimal:12.50",
       std::nullopt},
      {"0.00 stays 0.00", {{"payment", {{"amount", "0.00"}}}}, "decimal:0.00", std::nullopt},
      {"the number 0 stays 0", {{"payment", {{"amount", 0}}}}, "whole:0", std::nullopt},
      {"empty text stays", {{"payment", {{"amount", ""}}}}, "text:", std::nullopt},
      {"a number by its shortest text",
       {{"payment", {{"amount", 0.1}}}},
       "decimal:0.1",
       std::nullopt},
      {"empty payment", {{"payment", ordered_json::object()}}, "absent:", std::nullopt},
      {"null amount due", {{"amount_due", nullptr}}, std::nullopt, std::nullopt},
      {"amount due without amount",
       {{"amount_due", {{"currency", "SEK"}}}},
       std::nullopt,
       "absent:"},
      {"amount due",
       {{"amount_due", {{"amount", "30.00"}, {"currency", "SEK"}}}},
       std::nullopt,
       "decimal:30.00"},
  };
  // Putting the kind before the text separates values that would otherwise look alike, such as a
  // decimal and a plain text that both read 12.50.
  const auto described = [](const std::optional<AmountDetails>& details) {
    return details ? std::optional<std::string>(kind_of(details->amount) + ":" +
                                                text_form(details->amount))
                   : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json message = {{"api_id", "RQEVAPI"},
                            {"form_id", "f"},
                            {"rq_ref_num", "R"},
                            {"form_name", "F"},
                            {"api_date", "2024-03-05T14:30:00"},
                            {"api_version", 2},
                            {"fields", ordered_json::array()}};
    message.update(c.extras);
    WebhookEntry webhook(message);
    EXPECT_EQ(described(webhook.payment()), c.payment_amount);
    EXPECT_EQ(described(webhook.amount_due()), c.due_amount);
    // Cases that hold only an amount due have no "payment" key, and reading a missing key through
    // the const operator[] is undefined in the JSON library. The comparison therefore runs only
    // when a payment was built.
    if (webhook.payment()) {
      EXPECT_EQ(webhook.payment()->members, c.extras["payment"]); // every member as received
    }
  }
  // This message has no "api_id" and no "fields", and the constructor still accepts it.
  WebhookEntry with_currency(ordered_json{{"form_id", "f"},
                                          {"rq_ref_num", "R"},
                                          {"form_name", "F"},
                                          {"api_date", "2024-03-05T14:30:00"},
                                          {"api_version", 2},
                                          {"payment", {{"amount", "9.90"}, {"currency", "EUR"}}}});
  EXPECT_EQ(with_currency.payment()->currency(), "EUR");
  EXPECT_FALSE(with_currency.context().has_value());
  // Amounts are converted in the constructor, so a decimal comma throws before any getter is
  // called. Field values wait for the first use of the fields, as the failed build above shows.
  EXPECT_THROW(APIEntry(response_of({}, {{"payment", {{"amount", "12,50"}}}})),
               std::invalid_argument);
}

// Overrides nothing, so a call to fields() reaches the base class's own answer.
class Bare : public FormEntry {};

TEST(EntryCalls, NeedAnAuthenticatorAndOfferNoNotesOrDeletion) {
  APIEntry entry(response_of({}));
  // Building an entry needs no authenticator; asking for its headers does. The order matters in
  // this test, because the error can be seen only before set_authenticator is called.
  EXPECT_THAT([&] { entry.headers(); },
              ThrowsMessage<APIError>(testing::StrEq("API Authenticator isn't set.")));
  EXPECT_THROW(entry.authorization_header(), APIError);
  entry.set_authenticator(std::make_shared<APIAuthenticator>("RQA-1", "key"));
  const Headers headers = entry.headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "Authorization");
  EXPECT_THAT(headers[0].second, testing::StartsWith("Bearer "));

  const auto not_yet = ThrowsMessage<NotImplementedError>(testing::StrEq("Not implemented yet."));
  EXPECT_THAT([&] { entry.notes(); }, not_yet);
  EXPECT_THAT([&] { entry.add_note("hello"); }, not_yet);
  EXPECT_THAT([&] { entry.delete_entry(); }, not_yet);

  Bare bare;
  EXPECT_THAT([&] { bare.fields(); },
              ThrowsMessage<NotImplementedError>(testing::StrEq("Please use a subclass.")));
}
