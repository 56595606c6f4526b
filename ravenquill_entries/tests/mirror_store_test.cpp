// The mirror's stores as a careless service and an attacker would try them, in either database:
// every view column reads its own field's values whatever the fields are named, a field whose
// type changes never makes a view fail, every entry is stored whatever it holds, and a database
// written by the version before is brought up to date in place.

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "either_store.hpp"
#include "entry_values.hpp"
#include "mirror/form_columns.hpp"
#include "mirror/postgres_entry_store.hpp"
#include "mirror/sqlite_entry_store.hpp"
#include "mirror/typed_values.hpp"
#include "mirror/view_names.hpp"
#include "mirror/webhook_receiver.hpp"
#include "ravenquill_text/codec.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using namespace ravenquill::entries_cli;
using namespace ravenquill::entries_cli::mirror;
using testing::HasSubstr;

// ---- names and values, apart from any database -------------------------------------------

TEST(ViewNames, EveryColumnGetsANameOfItsOwnUnderTheDatabasesRules) {
  // Seventy bytes are more than the 63 PostgreSQL allows in a name, so the two names built from
  // this differ only in a part that a plain cut would drop.
  const std::string long_a(70, 'a');
  // Each request is a field id and the name the form gives it. The last name is built with an
  // explicit length because a plain literal would end at its NUL.
  const std::vector<ColumnRequest> requests = {{"1", "Email"},
                                               {"2", "EMAIL"},
                                               {"3", "email"},
                                               {"4", "reference NUMBER"},
                                               {"5", "Submitted"},
                                               {"6", long_a + "x"},
                                               {"7", long_a + "y"},
                                               {"8", ""},
                                               {std::string("9"), std::string("n\0l", 3)}};
  struct Case {
    const char* name;
    NameRules rules;
  };
  for (const auto& c : {Case{"sqlite", SQLITE_NAMES}, Case{"postgres", POSTGRES_NAMES}}) {
    SCOPED_TRACE(c.name);
    const auto names = column_names(requests, c.rules);
    ASSERT_EQ(names.size(), requests.size());
    // The set starts with the view's own two columns, so a field named "reference NUMBER" or
    // "Submitted" fails the insert below unless it was renamed.
    std::set<std::string> keys{name_key(REFERENCE_VIEW_COLUMN, c.rules),
                               name_key(SUBMITTED_VIEW_COLUMN, c.rules)};
    for (const auto& name : names) {
      // Names are compared by their key under the database's rules, not by their bytes: "Email"
      // and "EMAIL" must count as a clash in SQLite and as two names in PostgreSQL.
      EXPECT_TRUE(keys.insert(name_key(name, c.rules)).second) << name;
      EXPECT_EQ(name.find('\0'), std::string::npos);
      EXPECT_FALSE(name.empty());
      // A limit of zero means that the database sets none.
      if (c.rules.max_bytes > 0) {
        EXPECT_LE(name.size(), c.rules.max_bytes) << name;
      }
    }
    // The first field to ask for a name gets it unchanged, and a field without a name is called
    // after its id.
    EXPECT_EQ(names[0], "Email");
    EXPECT_EQ(names[7], "Field 8");
  }
  // Letter case separates names in PostgreSQL alone; the same requests give the same names.
  EXPECT_EQ(column_names(requests, POSTGRES_NAMES)[1], "EMAIL");
  // SQLite ignores letter case in column names, so the second field takes its id as a suffix where
  // PostgreSQL lets it keep its name.
  EXPECT_EQ(column_names(requests, SQLITE_NAMES)[1], "EMAIL (2)");
  EXPECT_EQ(column_names(requests, SQLITE_NAMES), column_names(requests, SQLITE_NAMES));
}

TEST(ViewNames, ACutNeverSplitsACharacter) {
  // Each of the 40 letters takes two bytes, 80 in all. A cut at exactly 63 bytes would keep 31
  // letters and half of the next, which is not valid UTF-8.
  const std::string accents = [] {
    std::string out;
    for (int i = 0; i < 40; ++i)
      out += "\xC3\xA9"; // é
    return out;
  }();
  const auto names = column_names({{"1", accents}, {"2", accents}}, POSTGRES_NAMES);
  for (const auto& name : names) {
    EXPECT_LE(name.size(), 63U);
    EXPECT_TRUE(codec::is_valid_utf8(name)) << name;
  }
  // Both fields ask for the same text, so what tells them apart must survive the cut and still fit
  // within the 63 bytes.
  EXPECT_NE(names[0], names[1]);
}

TEST(ViewNames, FormsWhoseIdsShareTheirStartGetViewsOfTheirOwn) {
  const std::string start(60, 'f');
  std::set<std::string> taken;
  // With "form_" in front, the shared start is already 65 bytes long, so the letter that tells the
  // ids apart lies past the limit.
  const auto first = view_name_for(start + "a", taken, POSTGRES_NAMES);
  // view_name_for only reads the taken names. The caller adds each new one, as its key rather than
  // as the name itself, or the next form could be given the same view.
  taken.insert(name_key(first, POSTGRES_NAMES));
  const auto second = view_name_for(start + "b", taken, POSTGRES_NAMES);
  EXPECT_NE(first, second);
  EXPECT_LE(second.size(), 63U);
  EXPECT_EQ(view_name_for("signup", {}, SQLITE_NAMES), "form_signup");
}

TEST(TypedValues, EachValueIsTypedAloneAndWhatIsNotOfItsTypeIsKeptAsText) {
  struct Case {
    const char* name;
    ExportValue value;
    const char* type;
    std::string json; // as the SQLite view reads it
    bool kept;
  };
  // A value that is not of its field's type becomes null and is flagged, as with "abc" in a posint
  // field or 30 February. An empty or absent value is null without the flag, since there is no
  // text to keep. 12345678901234567.25 is a proper number and is not flagged, but it is written as
  // a JSON string here because a double would change its digits.
  const std::vector<Case> cases = {
      {"a whole number", std::string("42"), "posint", "42", false},
      {"a whole number that is not one", std::string("abc"), "posint", "null", true},
      {"a whole number past 64 bits", std::string("99999999999999999999"), "posint", "null", true},
      {"a number", Decimal::parse("12.50"), "number", "12.50", false},
      {"a number from text", std::string("0.25"), "number", "0.25", false},
      {"a number no database holds", Decimal::parse("1e999999"), "number", "null", true},
      {"a number a double does not hold", Decimal::parse("12345678901234567.25"), "number",
       "\"12345678901234567.25\"", false},
      {"a boolean", true, "boolean", "true", false},
      {"a boolean as text", std::string("yes"), "boolean", "true", false},
      {"a date", std::string("2024-02-29"), "date", "\"2024-02-29\"", false},
      {"a date that does not exist", std::string("2024-02-30"), "date", "null", true},
      {"text", std::string("two\nlines"), "text", "\"two\\nlines\"", false},
      {"absent", std::monostate{}, "posint", "null", false},
      {"empty", std::string(""), "number", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto typed = typed_value(c.value, c.type);
    EXPECT_EQ(typed.kept_as_text, c.kept);
    std::string json;
    append_typed_json(json, typed.value, NumberStyle::double_or_text);
    EXPECT_EQ(json, c.json);
  }
}

TEST(TypedValues, JsonEveryDatabaseTakes) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> queryable;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"a": "x", "b": 1.5e3})", std::nullopt},
      {"a NUL", R"({"a": "x\u0000y"})", R"({"a": "x\ufffdy"})"},
      {"a NUL in a name", R"({"n\u0000": 1})", R"({"n\ufffd": 1})"},
      {"an escaped backslash before u0000", R"({"a": "\\u0000"})", std::nullopt},
      {"a number no database holds", R"({"a": 1e999999, "b": "1e999999"})",
       R"({"a": "1e999999", "b": "1e999999"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryable_json(c.json), c.queryable);
  }
}

TEST(FormColumnsFollow, ColumnsBelongToFieldIdsWhateverTheFormBecomes) {
  FormColumns form;
  // follow_shape tells whether the form's columns changed, so the same shape a second time gives
  // false.
  EXPECT_TRUE(follow_shape(form, {{"1", "Age", "posint"}, {"2", "City", "text"}}, SQLITE_NAMES));
  EXPECT_FALSE(follow_shape(form, {{"1", "Age", "posint"}, {"2", "City", "text"}}, SQLITE_NAMES));
  // A field added before the others, one renamed, one whose type changes, one gone.
  EXPECT_TRUE(follow_shape(form, {{"3", "Name", "text"}, {"1", "Years", "number"}}, SQLITE_NAMES));
  // Fields 1 and 2 took slots 0 and 1, and field 3 takes the next free slot, 2, although it now
  // comes first in the form. A slot never moves here: typed values are stored by slot, so moving
  // one would make entries already stored read as another field's.
  ASSERT_EQ(form.columns.size(), 3U);
  EXPECT_EQ(form.columns[0].field_id, "3");
  EXPECT_EQ(form.columns[0].slot, 2);
  EXPECT_EQ(form.columns[1].column, "Years");
  EXPECT_EQ(form.columns[1].slot, 0);
  EXPECT_EQ(form.columns[1].value_type, ValueType::number); // holds the whole numbers stored
  EXPECT_EQ(form.columns[2].field_id, "2");                 // kept, after the form's own
  EXPECT_FALSE(form.columns[2].position);
  EXPECT_TRUE(follow_shape(form, {{"1", "Years", "date"}, {"3", "Name", "text"}}, SQLITE_NAMES));
  // A column that has held numbers and now gets dates has no narrower type for both, so it becomes
  // text.
  EXPECT_EQ(form.columns[0].value_type, ValueType::text);
  // The values come in the order of the latest shape, field 1 and then field 3, and shape_slots
  // sends them to slots 0 and 2. Slot 1 belongs to field 2, which has left the form, and is filled
  // with null so that later slots keep their places.
  EXPECT_EQ(typed_json({std::int64_t{7}, std::string("x")}, form.shape_slots, NumberStyle::exact),
            R"([7,null,"x"])");
}

// ---- the stores ------------------------------------------------------------------------------

// An entry as the mirror makes it: its values by field, in the shape's order.
MirroredEntry entry_of(const std::string& reference, const std::string& form_id,
                       const FormShape& shape, const std::vector<ExportValue>& values) {
  std::vector<std::string> names;
  for (const auto& field : shape)
    names.push_back(field.name + " (" + field.id + ")"); // unique, as the export's are
  MirroredEntry entry;
  entry.reference_number = reference;
  entry.form_id = form_id;
  entry.submitted_utc = "2024-03-05T10:00:00.000000Z";
  entry.date_submitted = "2024-03-05T10:00:00Z";
  entry.source = "api";
  // The entry carries its values twice: here under their field names as sent, and below as typed
  // values by position, which may be null where a value does not fit its type.
  append_json_object(entry.fields, json_keys(names), values);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A list of values shorter than the shape is filled up with empty ones, so there is one typed
    // value for each field.
    auto typed = typed_value(i < values.size() ? values[i] : ExportValue{}, shape[i].type);
    entry.kept_as_text += typed.kept_as_text ? 1 : 0;
    entry.typed.push_back(std::move(typed.value));
  }
  return entry;
}

// Tests write through an EntryStore and read back with plain SQL through `either`, so they check
// what a user's own query would see and not what the store says of itself.
class MirrorStore : public testing::TestWithParam<rqtest::Store> {
protected:
  // The directory is declared first because the store's path is built from it. Members are
  // destroyed in reverse order, so it also outlives the store.
  rqtest::TempDir dir;
  rqtest::EitherStore either{GetParam(), dir.path() / "entries.db"};

  std::unique_ptr<EntryStore> open() const {
    if (either.postgres())
      return std::make_unique<PostgresEntryStore>(either.database(), "ravenquill");
    const std::filesystem::path file = either.database();
    // An SQLite file that is already there is opened as existing, which lets a test put an older
    // database in place before calling this.
    return std::make_unique<SqliteEntryStore>(file, std::filesystem::exists(file)
                                                        ? SqliteEntryStore::Opening::existing
                                                        : SqliteEntryStore::Opening::create);
  }

  // How many rows of the form's view have `value` in the column of field `field_id`.
  std::string count_in_view(EntryStore& store, const std::string& form_id,
                            const std::string& field_id, const std::string& value) const {
    // The column is looked up by field id, since its name in the view may differ from the field's.
    // `value` goes into the query as it is, so text needs its own single quotes. A count comes
    // back as a line such as "1\n", which the two phrases for a missing form or column can never
    // equal.
    const auto form = store.form_columns(form_id);
    if (!form)
      return "no form";
    for (const auto& column : form->columns)
      if (column.field_id == field_id)
        return either.rows("SELECT count(*) FROM " + quoted_name(form->view) + " WHERE " +
                           quoted_name(column.column) + " = " + value);
    return "no column";
  }
};

// Each test of the fixture runs once for each store, with the store's name as the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Stores, MirrorStore,
                         testing::Values(rqtest::Store::sqlite, rqtest::Store::postgres),
                         [](const auto& info) { return rqtest::store_name(info.param); });

TEST_P(MirrorStore, EveryViewColumnReadsItsOwnFieldsValuesWhateverTheirNames) {
  const std::string long_start(70, 'L');
  // The names collide by letter case, clash with the view's own columns, share a start longer than
  // PostgreSQL's limit, or hold characters that mean something in SQL, in JSON or in a JSON path.
  // A view that found its values by name would go wrong on some of them.
  const std::vector<std::string> names = {"Email",
                                          "EMAIL",
                                          "email",
                                          "reference NUMBER",
                                          "SUBMITTED",
                                          "Reference number",
                                          long_start + "1",
                                          long_start + "2",
                                          "Say \"hi\"",
                                          "it's",
                                          "back\\slash",
                                          "two\nlines",
                                          "a\tb",
                                          "Ville de résidence",
                                          "ÉCOLE",
                                          "école",
                                          "",
                                          std::string("n\0l", 3),
                                          "$.x[0]"};
  FormShape shape;
  std::vector<ExportValue> values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    shape.push_back({std::to_string(i + 1), names[i], "text"});
    // Each field gets a value no other field has, so a column that reads a neighbour's value
    // counts 0 rows instead of 1.
    values.push_back(std::string("value " + std::to_string(i + 1)));
  }
  auto store = open();
  (void)store->store_page("names", shape, {entry_of("RQ-1", "names", shape, values)},
                          EntryStore::Position::advance);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(count_in_view(*store, "names", std::to_string(i + 1),
                            "'value " + std::to_string(i + 1) + "'"),
              "1\n");
  }
}

TEST_P(MirrorStore, FormsWhoseIdsShareALongStartEachHaveTheirOwnView) {
  const std::string start(60, 'f');
  const FormShape shape = {{"1", "Name", "text"}};
  auto store = open();
  // The forms are stored one after the other, so the second has to find that the shortened name is
  // taken by the first.
  for (const char* last : {"a", "b"})
    (void)store->store_page(
        start + last, shape,
        {entry_of(std::string("RQ-") + last, start + last, shape, {std::string(last)})},
        EntryStore::Position::advance);
  // Both views are read only after both forms are stored, so a second form that replaced the first
  // one's view would show here.
  for (const char* last : {"a", "b"}) {
    SCOPED_TRACE(last);
    const auto form = store->form_columns(start + last);
    ASSERT_TRUE(form);
    EXPECT_EQ(either.rows("SELECT \"Reference number\" FROM " + quoted_name(form->view)),
              std::string("RQ-") + last + "\n");
  }
}

TEST_P(MirrorStore, AFieldWhoseTypeChangesKeepsAViewThatReadsEveryValue) {
  auto store = open();
  // Each call stores one entry under a shape where only the type of field 1 differs, as if the
  // form had been edited between two syncs.
  const auto page = [&](const std::string& reference, const char* type, ExportValue value) {
    const FormShape shape = {{"1", "Amount", type}, {"2", "Note", "text"}};
    (void)store->store_page(
        "change", shape,
        {entry_of(reference, "change", shape, {std::move(value), std::string("n")})},
        EntryStore::Position::advance);
  };
  page("RQ-1", "number", Decimal::parse("0.25"));
  page("RQ-2", "posint", std::int64_t{7});
  // The field is a posint by now, yet 0.25 from the time it was a number must still be read: the
  // column keeps the wider type.
  EXPECT_EQ(count_in_view(*store, "change", "1", "0.25"), "1\n");
  EXPECT_EQ(count_in_view(*store, "change", "1", "7"), "1\n");
  page("RQ-3", "date", std::string("2024-03-01"));
  // Numbers and dates together are read as text, every one of them.
  EXPECT_EQ(either.rows("SELECT count(\"Amount\") FROM form_change"), "3\n");
  // With the column now text, the date is compared as a quoted string. The Note column beside it
  // must be untouched by the change.
  EXPECT_EQ(count_in_view(*store, "change", "1", "'2024-03-01'"), "1\n");
  EXPECT_EQ(count_in_view(*store, "change", "2", "'n'"), "3\n");
}

TEST_P(MirrorStore, EveryEntryIsStoredWhateverItHolds) {
  const FormShape shape = {{"1", "Count", "posint"},
                           {"2", "Amount", "number"},
                           {"3", std::string("N\0L", 3), "text"},
                           {"4", "", "text"},
                           {"5", "Day", "date"}};
  auto store = open();
  const auto entry =
      entry_of("RQ-1", "hostile", shape,
               {std::string("abc"), Decimal::parse("1e999999"), std::string("x\0y", 3),
                std::string("empty name"), std::string("2024-02-30")});
  // The three are "abc" as a whole number, 1e999999, which is beyond what the databases hold, and
  // 30 February. The text with a NUL is still text and is not counted.
  EXPECT_EQ(entry.kept_as_text, 3U);
  (void)store->store_page("hostile", shape, {entry}, EntryStore::Position::advance);
  // The second entry fits its types throughout. It shows that the misfits in the first did not
  // turn the columns into text, since 12 and 1.5 are compared as bare numbers below.
  const auto typed = entry_of("RQ-2", "hostile", shape,
                              {std::string("12"), Decimal::parse("1.5"), std::string("z"),
                               std::string("e"), std::string("2024-02-29")});
  (void)store->store_page("hostile", shape, {typed}, EntryStore::Position::advance);
  // What was sent is kept exactly; what is not of its type reads NULL, and the rest typed.
  EXPECT_THAT(
      either.rows("SELECT coalesce(fields_as_sent, CAST(fields AS text)) FROM entries WHERE "
                  "reference_number = 'RQ-1'"),
      HasSubstr("1E+999999"));
  EXPECT_EQ(count_in_view(*store, "hostile", "1", "12"), "1\n");
  EXPECT_EQ(count_in_view(*store, "hostile", "2", "1.5"), "1\n");
  EXPECT_EQ(count_in_view(*store, "hostile", "4", "'empty name'"), "1\n");
  // An entry with values that read NULL still has its row in the view.
  EXPECT_EQ(either.rows("SELECT count(*) FROM form_hostile"), "2\n");

  // More fields than a view may have: stored, and the view shows the first ones.
  FormShape wide;
  std::vector<ExportValue> values;
  for (int i = 0; i < 1998; ++i) {
    wide.push_back({std::to_string(i), "Field " + std::to_string(i), "text"});
    values.push_back(std::string("v") + std::to_string(i));
  }
  (void)store->store_page("wide", wide, {entry_of("RQ-W", "wide", wide, values)},
                          EntryStore::Position::advance);
  // Field 1400 has to be among the columns shown in both databases, and it must read its own value
  // even though the form has more fields than the view.
  EXPECT_EQ(count_in_view(*store, "wide", "1400", "'v1400'"), "1\n");
}

TEST_P(MirrorStore, ADatabaseOfTheVersionBeforeIsBroughtUpToDateInPlace) {
  const std::filesystem::path data = RAVENQUILL_ENTRIES_TEST_DATA;
  // The old database must be in place before open() is called, so that the store meets the earlier
  // schema instead of making a new one. PostgreSQL replays a script, and SQLite gets a copy of a
  // file, which leaves the test data itself unchanged.
  if (either.postgres()) {
    std::ifstream in(data / "schema_1.sql");
    std::stringstream script;
    script << in.rdbuf();
    PostgresConnection(either.database()).execute_script(script.str());
  } else {
    std::filesystem::copy_file(data / "schema_1.db", either.database());
  }
  auto store = open();
  // Every value where version 1 showed it, and those it could not show (a name with a
  // backslash) too.
  EXPECT_EQ(count_in_view(*store, "survey", "1", "'hello'"), "1\n");
  EXPECT_EQ(count_in_view(*store, "survey", "2", "12.5"), "1\n");
  // This value lies just below the largest signed 64-bit integer, about 9.22 times 10 to the power
  // 18, so it would be lost in a narrower column.
  EXPECT_EQ(count_in_view(*store, "survey", "3", "9000000000000000000"), "1\n");
  EXPECT_EQ(count_in_view(*store, "survey", "6", "'b'"), "1\n");
  EXPECT_EQ(count_in_view(*store, "signup", "107", "'Zürich'"), "1\n");
  EXPECT_EQ(either.rows("SELECT count(*) FROM form_signup"), "3\n");
  // The sync position is part of what must survive, along with the entries and their views.
  const auto position = store->position("survey");
  ASSERT_TRUE(position);
  EXPECT_EQ(position->newest, "2024-03-06T11:00:00.000000Z");
  EXPECT_TRUE(position->synced_from);
  // The same entries again are neither new nor changed.
  const auto survey = store->form_columns("survey");
  ASSERT_TRUE(survey);
  EXPECT_EQ(survey->columns.size(), 6U);
}

// ---- listen ---------------------------------------------------------------------------------

// A webhook's message of the form "hooked".
nlohmann::ordered_json hook(const std::string& reference, nlohmann::ordered_json fields,
                            const std::string& form_id = "hooked") {
  // Each inner pair of a string and a value becomes a member of one JSON object. The form id can
  // be replaced so that the very wide entry gets a form of its own and does not add its fields to
  // "hooked".
  return {{"api_id", "RQEVAPI"},
          {"form_id", form_id},
          {"rq_ref_num", reference},
          {"form_name", "Hooked"},
          {"api_date", "2024-03-05T10:00:00"},
          {"api_version", 1},
          {"fields", std::move(fields)}};
}

nlohmann::ordered_json hooked_field(nlohmann::ordered_json id, const std::string& type,
                                    const std::string& name, nlohmann::ordered_json value) {
  // Ids are passed as JSON numbers here, while the view lookups ask for them as text: the receiver
  // has to treat 1 and "1" as the same field.
  return {{"field_id", std::move(id)},
          {"field_datatype", type},
          {"field_name", name},
          {"field_value", std::move(value)}};
}

TEST_P(MirrorStore, ListenStoresEveryEntryWhateverItHoldsAndRefusesOnlyWhatIsNone) {
  ListenSettings settings;
  settings.account_id = "RQA-1000001";
  // Requests are handed straight to handle() without a token, so the key plays no part in these
  // cases.
  settings.webhook_key = "unused";
  auto store = open();
  // The receiver writes through the same store that the test asks for its columns afterwards.
  WebhookReceiver receiver(settings, *store);
  const auto answer = [&](const std::string& body) {
    http_server::Request request;
    request.method = "POST";
    request.target = "/";
    request.body = body;
    return receiver.handle(request).status;
  };
  nlohmann::ordered_json wide = nlohmann::ordered_json::array();
  for (int i = 0; i < 1998; ++i)
    wide.push_back(hooked_field(1000 + i, "text", "F" + std::to_string(i), "v"));
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // A value that does not fit its type is no reason to refuse an entry, so these are answered 200.
  // Only a body that cannot be parsed, or one that lacks what makes it an entry, gets 400.
  const std::vector<Case> cases = {
      {"a whole number that is not one",
       hook("RQ-1", {hooked_field(1, "posint", "Count", "abc")}).dump(), 200},
      {"a number no database holds",
       hook("RQ-2", {hooked_field(1, "posint", "Count", "3"),
                     hooked_field(2, "number", "Amount", "1e999999")})
           .dump(),
       200},
      {"a NUL in a value",
       hook("RQ-3", {hooked_field(3, "text", "Note", std::string("x\0y", 3))}).dump(), 200},
      {"a NUL in a name",
       hook("RQ-4", {hooked_field(4, "text", std::string("N\0L", 3), "v")}).dump(), 200},
      {"an empty name", hook("RQ-5", {hooked_field(5, "text", "", "v")}).dump(), 200},
      {"more fields than a view has", hook("RQ-6", wide, "wide").dump(), 200},
      {"not JSON", "{\"form_id\": ", 400},
      {"not an entry", R"({"form_id": "hooked"})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.body), c.status);
  }
  // Six rows match the six cases answered 200, so the two refused bodies left nothing behind.
  EXPECT_EQ(either.rows("SELECT count(*) FROM entries WHERE source = 'webhook'"), "6\n");
  // The count was sent as the string "3" and is found as a number, although "abc" reached the same
  // column first.
  EXPECT_EQ(count_in_view(*store, "hooked", "1", "3"), "1\n");

  // A field that first appears in a callback gets its column, and a replacement by webhook says
  // where it came from.
  (void)store->store_page(
      "hooked", {{"1", "Count", "posint"}},
      {entry_of("RQ-7", "hooked", {{"1", "Count", "posint"}}, {std::int64_t{1}})},
      EntryStore::Position::advance);
  // The entry was stored from the API with a count of 1. The callback has the same reference
  // number, so it replaces that row, with a count of 2 and a field 9 that the form's stored shape
  // did not have.
  EXPECT_EQ(answer(hook("RQ-7", {hooked_field(1, "posint", "Count", "2"),
                                 hooked_field(9, "text", "City", "Oslo")})
                       .dump()),
            200);
  EXPECT_EQ(count_in_view(*store, "hooked", "9", "'Oslo'"), "1\n");
  // entry_of gave the row the source "api", so reading "webhook" proves that the source was
  // replaced together with the values.
  EXPECT_EQ(either.rows("SELECT source FROM entries WHERE reference_number = 'RQ-7'"), "webhook\n");
}

} // namespace
