// Entries read from webhook messages, including messages written by Python's json module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "support.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace {

// A complete message with no fields in it. It is returned by value, so each test can change or
// remove members without affecting another. The version is text here and is still read as the
// number 2.
ordered_json message() {
  return {{"api_id", "RQEVAPI"},
          {"form_id", "signup"},
          {"rq_ref_num", "RQ-77"},
          {"form_name", "Sign up"},
          {"api_date", "2024-03-05T14:30:00"},
          {"api_version", "2"},
          {"fields", ordered_json::array()}};
}

// The id is JSON rather than a string because a message may carry a number: field(2, ...) is later
// looked up as an int64.
ordered_json field(ordered_json id, std::string type, std::string name, ordered_json value) {
  return {{"field_id", std::move(id)},
          {"field_name", std::move(name)},
          {"field_datatype", std::move(type)},
          {"field_value", std::move(value)}};
}

} // namespace

TEST(WebhookEntry, ReadsTheRecordInOrderAndNamesWhatIsMissing) {
  WebhookEntry entry(message());
  EXPECT_EQ(entry.form_id(), "signup");
  EXPECT_EQ(entry.reference_number(), "RQ-77");
  EXPECT_EQ(entry.form_name(), "Sign up");
  EXPECT_EQ(entry.api_version(), 2);
  // The message's date has no zone. DateTime::parse alone would leave its offset empty, but the
  // entry takes it as UTC and so prints a "Z".
  EXPECT_EQ(entry.date_submitted()->to_string(), "2024-03-05T14:30:00Z"); // UTC, said so
  EXPECT_EQ(entry.date_submitted()->utc_offset(), std::chrono::minutes(0));
  EXPECT_FALSE(entry.authenticator());

  // Rows that remove two members fix which one is reported: "rq_ref_num" ahead of "api_version",
  // and "form_name" ahead of "api_date".
  const struct {
    std::vector<const char*> removed;
    const char* named;
  } missing[] = {
      {{"form_id"}, "'form_id'"},
      {{"api_version", "rq_ref_num"}, "'rq_ref_num'"},
      {{"form_name", "api_date"}, "'form_name'"},
      {{"api_date"}, "'api_date'"},
      {{"api_version"}, "'api_version'"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.named);
    auto defective = message();
    for (const char* name : c.removed)
      defective.erase(name);
    // The constructor itself must throw, so an entry that lacks one of these members is never
    // made.
    EXPECT_THAT([&] { WebhookEntry{defective}; },
                ThrowsMessage<std::out_of_range>(HasSubstr(c.named)))
        << c.named;
  }
}

// A required member sent as null is as missing as an absent one (a lookup error naming it, not a
// JSON type error); an optional one reads as absent.
TEST(WebhookEntry, NullMembersReadAsAbsent) {
  for (const char* name : {"form_id", "rq_ref_num", "form_name"}) {
    SCOPED_TRACE(name);
    auto m = message();
    m[name] = nullptr;
    EXPECT_THAT([&] { WebhookEntry{m}; },
                ThrowsMessage<std::out_of_range>(HasSubstr(std::string("'") + name + "'")));
  }
  // Members of a field are read only when the fields are built, so the checked expression has to
  // call fields() as well as make the entry.
  for (const char* name : {"field_name", "field_datatype"}) {
    SCOPED_TRACE(name);
    auto m = message();
    // The array is spelled out because nlohmann's braces around a single JSON value can be taken
    // as a copy of that value instead of a list holding it.
    m["fields"] = ordered_json::array({field("a", "text", "A", "x")});
    m["fields"][0][name] = nullptr;
    EXPECT_THAT([&] { WebhookEntry(m).fields(); },
                ThrowsMessage<std::out_of_range>(HasSubstr(std::string("'") + name + "'")));
  }
  auto m = message();
  auto photo = field("p", "attachment", "Photo", "a.png");
  photo["attachment_filename"] = nullptr;
  photo["attachment_url"] = nullptr;
  m["fields"] = ordered_json::array({photo});
  m["context"] = nullptr;
  m["payment"] = nullptr;
  m["amount_due"] = nullptr;
  WebhookEntry entry(m);
  EXPECT_FALSE(entry.context());
  EXPECT_FALSE(entry.payment());
  EXPECT_FALSE(entry.amount_due());
  // A cast to a reference throws std::bad_cast on the wrong type, so this line also checks that an
  // "attachment" field becomes an Upload.
  const auto& upload = dynamic_cast<const Upload&>(*entry.field_by_id(std::string("p")));
  EXPECT_FALSE(upload.filename());
  EXPECT_FALSE(upload.url());
}

TEST(WebhookEntry, ReadsDatesAndVersionsStrictly) {
  // A date must have a time but no zone, since UTC is assumed. For the version, the JSON number
  // 2.0 counts as whole while the text "2.0" does not, and 1e300 is refused because no integer
  // type holds it.
  const struct {
    ordered_json date, version;
    bool reads;
  } cases[] = {
      {"2024-03-05T14:30:00", 2, true},        {"2024-03-05 14:30:00.250", "2", true},
      {"2024-03-05T14:30:00+02:00", 2, false},                           // already carries a zone
      {"2024-03-05T14:30:00Z", 2, false},      {"2024-03-05", 2, false}, // a date alone
      {"2024-02-30T10:00:00", 2, false},       {"2024-03-05T14:30:00", "2.0", false},
      {"2024-03-05T14:30:00", 2.0, true}, // the JSON number 2.0 is the whole number 2
      {"2024-03-05T14:30:00", 1e300, false},   {"2024-03-05T14:30:00", 2.5, false},
      {"2024-03-05T14:30:00", "two", false},
  };
  for (const auto& c : cases) {
    auto m = message();
    m["api_date"] = c.date;
    m["api_version"] = c.version;
    SCOPED_TRACE(m.dump());
    // A member that is present but unreadable gives std::invalid_argument, where a missing one
    // gives std::out_of_range.
    if (c.reads)
      EXPECT_EQ(WebhookEntry(m).api_version(), 2);
    else
      EXPECT_THROW(WebhookEntry{m}, std::invalid_argument);
  }
}

TEST(WebhookEntry, TellsValidationHooksApart) {
  // The match is exact and minds case.
  const std::pair<ordered_json, bool> cases[] = {
      {"validate", true}, {"Validate", false}, {nullptr, false}, {"submit", false}};
  for (const auto& [action, validation] : cases) {
    SCOPED_TRACE(action.dump());
    auto m = message();
    // For the null row the member is left out altogether, so that row covers a message with no
    // action.
    if (!action.is_null())
      m["action"] = action;
    EXPECT_EQ(WebhookEntry(m).is_validation_hook(), validation) << action.dump();
  }
}

TEST(WebhookEntry, BuildsTypedFieldsWithAttachments) {
  auto m = message();
  auto photo = field("f3", "attachment", "Photo", "ann.jpg");
  photo["attachment_filename"] = "ann.jpg";
  photo["attachment_url"] = "https://ravenquill.com/attachments/att-9";
  photo["attachment_presigned_url"] = "https://files.example/att-9?sig=1";
  // Nested braces make a JSON object with the one member "text". The signature must take its value
  // from that member, as checked below.
  auto sign = field("f4", "signature", "Sign", {{"text", "Ann O'Neil"}});
  sign["attachment_url"] = "https://ravenquill.com/attachments/sig-2";
  m["fields"] = {field("f1", "boolean", "Agree", "yes"), field(2, "number", "Amount", "12.50"),
                 photo, sign, field("f5", "attachment", "CV", "")};
  WebhookEntry entry(m);

  const Field& f1 = *entry.field_by_id(std::string("f1"));
  // typeid on a reference gives the type of the object itself, so this shows that a boolean field
  // is a plain Field and not a derived class.
  EXPECT_EQ(typeid(f1), typeid(Field));
  EXPECT_EQ(entry.field_by_id(std::string("f1"))->value(), Value(true));
  // The numeric id is found by an integer key, and the amount keeps its trailing zero because it
  // is held as a decimal.
  EXPECT_EQ(text_form(entry.field_by_id(std::int64_t{2})->value()), "12.50");

  // The message says "attachment", but the field's type becomes "upload", and only the new name
  // finds it. The two found are f3 and f5; the signature is not counted, although it has an
  // attachment URL too.
  ASSERT_EQ(entry.fields_by_type("upload").size(), 2u);
  EXPECT_TRUE(entry.fields_by_type("attachment").empty());
  auto& upload = dynamic_cast<Upload&>(*entry.field_by_id(std::string("f3")));
  EXPECT_EQ(upload.type(), "upload");
  EXPECT_EQ(upload.filename(), "ann.jpg");
  EXPECT_EQ(upload.url(), "https://ravenquill.com/attachments/att-9");
  EXPECT_EQ(upload.presigned_url(), "https://files.example/att-9?sig=1");
  // No member carries this id on its own; it equals the last part of the attachment URL's path.
  EXPECT_EQ(upload.upload_id(), "att-9");

  auto& signature = dynamic_cast<Signature&>(*entry.field_by_id(std::string("f4")));
  EXPECT_EQ(signature.api_value(), "Ann O'Neil");
  EXPECT_FALSE(signature.filename());
  EXPECT_EQ(signature.url(), "https://ravenquill.com/attachments/sig-2");
  EXPECT_FALSE(signature.presigned_url());

  // An empty value means that no file was sent: the field is still an Upload, but it has no URL.
  auto& empty = dynamic_cast<Upload&>(*entry.field_by_id(std::string("f5")));
  EXPECT_FALSE(empty.url());
}

TEST(WebhookEntry, FieldFaultsShowAtTheFirstRead) {
  // The constructor does not need the field list. A message without one gives an entry whose other
  // members can be read, and the error comes from fields().
  auto without_fields = message();
  without_fields.erase("fields");
  WebhookEntry entry(without_fields); // made without error
  EXPECT_THAT([&] { entry.fields(); }, ThrowsMessage<std::out_of_range>(HasSubstr("'fields'")));

  auto no_value = message();
  no_value["fields"] = ordered_json::array({field("a", "text", "A", "x")});
  // A missing value is an error, unlike the empty text of f5 in the test above, which is a value.
  no_value["fields"][0].erase("field_value");
  EXPECT_THAT([&] { WebhookEntry(no_value).fields(); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'field_value'")));

  // A presigned URL inside the value and beside it: the set-once URL refuses the second.
  auto twice = message();
  auto photo = field("p", "attachment", "Photo", {{"presigned_url", "https://a"}});
  twice["fields"] = ordered_json::array({photo});
  EXPECT_THAT([&] { WebhookEntry(twice).fields(); },
              ThrowsMessage<APIError>(testing::StrEq("URL was already set.")));
}

// Messages as a Python receiver's json module writes them (ASCII escapes, its own number
// forms), read back as the typed values Python's Decimal, int and bool make of them.
TEST(WebhookEntry, ReadsMessagesPythonWrites) {
  // The json module comes with Python itself, so this in effect asks whether the interpreter can
  // be run.
  if (!rqtest::python_has_module("json"))
    GTEST_SKIP() << "no Python to write the messages";
  rqtest::TempDir dir;
  // The message is dumped to text and placed as a string inside a second JSON document, which
  // keeps Python's own escapes and number forms intact. Beside it, typed() records how Python
  // reads each value: "-0.000" stays the decimal "-0.000", and "TRUE" is False because only "yes"
  // and "true" in lower case count as true.
  const auto script = dir.write("hook.py", R"(
import json, sys
from decimal import Decimal
fields = [("1", "number", "12.50"), ("2", "number", "-0.000"), ("3", "posint", "42"),
          ("4", "boolean", "yes"), ("5", "boolean", "TRUE"), ("6", "text", "Zoë \u00e9\u2603"),
          ("7", "number", ""), ("8", "email", "")]
def typed(kind, value):
    if value == "" and kind in ("number", "posint", "boolean"):
        return ["absent", ""]
    if kind == "number":
        return ["decimal", str(Decimal(value))]
    if kind == "posint":
        return ["whole", str(int(value))]
    if kind == "boolean":
        return ["boolean", str(value in ("yes", "true"))]
    return ["text", value]
message = {"api_id": "RQEVAPI", "form_id": "f", "rq_ref_num": "R", "form_name": "Café",
           "api_date": "2024-03-05T14:30:00.5", "api_version": 2,
           "payment": {"amount": 19.99, "currency": "EUR"},
           "fields": [{"field_id": i, "field_name": "F" + i, "field_datatype": k,
                       "field_value": v} for i, k, v in fields]}
json.dump({"message": json.dumps(message),
           "expected": [typed(k, v) for _, k, v in fields],
           "amount": str(Decimal(str(message["payment"]["amount"])))}, sys.stdout)
)");
  const auto result = rqtest::run_command(std::string(rqtest::kPython) + " " + script.string());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const auto out = ordered_json::parse(result.output);
  // The message is a string inside the output, so it needs a second parse. create() returns a
  // general entry, and the cast below throws if it did not make a WebhookEntry.
  auto entry = FormEntry::create(ordered_json::parse(out["message"].get<std::string>()));
  auto& webhook = dynamic_cast<WebhookEntry&>(*entry);
  EXPECT_EQ(webhook.form_name(), "Café");
  EXPECT_EQ(webhook.date_submitted()->to_string(), "2024-03-05T14:30:00.500000Z");
  // The amount is a JSON floating-point number, and its text must still be "19.99", as Python
  // prints it, with no binary rounding showing.
  EXPECT_EQ(text_form(webhook.payment()->amount), out["amount"].get<std::string>());
  const auto& fields = webhook.fields();
  // Stops on a difference in length, because the loop uses the same index in both lists.
  ASSERT_EQ(fields.size(), out["expected"].size());
  // Indexed by value.index(), so the names must stand in the order of Value's alternatives. If an
  // alternative is added or moved, this list has to change with it.
  static const char* kinds[] = {"absent", "text", "whole", "boolean", "decimal", "date", "json"};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Value value = fields[i]->value();
    SCOPED_TRACE(fields[i]->name());
    // The kind is compared as well as the text because an empty number and an empty email both
    // print as nothing: the first must be absent, the second must be text.
    EXPECT_EQ(kinds[value.index()], out["expected"][i][0].get<std::string>());
    EXPECT_EQ(text_form(value), out["expected"][i][1].get<std::string>());
  }
}
