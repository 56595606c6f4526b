/*
 * Runs pre-filled forms against a form service on loopback. A test serves a list of field
 * descriptions under a form ID, builds a PreFilledForm on that ID, looks fields up by name, type
 * or ID, passes them to pre_fill, and compares the URL from get_url with a literal query. The
 * signature is checked through its length, through the normalized text it covers and, where Python
 * is at hand, against a digest computed there. Forms with the same ID share their field objects,
 * so the tests that pre-fill take a fresh ID or give their values explicitly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "form_fixture.hpp"
#include "internals.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_text/codec.hpp"

using namespace ravenquill;
using rqtest::field_description;
using ::testing::HasSubstr;

namespace {

// Ends in the two UTF-8 bytes of "é", so the cross-check with Python also covers a key that is not
// plain ASCII.
constexpr const char* kPrefillKey = "pre-fill-key-\xC3\xA9";

std::string query_of(const std::string& url) {
  const auto start = url.find('?') + 1;
  return url.substr(start, url.rfind("&pf_s=") - start);
}

// The 6 is the length of "&pf_s=". The URL must be a signed one, since the search result is used
// without a check.
std::string signature_of(const std::string& url) {
  return url.substr(url.rfind("&pf_s=") + 6);
}

} // namespace

class PreFilledFormTest : public ::testing::Test {
protected:
  rqtest::FormService service;

  // A form of text fields p1..p3 (indexes 1..3), a check box, an option list, and the
  // non-editable kinds, some of which share the name "Name".
  std::string standard_form() {
    // A fresh ID for each call: fields are shared between forms of one ID, so a value filled by
    // one test would otherwise be visible in another.
    std::string id = rqtest::unique_form_id("std");
    auto no_parameter = field_description("n", "text", "Nickname", 10);
    no_parameter["prefill_parameter"] = nullptr;
    // The last argument names the pre-fill parameter. The fields that leave it out get "p" and
    // their index, as in p1 for "Name" at index 1.
    auto no_index = field_description("i", "text", "Unplaced", 11, "unplaced");
    no_index["index"] = nullptr;
    service.serve(id, {no_parameter, no_index, field_description("f1", "text", "Name", 1),
                       field_description("f2", "text", "Email", 2),
                       field_description("f3", "text", "City", 3),
                       field_description("h", "readonly", "Name", 4),
                       field_description("b", "boolean", "Agree", 5),
                       field_description("o", "option", "Colour", 6),
                       field_description("u", "upload", "Files", 7),
                       field_description("s", "signature", "Files", 8),
                       field_description("s2", "signature", "Sign", 9)});
    return id;
  }
};

TEST_F(PreFilledFormTest, ReproducesTheWorkedExample) {
  // The parameter numbers differ from the indexes on purpose: the value of "Full name" goes under
  // p7, while its read-only marker is built from index 4, giving pf_ro4.
  service.serve("abc123", {field_description("a", "text", "Full name", 4, "p7"),
                           field_description("b", "text", "Formula", 9, "p12")});
  // The ID is given in mixed case, yet both the signed text and the URL path below hold "abc123".
  PreFilledForm form(service.auth, "AbC123", kPrefillKey);
  form.pre_fill(*form.fields_by_name("Full name").at(0), std::string("Jane O'Neil/2 (née)"), true);
  form.pre_fill(*form.fields_by_name("formula").at(0), std::string("a+b&c=d*~"));

  // form_id is handed in as an extra pair: it is signed but is not in the query. The pairs come
  // out sorted by name as text, which puts p12 before p7 and both before pf_h.
  const std::string normalized =
      ravenquill::detail::normalized_parameters(form.parameters(), {{"form_id", "abc123"}});
  EXPECT_EQ(normalized, "form_id=abc123&p12=a%2Bb%26c%3Dd*~&p7=Jane%20O'Neil%2F2%20(n%C3%A9e)"
                        "&pf_h=sha256&pf_ro4=1");
  const std::string url = form.get_url();
  // The query keeps the order of filling, with a marker right after its value, and writes a space
  // as "+" and the apostrophe as %27. The signed text has %20 and a bare apostrophe, so neither
  // can be derived by copying the other.
  const std::string query = "pf_h=sha256&p7=Jane+O%27Neil%2F2+%28n%C3%A9e%29&pf_ro4=1"
                            "&p12=a%2Bb%26c%3Dd%2A~";
  EXPECT_EQ(url, service.server.base_url() + "/form/abc123?" + query +
                     "&pf_s=" + form.build_signature());
  const std::string signature = signature_of(url);
  // SHA-256 yields 32 bytes, which Base64 turns into 44 characters, the last one padding.
  EXPECT_EQ(signature.size(), 44u);
  EXPECT_EQ(signature.back(), '=');

  if (!rqtest::python_has_module("hmac"))
    GTEST_SKIP() << "no Python to cross-check the signature";
  ::setenv("RQ_TEXT", normalized.c_str(), 1);
  ::setenv("RQ_KEY", kPrefillKey, 1);
  // Text and key travel in the environment because the apostrophe and "&" in them would need
  // quoting on a command line. Python reads them through os.environb as raw bytes, so no locale
  // decoding changes what is signed.
  const auto result = rqtest::run_command(
      std::string(rqtest::kPython) +
      " -c 'import base64, hashlib, hmac, os; print(base64.urlsafe_b64encode(hmac.new("
      "os.environb[b\"RQ_KEY\"], os.environb[b\"RQ_TEXT\"], hashlib.sha256).digest()).decode())'");
  ::unsetenv("RQ_TEXT");
  ::unsetenv("RQ_KEY");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, signature + "\n");
}

// A case is a list of pre_fill calls made in order on a new form. The order matters: a second
// value keeps the parameter's first position, whereas a marker that was removed and set again goes
// to the end.
TEST_F(PreFilledFormTest, BuildsTheQueryAndSignatureForEachCase) {
  const std::string id = standard_form();
  struct Step {
    std::string field; // by name
    Value value;
    // False also removes a marker set by an earlier step on the same field.
    bool readonly;
  };
  struct Case {
    std::string name;
    std::string hash;
    std::vector<Step> steps;
    std::string query;
  };
  const Case cases[] = {
      {"nothing pre-filled", "sha256", {}, "pf_h=sha256"},
      {"sha384", "sha384", {{"Name", std::string("A"), false}}, "pf_h=sha384&p1=A"},
      {"second value replaces in place",
       "sha256",
       {{"Name", std::string("A"), false},
        {"Email", std::string("e"), false},
        {"Name", std::string("B"), false}},
       "pf_h=sha256&p1=B&p2=e"},
      {"read-only marker removed and re-added at the end",
       "sha256",
       {{"Name", std::string("A"), true},
        {"Email", std::string("e"), false},
        {"Name", std::string("A"), false},
        {"Name", std::string("A"), true}},
       "pf_h=sha256&p1=A&p2=e&pf_ro1=1"},
      {"check box",
       "sha256",
       {{"Agree", std::string("YES"), false}, {"Colour", std::string("Purple"), false}},
       "pf_h=sha256&p5=true&p6=Purple"},
      {"check box other text",
       "sha256",
       {{"Agree", std::string("y"), false}},
       "pf_h=sha256&p5=false"},
      {"empty text", "sha256", {{"City", std::string(""), false}}, "pf_h=sha256&p3="},
      {"special characters",
       "sha256",
       {{"City", std::string("a b/!*'()~"), false}},
       "pf_h=sha256&p3=a+b%2F%21%2A%27%28%29~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one form ID and thus its field objects, but the parameters belong to the
    // form, so the query starts again from pf_h alone.
    PreFilledForm form(service.auth, id, kPrefillKey, c.hash);
    for (const auto& step : c.steps)
      form.pre_fill(*form.fields_by_name(step.field).at(0), step.value, step.readonly);
    const std::string url = form.get_url();
    EXPECT_EQ(query_of(url), c.query) << c.name;
    const std::string signature = signature_of(url);
    // SHA-384 yields 48 bytes, a multiple of three, hence 64 Base64 characters and no "=". The 32
    // bytes of SHA-256 need one.
    EXPECT_EQ(signature.size(), c.hash == "sha256" ? 44u : 64u) << c.name;
    EXPECT_EQ(signature.find('=') != std::string::npos, c.hash == "sha256") << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind(service.server.base_url() + "/form/" + id + "?", 0), 0u) << c.name;
  }
}

TEST_F(PreFilledFormTest, NormalisesForTheSignatureAndSignsNamesValuesAndFormIdOnly) {
  const std::string id = standard_form();
  PreFilledForm nothing(service.auth, id, kPrefillKey);
  EXPECT_EQ(ravenquill::detail::normalized_parameters(nothing.parameters(), {{"form_id", id}}),
            "form_id=" + id + "&pf_h=sha256");

  // The same two fields are filled in opposite orders, with the same values and the same marker on
  // "Email".
  PreFilledForm one(service.auth, id, kPrefillKey);
  PreFilledForm other(service.auth, id, kPrefillKey);
  one.pre_fill(*one.fields_by_name("Name")[0], std::string("a b/!*'()~"));
  one.pre_fill(*one.fields_by_name("Email")[0], std::string("e"), true);
  other.pre_fill(*other.fields_by_name("Email")[0], std::string("e"), true);
  other.pre_fill(*other.fields_by_name("Name")[0], std::string("a b/!*'()~"));
  EXPECT_THAT(ravenquill::detail::normalized_parameters(one.parameters(), {}),
              HasSubstr("p1=a%20b%2F!*'()~"));
  EXPECT_NE(query_of(one.get_url()), query_of(other.get_url()));
  EXPECT_EQ(one.build_signature(), other.build_signature()); // order of pre-fills is not signed

  // Repeats the steps of `other` so that the key is the one thing that differs.
  PreFilledForm differs(service.auth, id, "another key");
  differs.pre_fill(*differs.fields_by_name("Email")[0], std::string("e"), true);
  differs.pre_fill(*differs.fields_by_name("Name")[0], std::string("a b/!*'()~"));
  EXPECT_NE(differs.build_signature(), one.build_signature());
}

TEST_F(PreFilledFormTest, OffersOnlyEditableFields) {
  const std::string id = standard_form();
  PreFilledForm form(service.auth, id, kPrefillKey);
  // The lookup ignores case and surrounding blanks.
  const FieldList names = form.fields_by_name(" NAME ");
  ASSERT_EQ(names.size(), 1u); // the heading of the same name is left out
  EXPECT_EQ(names[0]->id(), FieldId(std::string("f1")));
  EXPECT_TRUE(form.fields_by_name("Files").empty());
  // A field the service gives no pre-fill parameter cannot be pre-filled either.
  EXPECT_TRUE(form.fields_by_name("Nickname").empty());
  // Unplaced, Name, Email and City. Nickname is a text field too but has no parameter, so it is
  // left out.
  EXPECT_EQ(form.fields_by_type("text").size(), 4u);
  // Lookups by name or type leave such a field out silently, while a lookup by ID names one field
  // and has to say why it is refused.
  EXPECT_THAT([&] { form.field_by_id(std::string("n")); },
              testing::ThrowsMessage<std::invalid_argument>(HasSubstr("no pre-fill parameter")));
  // A plain Form does hand out this field, so pre_fill must make the check itself and cannot rely
  // on the lookups of PreFilledForm.
  Form structure(service.auth, id);
  EXPECT_THAT([&] { form.pre_fill(*structure.field_by_id(std::string("n")), "x"); },
              testing::ThrowsMessage<std::invalid_argument>(HasSubstr("no pre-fill parameter")));
  // A field without an index is filled, but no marker could lock it ("pf_ro0" is another's).
  const auto unplaced = form.fields_by_name("Unplaced").at(0);
  form.pre_fill(*unplaced, "u");
  EXPECT_THAT([&] { form.pre_fill(*unplaced, "u", true); },
              testing::ThrowsMessage<std::invalid_argument>(HasSubstr("no index")));
  // The refused read-only call left neither a marker nor a second value behind.
  EXPECT_EQ(query_of(form.get_url()), "pf_h=sha256&unplaced=u");

  struct Refusal {
    std::string type, message;
  };
  // Types are matched without regard to case, and the message repeats the caller's spelling.
  for (const Refusal& r : {Refusal{"readonly", "'readonly' fields can't be pre-filled."},
                           Refusal{"UPLOAD", "'UPLOAD' fields can't be pre-filled."},
                           Refusal{"Signature", "'Signature' fields can't be pre-filled."}}) {
    SCOPED_TRACE(r.type);
    EXPECT_THAT([&] { form.fields_by_type(r.type); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(r.message)));
  }
  EXPECT_THAT([&] { form.field_by_id(std::string("s2")); },
              testing::ThrowsMessage<std::invalid_argument>(
                  testing::StrEq("'signature' fields can't be pre-filled.")));
  // An ID the form does not have is a different exception from a field that exists but can't be
  // filled.
  EXPECT_THROW(form.field_by_id(std::string("none")), std::out_of_range);
  EXPECT_EQ(form.field_by_id(std::string("f2"))->name(), "Email");
}

TEST_F(PreFilledFormTest, RefusesUnsupportedHashAlgorithms) {
  // The upper-case spelling is refused as well: algorithm names are compared exactly, unlike field
  // names and types.
  for (const char* algo : {"SHA256", "sha512", "md5", ""}) {
    SCOPED_TRACE(algo);
    EXPECT_THAT([&] { PreFilledForm(service.auth, "x", kPrefillKey, algo); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq(std::string("Unsupported hashing algorithm: ") + algo)));
  }
  // The algorithm is checked in construction before the form's fields are fetched.
  EXPECT_EQ(service.server.request_count(), 0u);
}

TEST_F(PreFilledFormTest, RefusesAMissingAuthenticatorBeforeAnyRequest) {
  // The refusal of every operation that is given an authenticator as an argument.
  const auto refusal = testing::ThrowsMessage<ravenquill::APIError>(
      testing::StrEq("An APIAuthenticator object is required."));
  EXPECT_THAT([] { PreFilledForm(nullptr, "x", kPrefillKey); }, refusal);
  EXPECT_THAT([] { Form(nullptr, "x"); }, refusal);
  EXPECT_EQ(service.server.request_count(), 0u);
}

TEST_F(PreFilledFormTest, PreFillWithoutAValueUsesTheSharedFieldsValue) {
  const std::string id = standard_form();
  PreFilledForm first(service.auth, id, kPrefillKey);
  first.pre_fill(*first.fields_by_name("City")[0], std::string("Oslo"));
  PreFilledForm second(service.auth, id, kPrefillKey);
  // No value is passed, so the one `first` stored in the shared field is used. The single request
  // for the fields counted below shows that both forms work from one fetched structure.
  second.pre_fill(*second.fields_by_name("City")[0]);
  EXPECT_EQ(query_of(second.get_url()), "pf_h=sha256&p3=Oslo");
  EXPECT_EQ(service.requests_for("/api/v1/forms/" + id + "/fields"), 1u);
}

// The threads write to one shared field object. A form must take the value it was given, not read
// it back from the field, where another thread may have replaced it.
TEST_F(PreFilledFormTest, ThreadsPreFillingTheSameFieldEachGetTheirOwnValue) {
  const std::string id = standard_form();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string mine = "thread" + std::to_string(t) + "row" + std::to_string(i);
        PreFilledForm form(service.auth, id, kPrefillKey);
        // Alternates the read-only flag so that both paths run against each other.
        form.pre_fill(*form.fields_by_name("Name")[0], mine, i % 2 == 0);
        if (query_of(form.get_url()).find("p1=" + mine) == std::string::npos)
          ++mismatches;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
