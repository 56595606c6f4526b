// The simulator's checks: it must refuse every token and URL the real service would.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_text/codec.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using sandbox::SandboxService;
using testing::HasSubstr;

// Whole seconds since the Unix epoch, the unit a token's dates are counted in. The clock moves on
// between this call and the service's check, so cases built on it need a margin of more than a
// moment.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One part of a token: the JSON as compact text, then base64url. The text keeps the members in the
// order they were written.
std::string segment(const ordered_json& value) {
  return codec::base64url_encode(value.dump(), false);
}

// Signs with HMAC-SHA256 whatever `head` claims, so a test can give a head that names another
// algorithm, or none that can be read, and see what the service makes of it. The default key is
// the one the fixture's account has.
std::string token(const ordered_json& claims, const std::string& key = "api-key",
                  const ordered_json& head = {{"alg", "HS256"}, {"typ", "JWT"}}) {
  // The signature covers the encoded text, not the JSON, so the same string is signed and sent.
  const auto input = segment(head) + "." + segment(claims);
  return input + "." +
         codec::base64url_encode(codec::hmac(codec::HashAlgorithm::sha256, key, input), false);
}

// Claims the service accepts: issuer and account are those of the fixture below. Tests change one
// claim at a time, so a refusal can only come from that change. The dates are taken anew at each
// call and the token lasts 60 seconds.
ordered_json good_claims() {
  return {{"iss", "sandbox.test"}, {"sub", "RQA-77"}, {"aud", "api"},
          {"iat", now()},          {"nbf", now()},    {"exp", now() + 60}};
}

class Sandbox : public testing::Test {
protected:
  SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  // Declared after `service` because it is built from the service's address; it is also destroyed
  // before it.
  rqtest::ScopedSettings settings{service.base_url(), "sandbox.test"};

  // Added as "Demo", while the tests ask for "demo" and "DEMO": letter case in a form's name must
  // not matter, and answers give it in lower case.
  void SetUp() override { service.add_form("Demo", SandboxService::demo_form_fields()); }
  // Runs before the fixture's members are destroyed, so the client's kept connections are closed
  // while the service still exists.
  void TearDown() override { request().close_idle_connections(); }

  struct Answer {
    int status;
    std::string body;
    // Parses at each call and throws if the body is not JSON. It suits successful replies; for a
    // refusal `body` holds only the error's text.
    ordered_json json() const { return ordered_json::parse(body); }
  };

  // Makes one kind of result of both outcomes, as the client returns a good reply but throws on a
  // refused one. With an empty `bearer` the header is still sent, with no token after "Bearer ".
  Answer get(const std::string& path, const std::string& bearer) {
    RequestOptions options;
    options.headers = {{"Authorization", "Bearer " + bearer}};
    try {
      const auto reply = request()("GET", service.base_url() + path, options);
      return {reply.status(), reply.body()};
    } catch (const APIRequestError& error) {
      return {error.status(), error.text().value_or("")};
    }
  }
};

TEST_F(Sandbox, ServesFieldsOnlyForAValidToken) {
  APIAuthenticator auth("RQA-77", "api-key");
  // This token comes from the library's own authenticator, so the check shows that client and
  // service agree; the tokens further down are built by hand.
  const auto fields = get("/api/v1/forms/demo/fields", auth.get_access_token());
  ASSERT_EQ(fields.status, 200) << fields.body;
  EXPECT_EQ(fields.json(), SandboxService::demo_form_fields());

  // Returns fresh good claims with one changed. A null value removes the claim instead of storing
  // a JSON null, which is how the "no expiry" case is made.
  const auto with = [](const char* name, ordered_json value) {
    auto claims = good_claims();
    if (value.is_null())
      claims.erase(name);
    else
      claims[name] = std::move(value);
    return claims;
  };
  // All of these get the same 401, so the message is what shows which check refused the token.
  // Expired cases only grow older while the test runs; those set in the future are 600 seconds or
  // more ahead, so a slow run does not make them valid. With now() at 1000, the fractional cases
  // carry an nbf or iat of 4600.5 and an exp of 994.5.
  const struct {
    const char* name;
    std::string token;
    const char* message;
  } refused[] = {
      {"another key", token(good_claims(), "other-key"), "signature does not verify"},
      {"unsigned", segment({{"alg", "none"}}) + "." + segment(good_claims()) + ".",
       "must be signed with HS256"},
      {"HS512", token(good_claims(), "api-key", {{"alg", "HS512"}}), "must be signed with HS256"},
      {"another issuer", token(with("iss", "example.com")), "not for this service"},
      {"webhook audience", token(with("aud", "webhook")), "not for this service"},
      {"unknown account", token(with("sub", "RQA-78")), "unknown account"},
      {"expired", token(with("exp", now() - 10)), "has expired"},
      {"no expiry", token(with("exp", nullptr)), "no expiry"},
      {"from the future", token(with("nbf", now() + 600)), "not valid yet"},
      // A token's dates are JSON numbers, fractions included, and compared as numbers.
      {"from an hour and a half second on", token(with("nbf", static_cast<double>(now()) + 3600.5)),
       "not valid yet"},
      {"issued an hour and a half second on",
       token(with("iat", static_cast<double>(now()) + 3600.5)), "not valid yet"},
      {"expired a fraction past the leeway", token(with("exp", static_cast<double>(now()) - 5.5)),
       "has expired"},
      {"expiry as text", token(with("exp", std::to_string(now() + 60))), "no expiry"},
      {"not-before as text", token(with("nbf", std::to_string(now() - 60))), "nbf is not a time"},
      {"issued-at as text", token(with("iat", std::to_string(now() - 60))), "iat is not a time"},
      {"algorithm a number", token(good_claims(), "api-key", {{"alg", 5}}),
       "must be signed with HS256"},
      {"algorithm a list", token(good_claims(), "api-key", {{"alg", {"HS256"}}}),
       "must be signed with HS256"},
      {"algorithm null", token(good_claims(), "api-key", {{"alg", nullptr}}),
       "must be signed with HS256"},
      {"malformed", "abc.def", "malformed"},
      {"not base64", "a*b.c*d.e*f", "malformed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto reply = get("/api/v1/forms/demo/fields", c.token);
    EXPECT_EQ(reply.status, 401);
    // The gate hands over the reply's "message" as the error's text.
    EXPECT_THAT(reply.body, HasSubstr(c.message));
  }
  // A good token for a form that does not exist: past the token check, the answer is 404 and not
  // 401.
  EXPECT_EQ(get("/api/v1/forms/nothing/fields", token(good_claims())).status, 404);

  // The other side of the limits. UINT64_MAX is 18446744073709551615; read into a signed 64-bit
  // integer it would turn into -1, a time long past, and the token would wrongly count as expired.
  const struct {
    const char* name;
    ordered_json claims;
  } accepted[] = {
      {"a fractional expiry", with("exp", static_cast<double>(now()) + 60.25)},
      {"a fractional start time", with("nbf", static_cast<double>(now()) - 0.5)},
      {"a fractional issue time within the leeway", with("iat", static_cast<double>(now()) + 0.5)},
      {"an expiry past the largest signed 64-bit number", with("exp", UINT64_MAX)},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const auto reply = get("/api/v1/forms/demo/fields", token(c.claims));
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

TEST_F(Sandbox, ChecksPreFilledUrlsAndReportsTheirValues) {
  auto auth = std::make_shared<APIAuthenticator>("RQA-77", "api-key");
  PreFilledForm form(auth, "DEMO", "prefill-key");
  // The name is found although the form spells it "First name". The accented letter and the "&"
  // must survive being encoded into the URL and read back; the last argument locks the value.
  form.pre_fill(*form.fields_by_name("first name").front(), "Zoé & co", true);
  form.pre_fill(*form.fields_by_name("Team").front(), "Blue");
  const auto url = form.get_url();
  // get() puts the service's address in front again, so only the path and query are kept.
  const auto path = url.substr(service.base_url().size());

  // No token is given: the link's own signature is what admits it.
  const auto checked = get(path, "");
  ASSERT_EQ(checked.status, 200) << checked.body;
  // Objects of ordered_json compare member by member in order, so the order of the members in the
  // answer counts too.
  EXPECT_EQ(checked.json(), ordered_json::parse(R"({"form":"demo","hash":"sha256","fields":[
              {"parameter":"first_name","name":"First name","value":"Zoé & co","locked":true},
              {"parameter":"team","name":"Team","value":"Blue","locked":false}],"unknown":[]})"));

  // Each case alters one thing and keeps the old signature, or drops the signature. The texts
  // searched for must occur in the link: replace() throws std::out_of_range when find() gives
  // npos. The number is the length of the text replaced, such as 9 for "&pf_ro1=1".
  const struct {
    const char* name;
    std::string path;
  } forged[] = {
      {"value changed", std::string(path).replace(path.find("Blue"), 4, "Red!")},
      {"lock removed", std::string(path).replace(path.find("&pf_ro1=1"), 9, "")},
      {"other form", std::string(path).replace(path.find("/demo?"), 6, "/demo2?")},
      {"no signature", path.substr(0, path.find("&pf_s="))},
      {"hash renamed", std::string(path).replace(path.find("sha256"), 6, "sha384")},
  };
  // Makes the "/demo2?" case meaningful: without this form the answer would be 404 for an unknown
  // form, not 403 for a signature made for another one.
  service.add_form("demo2", SandboxService::demo_form_fields());
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.path, "").status, 403) << c.path;
  }
  // The signature here is wrong as well, yet the answer is 404: an unknown form is reported ahead
  // of a bad signature.
  EXPECT_EQ(get("/form/nothing?pf_h=sha256&pf_s=x", "").status, 404);
}

// The page a browser gets draws each field as what it is, and escapes what came from outside.
TEST_F(Sandbox, DrawsEachKindOfFieldOnTheFormsPage) {
  auto fields = SandboxService::demo_form_fields();
  // The page numbers fields from 1, so fields[12] is drawn as "field-13" and fields[5], the team
  // list, as "field-6".
  fields[12]["name"] = "Comments";
  // Holds angle brackets, quotes and an ampersand, so that the option shows the escaping both
  // inside an attribute and as text.
  fields[5]["options"].push_back("<b>\"Gold\" & co</b>");
  fields.push_back({{"id", 113},
                    {"type", "text"},
                    {"name", "<script>x</script>"},
                    {"index", 13},
                    {"prefill_parameter", "nick"}});
  // A form of its own: the library keeps each form's fields it has read for the whole process.
  service.add_form("kinds", fields);
  auto auth = std::make_shared<APIAuthenticator>("RQA-77", "api-key");
  PreFilledForm form(auth, "kinds", "prefill-key");
  // Fills the first field of that name. A failed ASSERT leaves only this lambda, not the test, but
  // it keeps front() from being called on an empty list.
  const auto fill = [&](const char* name, const char* value, bool locked) {
    const auto named = form.fields_by_name(name);
    ASSERT_FALSE(named.empty()) << name;
    form.pre_fill(*named.front(), value, locked);
  };
  fill("Team", "Blue", false);
  // The link carries this as "true", which is the value the page is expected to show below.
  fill("Newsletter", "yes", true);
  fill("Date of birth", "1990-07-14", false);
  fill("Comments", "One\nTwo <i>", false);
  fill("<script>x</script>", "\"><img src=x>", false);
  const auto url = form.get_url();

  // The Accept header selects the HTML page; the same kind of link fetched through get() is
  // answered in JSON.
  RequestOptions html;
  html.headers = {{"Accept", "text/html"}};
  const auto page = request()("GET", url, html).body();
  // Exact pieces of the page, so even a changed order of attributes fails here. Browsers do not
  // submit disabled inputs, which is why the locked check box has a hidden input beside it. HTML
  // drops a line break directly after a textarea's opening tag, so the page writes one of its own
  // before the value.
  const struct {
    const char* what;
    const char* drawn;
  } kinds[] = {
      {"a text block as text", "<p class=\"content\">Welcome! Please check your details.</p>"},
      {"a locked, ticked check box: disabled, its value sent as the link gives it",
       "<input type=\"hidden\" name=\"newsletter\" value=\"true\"><label><input "
       "type=\"checkbox\" id=\"field-7\" disabled value=\"true\" checked>Newsletter</label>"},
      {"an option list with the link's choice",
       "<select id=\"field-6\" name=\"team\"><option value=\"\">Choose…</option><option "
       "value=\"Red\">Red</option><option value=\"Green\">Green</option><option "
       "value=\"Blue\" selected>Blue</option>"},
      {"an option escaped",
       "<option value=\"&lt;b&gt;&quot;Gold&quot; &amp; co&lt;/b&gt;\">&lt;b&gt;&quot;Gold&quot; "
       "&amp; co&lt;/b&gt;</option>"},
      {"a date input", "<input type=\"date\" id=\"field-5\" name=\"birth_date\" "
                       "value=\"1990-07-14\">"},
      {"a text area",
       "<textarea id=\"field-13\" name=\"comments\">\nOne\nTwo &lt;i&gt;</textarea>"},
      {"an upload, disabled", "<input type=\"file\" id=\"field-11\" disabled><small>A file is "
                              "uploaded on the service"},
      {"a signature, disabled", "id=\"field-12\" disabled placeholder=\"Signature\"><small>Signed "
                                "on the service"},
      {"the first of two fields named alike", "Email<span class=\"which\">(1 of 2, ID 103)</span>"},
      {"the second of two fields named alike",
       "Email<span class=\"which\">(2 of 2, ID 108)</span>"},
      {"a name and a value escaped",
       "&lt;script&gt;x&lt;/script&gt;</label><input id=\"field-14\" name=\"nick\" "
       "value=\"&quot;&gt;&lt;img src=x&gt;\">"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    EXPECT_THAT(page, testing::HasSubstr(kind.drawn));
  }
  // The table only shows that escaped copies are present; these two checks show that no raw copy
  // stands elsewhere on the page.
  EXPECT_THAT(page, testing::Not(testing::HasSubstr("<script>")));
  EXPECT_THAT(page, testing::Not(testing::HasSubstr("<img")));
  // Nothing secret is on the page.
  EXPECT_THAT(page, testing::Not(testing::HasSubstr("prefill-key")));
  EXPECT_THAT(page, testing::Not(testing::HasSubstr("api-key")));
}

TEST_F(Sandbox, RefusesBadQueriesWithAMessage) {
  // One token serves every request of this test, so they must all be done within its 60 seconds.
  const std::string bearer = token(good_claims());
  // A limit of 0 is refused like one that is no number, and 2024-02-30 has the shape of a date but
  // is no day of the calendar. The last case is accepted and finds an empty list, because the
  // fixture adds a form but no entries.
  const struct {
    std::string path;
    int status;
    const char* message;
  } cases[] = {
      {"/api/v1/entries/search", 400, "query is required"},
      {"/api/v1/entries/search?query=x&limit=abc", 400, "limit must be a whole number"},
      {"/api/v1/entries/search?query=x&limit=0", 400, "limit must be a whole number"},
      {"/api/v1/entries/search?query=x&offset=-1", 400, "offset must be a whole number"},
      {"/api/v1/forms/demo/entries/by/dates", 400, "start_date is required"},
      {"/api/v1/forms/demo/entries/by/dates?start_date=2024-02-30", 400,
       "start_date must be a date"},
      {"/api/v1/forms/demo/entries/by/dates?start_date=2024-03-01&end_date=tomorrow", 400,
       "end_date must be a date"},
      {"/api/v1/forms/demo/entries/by/dates?start_date=2024-03-01&timezone=Nowhere", 400,
       "Unknown time zone"},
      {"/api/v1/forms/demo/entries/by/dates?start_date=2024-03-01&structure=maybe", 400,
       "structure must be true or false"},
      {"/api/v1/forms/none/entries/by/dates?start_date=2024-03-01", 404, "Form not found."},
      {"/api/v1/entries/search?query=latest", 200, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = get(c.path, bearer);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.message));
  }
  // The same query got 200 above, so the missing token alone causes this 401.
  EXPECT_EQ(get("/api/v1/entries/search?query=latest", "").status, 401);

  // In these braces a pair that starts with a string becomes a member of an object, while {1, 2}
  // and {"RQ-1"} stay lists. Apart from the first, each body has one fault: the list must hold
  // strings, "structure" must be given, and "timezone", when given, must be a known name.
  const struct {
    ordered_json body;
    const char* message;
  } batches[] = {
      {ordered_json::array(), "must be a JSON object"},
      {{{"reference_numbers", "RQ-1"}, {"structure", true}}, "reference_numbers must be a list"},
      {{{"reference_numbers", {1, 2}}, {"structure", true}}, "reference_numbers must be a list"},
      {{{"reference_numbers", {"RQ-1"}}}, "structure must be true or false"},
      {{{"reference_numbers", {"RQ-1"}}, {"structure", true}, {"timezone", 3}}, "timezone must be"},
      {{{"reference_numbers", {"RQ-1"}}, {"structure", true}, {"timezone", "Nowhere"}},
       "Unknown time zone"},
  };
  for (const auto& c : batches) {
    SCOPED_TRACE(c.body.dump());
    RequestOptions options;
    options.headers = {{"Authorization", "Bearer " + bearer}};
    options.json = c.body;
    // get() sends only GET requests, so the thrown error is matched here directly. A call that
    // does not throw fails the check, as does an error without a text.
    EXPECT_THAT(
        [&] {
          request()("POST", service.base_url() + "/api/v1/forms/demo/entries/batch", options);
        },
        testing::Throws<APIRequestError>(testing::AllOf(
            testing::Property(&APIRequestError::status, 400),
            testing::Property(&APIRequestError::text, testing::Optional(HasSubstr(c.message))))));
  }
}

// Found by fuzzing: a refusal that echoed bytes which are not UTF-8 failed to be written.
TEST_F(Sandbox, RefusesRequestsWhosePathIsNotUtf8) {
  const sandbox::Pairs headers = {{"Authorization", "Bearer " + token(good_claims())}};
  // 0xF1 opens a four-byte sequence but a plain "t" follows it, and 0xFF and 0xFE occur nowhere in
  // UTF-8. The first path is broken in the route's name, the second in the reference number.
  for (const std::string path : {"/api/v1/attachmen\xF1ts/u1", "/api/v1/entries/RQ-\xFF\xFE"}) {
    SCOPED_TRACE(path);
    // The request is handed to the server's code directly, without an HTTP client in between, so
    // the raw bytes arrive as written.
    const auto reply = service.server().answer(sandbox::describe_request("GET", path, headers, {}));
    EXPECT_EQ(reply.status, 404) << path;
    // parse() throws on invalid UTF-8, so this also shows that the bad bytes were not copied into
    // the reply.
    EXPECT_TRUE(ordered_json::parse(reply.body).contains("message")) << reply.body;
  }
}

TEST_F(Sandbox, SeedsEntriesOnlyOfKnownFormsAndFields) {
  // Builds a seed of one good entry with `changes` laid over it. update() replaces whole members:
  // a new "values" takes the place of the old one and is not merged with it.
  const auto entry = [](const ordered_json& changes) {
    ordered_json item = {{"form", "demo"},
                         {"reference_number", "RQ-9"},
                         {"date_submitted", "2024-03-05T14:30:00+01:00"},
                         {"values", {{"101", "Ann"}}}};
    item.update(changes);
    return ordered_json{{"entries", {item}}};
  };
  // No changes: the entry as it stands must be accepted, which also puts RQ-9 in place for the
  // duplicate case below.
  service.add_forms(entry(ordered_json::object()));
  const auto stored = service.state().entry("RQ-9");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->form_id, "demo");
  // Midnight UTC on that day is 1709596800, and 13 hours 30 minutes add 48600. Ignoring the +01:00
  // offset would give 3600 more.
  EXPECT_EQ(stored->submitted.time_since_epoch().count(), 1709645400); // 13:30 UTC

  // The first case depends on RQ-9 being stored above. The next four use new reference numbers, so
  // being a duplicate cannot be what refuses them. A date without a time and a day that does not
  // exist get the same message.
  const struct {
    ordered_json seed;
    const char* message;
  } refused[] = {
      {entry(ordered_json::object()), "RQ-9 exists already"},
      {entry({{"reference_number", "RQ-10"}, {"form", "nothing"}}), "no form \"nothing\""},
      {entry({{"reference_number", "RQ-11"}, {"values", {{"999", "x"}}}}), "no field with ID 999"},
      {entry({{"reference_number", "RQ-12"}, {"date_submitted", "2024-03-05"}}),
       "not a date and time"},
      {entry({{"reference_number", "RQ-13"}, {"date_submitted", "2024-02-30T10:00:00Z"}}),
       "not a date and time"},
      {ordered_json{{"entries", {{{"form", "demo"}}}}}, "needs \"reference_number\""},
      {ordered_json{{"forms", {{"x", "not a list"}}}}, "not a JSON array"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.seed.dump());
    // Checks both the type of the exception and its text, so a refusal for some other reason does
    // not pass.
    EXPECT_THAT([&] { service.add_forms(c.seed); },
                testing::ThrowsMessage<std::invalid_argument>(HasSubstr(c.message)));
  }
}

} // namespace
