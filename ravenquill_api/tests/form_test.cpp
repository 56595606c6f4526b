/*
 * Exercises the loading of a form's structure over HTTP and the lookups on it, against a local
 * server that replies with scripted field descriptions. A Form sends nothing when it is built; the
 * first use of its fields fetches and checks the structure, which is then cached for the whole
 * process under the lower-case form ID. Later Form objects for that ID share the same field
 * objects. A failed or malformed reply is not cached, so the next use asks again. Replies must be
 * scripted before the first use, and the request counts show whether the cache or the server
 * answered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "form_fixture.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/form.hpp"

using namespace ravenquill;
using rqtest::field_description;

// googletest builds a new fixture for each test, so the server and its request count start afresh,
// while the structure cache carries over from one test to the next.
class FormTest : public ::testing::Test {
protected:
  rqtest::FormService service;
};

TEST_F(FormTest, LoadsKindsInFormOrderOnceForAllLetterCases) {
  const std::string id = rqtest::unique_form_id("kinds");
  const std::string path =
      service.serve(id, {field_description("h1", "readonly", "Intro", 0),
                         field_description("b1", "boolean", "Agree", 1, "agree"),
                         field_description("s1", "signature", "Sign", 2),
                         field_description(7, "number", "Amount", 3, "amount"),
                         field_description("o1", "option", "Colour", 4)});
  std::string upper = id;
  // The cast to unsigned char matters because toupper is undefined for negative char values. An ID
  // such as "kinds1" becomes "KINDS1" here, and the form must turn it back.
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Form form(service.auth, upper);
  EXPECT_EQ(form.form_id(), id);
  EXPECT_EQ(service.server.request_count(), 0u); // nothing before the first use

  const FieldList& fields = form.fields();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_NE(dynamic_cast<Readonly*>(fields[0].get()), nullptr);
  EXPECT_FALSE(fields[0]->prefill_parameter().has_value());
  EXPECT_NE(dynamic_cast<Boolean*>(fields[1].get()), nullptr);
  EXPECT_EQ(fields[1]->prefill_parameter(), "agree");
  EXPECT_NE(dynamic_cast<Signature*>(fields[2].get()), nullptr);
  // Any kind would pass a cast to Field, so the exact type is compared to show that "number" has
  // no class of its own.
  const Field& plain = *fields[3];
  EXPECT_EQ(typeid(plain), typeid(Field));
  EXPECT_EQ(fields[3]->id(), FieldId(std::int64_t{7}));
  EXPECT_EQ(fields[3]->index(), 3);
  // The cast to a reference throws bad_cast if the field has another kind, so the test fails
  // cleanly instead of following a null pointer.
  EXPECT_EQ(dynamic_cast<Option&>(*fields[4]).options(), nlohmann::ordered_json({"Red", "Green"}));

  Form again(service.auth, id);
  // Comparing the pointers shows that the objects are shared, not equal copies. A value set on a
  // field through one Form is therefore visible through the other.
  EXPECT_EQ(again.fields()[1], fields[1]); // the same shared field objects
  EXPECT_EQ(service.requests_for(path), 1u);
  const auto request = service.server.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, path);
  // rfind with position 0 can match only at the start, so a result of 0 means that the header
  // begins with "Bearer ".
  EXPECT_EQ(request.header("Authorization")->rfind("Bearer ", 0), 0u);
}

TEST_F(FormTest, LooksFieldsUpByIdTypeAndName) {
  const std::string id = rqtest::unique_form_id("lookups");
  // The index tells the results apart, since IDs and names nearly collide: "12" and 12, "École"
  // and "ÉCOLE", "date" and "Date". Two names carry outer spaces that are stored as they are.
  service.serve(
      id,
      {field_description("12", "text", "École", 0), field_description(12, "date", "  Name", 1),
       field_description("n2", "text", "ÉCOLE", 2), field_description("n3", "Date", "Tail ", 3),
       field_description("n4", "date", "straße", 4), field_description("n5", "text", "ΟΔΟΣ", 5)});
  Form form(service.auth, id);
  // IDs compare exactly: the text 12 and the number 12 are different fields.
  EXPECT_EQ(form.field_by_id(std::string("12"))->index(), 0);
  EXPECT_EQ(form.field_by_id(std::int64_t{12})->index(), 1);
  EXPECT_THROW(form.field_by_id(std::string("missing")), std::out_of_range);

  // Dereferencing the index is valid because every description served in this test has one.
  const auto indexes = [](const FieldList& list) {
    std::vector<std::int64_t> out;
    for (const auto& field : list)
      out.push_back(*field->index());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::int64_t> found;
  };
  const Case by_name[] = {
      {"école", {0, 2}},
      {"ÉCOLE", {0, 2}},
      {"\u00A0 ÉCOLE\t", {0, 2}},    // no-break space and tab trimmed
      {"\u3000école\u3000", {0, 2}}, // ideographic space trimmed
      {"Name", {}},                  // a stored name with leading spaces is found by nothing
      {"  name", {}},
      {"tail", {}},
      {"STRASSE", {}}, // lower-casing, not case folding
      {"STRAßE", {4}},
      {"\u03BF\u03B4\u03BF\u03C3", {}}, // a capital sigma at the end lower-cases to final sigma
      {"\u03BF\u03B4\u03BF\u03C2", {5}},
      {"ΟΔΟΣ", {5}},
      {"nobody", {}},
  };
  for (const auto& c : by_name) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexes(form.fields_by_name(c.name)), c.found) << c.name;
  }

  // The type asked for is lower-cased but the stored type is compared as it stands. "Date"
  // therefore finds the two "date" fields and misses index 3, whose stored type is "Date".
  EXPECT_EQ(indexes(form.fields_by_type("Date")), (std::vector<std::int64_t>{1, 4}));
  EXPECT_TRUE(form.fields_by_type("signature").empty());
}

TEST_F(FormTest, AFailedLoadCachesNothingAndIsRetried) {
  const std::string id = rqtest::unique_form_id("retry");
  const std::string path = "/api/v1/forms/" + id + "/fields";
  // The "message" member of the error reply becomes the exception's text, next to the status 503.
  service.server.script("GET", path,
                        sandbox::Reply::json({{"message", "Form is being edited"}}, 503));
  Form form(service.auth, id);
  EXPECT_THAT([&] { form.fields(); },
              testing::Throws<APIRequestError>(testing::AllOf(
                  testing::Property(&APIRequestError::status, 503),
                  testing::Property(&APIRequestError::text,
                                    std::optional<std::string>("Form is being edited")))));
  service.serve(id, {field_description("a", "text", "A", 0)});
  // The same Form object is used again after its failure. The two requests counted below show that
  // it asked the server a second time instead of repeating the old error.
  EXPECT_EQ(form.fields_by_name("a").size(), 1u);
  EXPECT_EQ(service.requests_for(path), 2u);
}

TEST_F(FormTest, RefusesMalformedStructures) {
  struct Case {
    std::string name;
    nlohmann::ordered_json reply;
    std::string error; // "type" or the member a lookup error names
  };
  // Each of these descriptions is complete except for one erased member, so the error can only
  // come from that member. The option loses its options but keeps its pre-fill parameter.
  nlohmann::ordered_json no_parameter = field_description("b", "boolean", "Agree", 1);
  no_parameter.erase("prefill_parameter");
  nlohmann::ordered_json no_options = field_description("o", "option", "Pick", 1);
  no_options.erase("options");
  nlohmann::ordered_json no_index = field_description("t", "text", "T", 1);
  no_index.erase("index");
  // A reply that is not an array, or an array with an element that is not an object, is a type
  // error even when a good field comes first. A missing member is a lookup error whose message
  // names the member in quotes.
  const Case cases[] = {
      {"object", nlohmann::ordered_json{{"fields", nlohmann::ordered_json::array()}}, "type"},
      {"numbers", nlohmann::ordered_json::array({1, 2}), "type"},
      {"mixed", nlohmann::ordered_json::array({field_description("a", "text", "A", 0), "text"}),
       "type"},
      {"no-parameter",
       nlohmann::ordered_json::array({field_description("a", "text", "A", 0), no_parameter}),
       "prefill_parameter"},
      {"no-options", nlohmann::ordered_json::array({no_options}), "options"},
      {"no-index", nlohmann::ordered_json::array({no_index}), "index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = rqtest::unique_form_id("bad-" + c.name);
    const std::string path = service.serve_reply(id, c.reply);
    for (int attempt = 0; attempt < 2; ++attempt) { // nothing cached: each attempt asks again
      Form form(service.auth, id);
      SCOPED_TRACE(c.name);
      if (c.error == "type")
        EXPECT_THROW(form.fields(), TypeError);
      else
        EXPECT_THAT([&] { form.fields(); }, testing::ThrowsMessage<std::out_of_range>(
                                                testing::HasSubstr("'" + c.error + "'")));
    }
    // Two attempts must make two requests. In "mixed" and "no-parameter" the first field is valid,
    // so this also shows that no partly read structure stays in the cache.
    EXPECT_EQ(service.requests_for(path), 2u) << c.name;
  }
  // A read-only field needs no pre-fill parameter, and a null index is no index; an empty
  // form is cached like any other.
  const std::string fine = rqtest::unique_form_id("fine");
  auto heading = field_description("h", "readonly", "H", 0);
  // Null and missing differ: a description without "index" is refused, as the "no-index" case
  // shows, while a null one loads with no index.
  heading["index"] = nullptr;
  service.serve(fine, {heading, field_description("t", "text", "T", 1)});
  Form form(service.auth, fine);
  const FieldList& loaded = form.fields();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded[0]->index().has_value());
  EXPECT_EQ(loaded[1]->index(), 1);
  const std::string empty = rqtest::unique_form_id("empty");
  const std::string empty_path = service.serve(empty, {});
  // Each check builds its own temporary Form, so the single request counted afterwards shows that
  // the empty list came from the shared cache and was not taken for "not loaded yet".
  EXPECT_TRUE(Form(service.auth, empty).fields().empty());
  EXPECT_TRUE(Form(service.auth, empty).fields_by_name("x").empty());
  EXPECT_EQ(service.requests_for(empty_path), 1u);
}

TEST_F(FormTest, ThreadsLoadingTogetherShareTheFirstStructure) {
  const std::string id = rqtest::unique_form_id("race");
  service.serve(id, {field_description("a", "text", "A", 0)});
  // The vector gets its full size before the threads start, and each thread writes only its own
  // slot, so the writes need no lock. The joins come before the slots are read.
  std::vector<FieldPtr> seen(6);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = Form(service.auth, id).fields().front(); });
  for (auto& thread : threads)
    thread.join();
  // The number of requests is not checked, so threads may fetch at the same time. What must hold
  // is that each of them returns the structure that ended up in the cache, not a copy of its own.
  for (const auto& field : seen)
    EXPECT_EQ(field, Form(service.auth, id).fields().front());
}
