// Entries read from the service's entries responses, and fetched over HTTP from the sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internals.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "support.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// Parses a fresh tree on each call, so a test can damage its copy without touching another's.
// Against three field descriptions the entries hold three, four and one values, which gives an
// exact match, a surplus and a shortage.
ordered_json response() {
  return ordered_json::parse(R"({
    "form": {"id": "signup"},
    "fields": [{"id": "a", "type": "text", "name": "Name"},
               {"id": "b", "type": "boolean", "name": "Agree"},
               {"id": "c", "type": "number", "name": "Amount"}],
    "entries": [
      {"metadata": {"reference_number": "RQ-1", "date_submitted": "2024-03-05T23:30:00+02:00",
                    "ip_address": "203.0.113.7"},
       "entry": ["Ann", "yes", "12.50"]},
      {"metadata": {"reference_number": "RQ-2", "date_submitted": "2024-03-06T08:00:00Z"},
       "entry": ["Bo", "no", "", "an extra value"]},
      {"metadata": {"reference_number": "RQ-3", "date_submitted": "2024-03-07T08:00:00Z"},
       "entry": ["Cy"]}]})");
}

// Takes the tree by value and moves it in; the entries then share it as const, so a test has to
// make its changes before this call.
SharedJson shared(ordered_json json) {
  return std::make_shared<const ordered_json>(std::move(json));
}

// Makes a new object on each call. A test that compares authenticators by pointer must keep one in
// a variable.
std::shared_ptr<APIAuthenticator> auth() {
  return std::make_shared<APIAuthenticator>("RQA-77", "api-key");
}

} // namespace

// Builds three entries over one message by index, and checks that values are paired with field
// descriptions by position.
TEST(APIEntry, ReadsItsItemAndSharesTheResponse) {
  const auto message = shared(response());
  APIEntry first(message);
  EXPECT_EQ(first.form_id(), "signup");
  EXPECT_EQ(first.reference_number(), "RQ-1");
  EXPECT_EQ(first.ip_address(), "203.0.113.7");
  // The offset is kept as written: the instant is 21:30 UTC, yet the text still reads 23:30 at
  // +02:00.
  EXPECT_EQ(first.date_submitted()->to_string(), "2024-03-05T23:30:00+02:00");
  EXPECT_EQ(first.date_submitted()->date(), std::chrono::year{2024} / 3 / 5);
  EXPECT_FALSE(first.form_name());
  EXPECT_FALSE(first.api_version());
  EXPECT_EQ(first.fields_by_type("boolean").at(0)->value(), Value(true));
  const auto& boolean = *first.fields_by_type("boolean").at(0);
  // typeid compares the exact type, where a dynamic_cast to Field would also succeed for a class
  // derived from it.
  EXPECT_EQ(typeid(boolean), typeid(Field));

  APIEntry second(message, nullptr, 1);
  EXPECT_EQ(second.message(), message); // the same response, not a copy
  EXPECT_FALSE(second.ip_address());
  ASSERT_EQ(second.fields().size(), 3u); // the extra value is left out
  // An empty text in a number field reads as no value at all, neither "" nor zero.
  EXPECT_EQ(second.fields()[2]->value(), Value());
  APIEntry third(message, nullptr, 2);
  EXPECT_EQ(third.fields().size(), 1u); // the fields it has no value for are missing
  // The response has items 0 to 2, so index 3 must fail in the constructor, before any field is
  // asked for.
  EXPECT_THROW(APIEntry(message, nullptr, 3), std::out_of_range);

  // The structure is put together from the response's form and fields; the entries are not part of
  // it.
  EXPECT_EQ(*first.form_structure(),
            (ordered_json{{"form", (*message)["form"]}, {"fields", (*message)["fields"]}}));
}

TEST(APIEntry, NamesTheMissingMemberOfADefectiveResponse) {
  // damage removes or spoils one member of a good response, and named is the quoted member that
  // the error's message has to contain.
  const struct {
    std::string name;
    std::function<void(ordered_json&)> damage;
    std::string named;
  } cases[] = {
      {"no form", [](ordered_json& r) { r.erase("form"); }, "'form'"},
      {"no form ID", [](ordered_json& r) { r["form"].erase("id"); }, "'id'"},
      {"a null form ID", [](ordered_json& r) { r["form"]["id"] = nullptr; }, "'id'"},
      {"no fields", [](ordered_json& r) { r.erase("fields"); }, "'fields'"},
      {"no entries", [](ordered_json& r) { r.erase("entries"); }, "'entries'"},
      {"no metadata", [](ordered_json& r) { r["entries"][0].erase("metadata"); }, "'metadata'"},
      {"no reference number",
       [](ordered_json& r) { r["entries"][0]["metadata"].erase("reference_number"); },
       "'reference_number'"},
      {"no date", [](ordered_json& r) { r["entries"][0]["metadata"].erase("date_submitted"); },
       "'date_submitted'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from an undamaged response, so that the cases do not add up and each message
    // can only come from its own damage.
    auto damaged = response();
    c.damage(damaged);
    EXPECT_THAT([&] { APIEntry{shared(damaged)}; },
                ThrowsMessage<std::out_of_range>(HasSubstr(c.named)))
        << c.name;
    // The same from the reply's bytes, read in place.
    EXPECT_THAT([&] { EntriesPage(Reply(200, damaged.dump())).entry(0); },
                ThrowsMessage<std::out_of_range>(HasSubstr(c.named)))
        << c.name << ", from bytes";
  }
  // Here the member is present but unreadable, which is a different exception from the
  // std::out_of_range of a missing one, again for both ways of reading.
  auto bad_date = response();
  bad_date["entries"][0]["metadata"]["date_submitted"] = "5 March 2024";
  EXPECT_THROW(APIEntry{shared(bad_date)}, std::invalid_argument);
  EXPECT_THROW(EntriesPage(Reply(200, bad_date.dump())).entry(0), std::invalid_argument);
  // These two fail while the page is being made, with no entry asked for: an array is valid JSON
  // of the wrong type, and the cut-off object is not JSON at all.
  EXPECT_THROW(EntriesPage(Reply(200, "[1, 2]")), TypeError);
  EXPECT_THROW(EntriesPage(Reply(200, R"({"entries": )")), nlohmann::json::parse_error);

  auto bad_description = response();
  bad_description["fields"][1].erase("type");
  // This construction must succeed although the second description has no type; an exception here
  // would fail the test. The error is due at the call to fields.
  APIEntry entry(shared(bad_description)); // descriptions are read with the fields
  EXPECT_THAT([&] { entry.fields(); }, ThrowsMessage<std::out_of_range>(HasSubstr("'type'")));
}

// Pages are read straight from a reply's bytes; what the entries hold must not depend on it.
TEST(APIEntry, EntriesReadFromBytesMatchEntriesReadFromJson) {
  // The values sit on edges that two readers could treat differently: 0.1, the largest signed
  // 64-bit number, keys written twice, null beside empty text, numeric IDs and nested JSON. The
  // third entry puts 18446744073709551615, which is 2^64 - 1, in the "posint" column, where it
  // must be refused.
  const std::string page = R"({
    "form": {"id": "signup"},
    "fields": [{"id": "a", "type": "text", "name": "Name"},
               {"id": 7, "type": "number", "name": "Amount"},
               {"id": "c", "type": "posint", "name": "Count"},
               {"id": "d", "type": "boolean", "name": "Agree"},
               {"id": "e", "type": "upload", "name": "Scan"},
               {"id": "f", "type": "signature", "name": "Sign"},
               {"id": "g", "type": "date", "name": "Day"},
               {"id": "h", "type": "other", "name": "Odd"}],
    "entries": [
      {"metadata": {"reference_number": "RQ-1", "reference_number": "RQ-9",
                    "date_submitted": "2024-03-05T23:30:00+02:00", "ip_address": null},
       "entry": ["Zoé", 0.1, 9223372036854775807, true,
                 {"filename": "a.pdf", "attachment_id": "x1", "attachment_id": "x2"},
                 {"text": "J. Doe"}, "2024-03-05", [1, {"k": null}]],
       "payment": {"amount": 0.1, "currency": "EUR"}, "context": {"label": "l"}},
      {"metadata": {"reference_number": 12, "date_submitted": "2024-03-06T08:00:00Z"},
       "entry": ["", "", "", "", null, null, "", -5],
       "amount_due": {"amount": "0.00"}, "context": 18446744073709551615},
      {"metadata": {"reference_number": "RQ-3", "date_submitted": "2024-03-07T08:00:00Z"},
       "entry": ["", "", 18446744073709551615]}]})";
  const auto json = shared(ordered_json::parse(page));
  // A way of reading the page, with the name that the loop below uses to choose its comparisons; a
  // renamed reader has to be renamed there too.
  struct Reader {
    std::string name;
    std::function<std::vector<std::shared_ptr<APIEntry>>()> read;
  };
  const Reader readers[] = {
      {"JSON", [&] { return APIEntry::entries_of(json); }},
      {"bytes", [&] { return APIEntry::entries_of(Reply(200, page)); }},
      // Text the fast reader leaves to the JSON reader: a whole number written "-0".
      {"bytes with -0", [&] {
         // Going through a parsed tree also drops the repeated keys, so these bytes differ from
         // page in more than the context.
         auto with_zero = ordered_json::parse(page);
         with_zero["entries"][1]["context"] = ordered_json::parse("-0");
         EXPECT_EQ(with_zero.dump().find("-0") != std::string::npos, true);
         return APIEntry::entries_of(Reply(200, with_zero.dump()));
       }}};
  // Flattens an entry into one JSON value, so that a single comparison covers its metadata and all
  // its fields.
  const auto describe = [](APIEntry& entry) {
    ordered_json seen = {{"form", *entry.form_id()},
                         {"reference", *entry.reference_number()},
                         {"date", entry.date_submitted()->to_string()},
                         {"ip", entry.ip_address().value_or("-")},
                         {"context", entry.context().value_or(nullptr)},
                         {"payment", entry.payment() ? entry.payment()->members : nullptr}};
    for (const auto& field : entry.fields()) {
      Value value;
      // A value that cannot be read is recorded as its error text, so the readers have to agree on
      // failures as well.
      try {
        value = field->value();
      } catch (const std::exception& error) {
        value = std::string("error: ") + error.what();
      }
      // The index of the raw value's alternative is kept beside its text, since a string "5" and a
      // number 5 have the same text but are different values.
      seen["fields"].push_back({to_string(field->id()), field->type(), field->name(),
                                text_form(field->raw_value()), text_form(value),
                                field->raw_value().index()});
    }
    return seen;
  };
  // Filled by the first reader, the JSON one, and the standard for those after it, so the order of
  // readers matters.
  std::optional<ordered_json> seen_by_json;
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    const auto entries = reader.read();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->reference_number(), "RQ-9");       // a repeated key's last value
    EXPECT_EQ(entries[0]->message(), entries[2]->message()); // one response, shared
    // The field is called "Amount": the search ignores letter case and the spaces around the name.
    EXPECT_EQ(entries[1]->fields_by_name(" amount ").size(), 1u);
    // A whole number beyond 64 bits is refused as a "posint", never wrapped.
    EXPECT_THAT([&] { entries[2]->fields(); },
                ThrowsMessage<std::invalid_argument>(HasSubstr("18446744073709551615")));
    // The third entry stays out, because describe calls fields, which throws for it as just
    // checked.
    const ordered_json seen = {describe(*entries[0]), describe(*entries[1])};
    if (!seen_by_json)
      seen_by_json = seen;
    else if (reader.name == "bytes")
      EXPECT_EQ(seen, *seen_by_json);
    else // the -0 context only
      EXPECT_EQ(seen[0], (*seen_by_json)[0]);
    // The excluded reader's tree holds the replaced context and so cannot equal json.
    if (reader.name != "bytes with -0") {
      EXPECT_EQ(*entries[0]->message(), *json); // made when asked, the same JSON
    }
  }
}

// Entries make their signatures straight from the page; they must hold what a signature made
// from the same value holds.
TEST(APIEntry, SignaturesHoldWhatTheirValueSays) {
  const char* values[] = {
      R"({"text": "J. Doe", "filename": "s.png", "attachment_id": "x1", "presigned_url": "p"})",
      R"({"text": 12, "attachment_id": 7})",               // not text: their JSON text
      R"({"text": null, "filename": null})",               // null: absent
      R"({"attachment_id": "x1", "attachment_id": "x2"})", // no text; a repeated key's last value
      R"("J. Doe")",                                       // no object: nothing
      R"(null)",
      R"([{"text": "J. Doe"}])",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The value is spliced in as text, so a key written twice is still there twice in the bytes;
    // dumping a parsed tree would leave one.
    const std::string page =
        R"({"form": {"id": "f"}, "fields": [{"id": "s", "type": "signature", "name": "Sign"}],
            "entries": [{"metadata": {"reference_number": "RQ-1",
                                      "date_submitted": "2024-03-06T08:00:00Z"},
                         "entry": [)" +
        std::string(value) + "]}]}";
    const auto json = ordered_json::parse(page);
    // The reference is made directly from the value, without a page, and both ways of reading are
    // then held against it.
    Signature expected(std::string("s"), "signature", "Sign",
                       value_from_json(json["entries"][0]["entry"][0]));
    for (const auto& entries :
         {APIEntry::entries_of(shared(json)), APIEntry::entries_of(Reply(200, page))}) {
      // The cast gives null for any other field class, and the ASSERT below stops the test before
      // such a pointer is used.
      auto* made = dynamic_cast<Signature*>(entries.at(0)->fields().at(0).get());
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->raw_value(), expected.raw_value());
      EXPECT_EQ(made->filename(), expected.filename());
      EXPECT_EQ(made->presigned_url(), expected.presigned_url());
      EXPECT_EQ(made->upload_id(), expected.upload_id());
    }
  }
}

// A structure passed by the caller is checked when the entry is constructed. The table fixes which
// of the two messages is given when several things are wrong.
TEST(APIEntry, AcceptsOnlyAStructureOfItsOwnForm) {
  const ordered_json fields = response()["fields"];
  struct Case {
    std::string name;
    std::string response_form; // the response's form ID
    ordered_json structure;
    std::string refusal; // empty when accepted
  };
  const std::string wrong = "Did you pass the structure of the wrong form?";
  const std::string invalid = "Not a valid form structure.";
  // IDs are compared with their letter case. A different form ID wins over missing fields, and
  // null fields give the "wrong form" message while absent ones give "not valid". A structure
  // without a form passes when the response's own ID is empty.
  const Case cases[] = {
      {"its own", "signup", {{"form", {{"id", "signup"}}}, {"fields", fields}}, ""},
      {"letter case differs", "signup", {{"form", {{"id", "SignUp"}}}, {"fields", fields}}, wrong},
      {"another form", "signup", {{"form", {{"id", "other"}}}, {"fields", fields}}, wrong},
      {"null fields", "signup", {{"form", {{"id", "signup"}}}, {"fields", nullptr}}, wrong},
      {"no fields", "signup", {{"form", {{"id", "signup"}}}}, invalid},
      {"no form", "signup", {{"fields", fields}}, invalid},
      {"wrong form and no fields", "signup", {{"form", {{"id", "other"}}}}, wrong},
      {"no form, response form ID empty", "", {{"fields", fields}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = response();
    message["form"]["id"] = c.response_form;
    message.erase("fields"); // a caller's structure stands in for the response's own
    const auto structure = shared(c.structure);
    if (c.refusal.empty()) {
      APIEntry entry(shared(message), structure);
      // Compares the pointers, not the JSON they point to.
      EXPECT_EQ(entry.form_structure(), structure); // the caller's own, not a copy
      EXPECT_EQ(entry.fields().size(), 3u);
    } else {
      EXPECT_THAT([&] { APIEntry(shared(message), structure); },
                  ThrowsMessage<APIError>(StrEq(c.refusal)));
    }
  }
}

// The api_id decides: "RQEVAPI" makes a webhook entry, and a message without it is taken as a
// response, which needs an authenticator.
TEST(FormEntryCreate, TellsWebhookMessagesFromResponses) {
  const ordered_json hook = {{"api_id", "RQEVAPI"},
                             {"form_id", "f"},
                             {"rq_ref_num", "R"},
                             {"form_name", "F"},
                             {"api_date", "2024-03-05T14:30:00"},
                             {"api_version", 2}};
  auto webhook = FormEntry::create(hook, auth());
  ASSERT_NE(dynamic_cast<WebhookEntry*>(webhook.get()), nullptr);
  EXPECT_FALSE(webhook->authenticator()); // never given one by create

  // Kept in a variable because the check below is for this very object, and auth() would make
  // another.
  const auto a = auth();
  auto api = FormEntry::create(response(), a);
  ASSERT_NE(dynamic_cast<APIEntry*>(api.get()), nullptr);
  EXPECT_EQ(api->authenticator(), a);

  const auto refused = ThrowsMessage<APIError>(StrEq("An APIAuthenticator object is required."));
  EXPECT_THAT([&] { FormEntry::create(response()); }, refused);
  // Passing a structure does not make up for a null authenticator.
  EXPECT_THAT([&] { FormEntry::create(response(), nullptr, shared(response())); }, refused);
  auto other_api_id = response();
  // The marker is compared with its letter case, so this lower-case one leaves the message a
  // response and the missing authenticator is refused.
  other_api_id["api_id"] = "rqevapi";
  EXPECT_THAT([&] { FormEntry::create(other_api_id); }, refused);
}

// Runs a sandbox service for each test and points the library's settings at it.
class Fetch : public testing::Test {
protected:
  sandbox::SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  // Must be declared after service, whose address it takes: members are initialised in this order
  // and destroyed in reverse, so the settings go before the service does.
  rqtest::ScopedSettings settings{service.base_url(), "sandbox.test"};

  void SetUp() override { service.add_demo(); }
  // Runs before the members are destroyed, so idle connections are closed while the service still
  // exists.
  void TearDown() override { request().close_idle_connections(); }

  // Returns a copy, which later requests do not change. At least one request must have been made,
  // as back() needs a non-empty list.
  sandbox::RecordedRequest last_request() { return service.server().requests().back(); }
};

TEST_F(Fetch, AsksForTheEntryUpperCasedWithItsQueryInOrder) {
  const auto entry = FormEntry::fetch(auth(), "rq-1001");
  auto request = last_request();
  // The whole target is compared, so the upper-cased reference, the parameter and its spelling are
  // all fixed here.
  EXPECT_EQ(request.target, "/api/v1/entries/RQ-1001?structure=true");
  EXPECT_THAT(*request.header("Authorization"), testing::StartsWith("Bearer "));
  EXPECT_EQ(entry->reference_number(), "RQ-1001");
  EXPECT_EQ(entry->date_submitted()->to_string(), "2024-03-05T14:30:00+00:00");
  EXPECT_EQ(text_form(entry->field_by_id(std::string("member_no"))->value()), "1024.50");
  EXPECT_EQ(entry->field_by_id(std::int64_t{106})->value(), Value(true));
  EXPECT_EQ(dynamic_cast<Upload&>(*entry->field_by_id(std::int64_t{110})).upload_id(), "att-1");
  EXPECT_EQ(entry->fields_by_name("ville de RÉSIDENCE").at(0)->value(), Value("Zürich"));

  // A known structure is sent back as "false", and the reply leaves the descriptions out.
  const auto structure = dynamic_cast<APIEntry&>(*entry).form_structure();
  const auto again = FormEntry::fetch(auth(), "RQ-1003", structure, "Europe/Stockholm");
  request = last_request();
  // The slash in the zone's name is escaped as %2F, and the timezone follows the structure
  // parameter.
  EXPECT_EQ(request.target, "/api/v1/entries/RQ-1003?structure=false&timezone=Europe%2FStockholm");
  EXPECT_EQ(dynamic_cast<APIEntry&>(*again).form_structure(), structure);
  // 23:30 UTC on New Year's Eve is half past midnight in Stockholm, a day and a year later.
  EXPECT_EQ(again->date_submitted()->to_string(), "2025-01-01T00:30:00+01:00");
  // Only the offset differs: 00:30 at +01:00 less one hour is 23:30 UTC the day before.
  EXPECT_EQ(again->date_submitted()->instant(), DateTime::parse("2024-12-31T23:30:00Z").instant());
  EXPECT_EQ(again->context(), (ordered_json{{"label", "campaign"}, {"value", "winter"}}));

  // An empty structure is no structure.
  FormEntry::fetch(auth(), "RQ-1002", shared(ordered_json::object()));
  EXPECT_EQ(last_request().target, "/api/v1/entries/RQ-1002?structure=true");
}

TEST_F(Fetch, RefusalsReachTheCallerAsTheyCame) {
  // An empty zone stands for none given. The second case names an existing entry, so its refusal
  // can only be about the zone.
  const struct {
    std::string ref, zone;
    int status;
    std::string text;
  } cases[] = {
      {"RQ-404", "", 404, "Entry not found."},
      {"RQ-1001", "Mars/Olympus_Mons", 400, "Unknown time zone: \"Mars/Olympus_Mons\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // Status and text are both compared, so the service's own words have to arrive unchanged in
    // the exception.
    EXPECT_THAT([&] { FormEntry::fetch(auth(), c.ref, nullptr, c.zone); },
                testing::Throws<APIRequestError>(
                    testing::AllOf(testing::Property(&APIRequestError::status, c.status),
                                   testing::Property(&APIRequestError::text, c.text))));
  }
  const auto wrong_key = std::make_shared<APIAuthenticator>("RQA-77", "not-the-key");
  EXPECT_THROW(FormEntry::fetch(wrong_key, "RQ-1001"), APIRequestError);

  // A reference number names one entry: it cannot reach another path.
  const std::size_t before = service.server().request_count();
  // These are refused with std::invalid_argument before anything is sent, which the unchanged
  // request count confirms.
  for (const char* bad : {"", "..", "."})
    EXPECT_THROW(FormEntry::fetch(auth(), bad), std::invalid_argument) << bad;
  EXPECT_EQ(service.server().request_count(), before);
  // This one is sent, but as a single path segment: its slashes become %2F and its letters upper
  // case, so the service looks for an entry of that name and the forms path is not reached.
  EXPECT_THROW(FormEntry::fetch(auth(), "../forms/signup/fields"), APIRequestError);
  EXPECT_EQ(last_request().target, "/api/v1/entries/..%2FFORMS%2FSIGNUP%2FFIELDS?structure=true");
}
