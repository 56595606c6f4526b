// How the sandbox finds what an address names: reference numbers in any letter case, on every
// route that takes one, and the attachment pages that Upload::url() points at.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "ravenquill_api/ravenquill_api.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_text/codec.hpp"
#include "signed_in_client.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;

// The tests name the three generated entries outright, as RQ-G000001 to RQ-G000003, and also use
// the RQ-100x entries, so both sets must be in the service before a test body runs.
class EntryAddresses : public rqtest::SignedInClient {
protected:
  // An override replaces the base's SetUp, so it is called here first: the service and the
  // signed-in client have to be ready before entries are generated.
  void SetUp() override {
    SignedInClient::SetUp();
    service.generate_demo_entries(3);
  }

  // Turns a result into values that can be compared without a null check. A request that got no
  // reply becomes status 0, which no HTTP reply has, so the caller's comparison with 200 fails and
  // nothing is dereferenced.
  static std::pair<int, std::string> answer(const httplib::Result& result) {
    return result ? std::pair{result->status, result->body} : std::pair{0, std::string()};
  }
};

// Each row sends one request with the number in another letter case and looks for a piece of the
// answer. The rows run in order against one service, and some of them change RQ-G000002, so a row
// added or moved must allow for the tag, share and revision made by the others.
TEST_F(EntryAddresses, ReferenceNumbersAreMatchedInAnyLetterCase) {
  const auto json = [](const ordered_json& body) { return body.dump(); };
  const struct {
    const char* what;
    std::function<httplib::Result(httplib::Client&)> send;
    const char* answered; // a piece of the body that shows the entry was found
    // Looks at the stored state after the reply. An empty function tests false, so a row with {}
    // is judged by its reply alone.
    std::function<void()> then;
  } routes[] = {
      {"one entry",
       [](httplib::Client& c) { return c.Get("/api/v1/entries/rq-g000002"); },
       "\"reference_number\":\"RQ-G000002\"",
       {}},
      {"a batch",
       [&](httplib::Client& c) {
         return c.Post("/api/v1/forms/signup/entries/batch",
                       json({{"reference_numbers", {"rq-g000002", "Rq-G000003"}},
                             {"structure", false},
                             {"timezone", nullptr}}),
                       "application/json");
       },
       "\"reference_number\":\"RQ-G000003\"",
       {}},
      {"its PDF",
       [](httplib::Client& c) { return c.Get("/api/v1/entries/rq-g000002.pdf"); },
       "%PDF-",
       {}},
      {"its tags",
       [](httplib::Client& c) { return c.Get("/api/v1/entries/rQ-g000002/tags"); },
       "\"system_tags\"",
       {}},
      {"a tag added",
       [](httplib::Client& c) {
         return c.Post("/api/v1/entries/rq-g000002/tags",
                       httplib::MultipartFormDataItems{{"tag", "checked", "", ""}});
       },
       "Tag added.",
       [this] {
         // The entry is looked up in its stored spelling, so the tag has to have reached the
         // existing entry.
         EXPECT_THAT(service.state().entry("RQ-G000002")->tags, testing::Contains("checked"));
       }},
      {"shared",
       [&](httplib::Client& c) {
         return c.Post("/api/v1/entries/rq-g000002/share", json({{"emails", {"bo@example.org"}}}),
                       "application/json");
       },
       "Shared.",
       [this] {
         // Recorded under the entry's own reference number.
         ASSERT_EQ(service.state().shares().size(), 1u);
         // The request said rq-g000002; a share that kept the spelling of the address would fail
         // this comparison.
         EXPECT_EQ(service.state().shares()[0].reference_number, "RQ-G000002");
       }},
      {"a revision",
       [](httplib::Client& c) {
         // The hash is the SHA-1 of the value being replaced, so this row needs the generated
         // entry to hold "Bo" in field 101 when it runs.
         return c.Post("/api/v1/entries/rq-g000002/fields/101/revisions",
                       httplib::MultipartFormDataItems{
                           {"new_value", "Bodil", "", ""},
                           {"hash", codec::hex_digest(codec::Digest::sha1, "Bo"), "", ""}});
       },
       "\"code\":\"ok\"",
       [this] { EXPECT_EQ(service.state().entry("RQ-G000002")->values["101"], "Bodil"); }},
      {"a search",
       [](httplib::Client& c) { return c.Get("/api/v1/entries/search?query=rq-g000002"); },
       "\"reference_number\":\"RQ-G000002\"",
       {}},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.what);
    const auto [status, body] = answer(route.send(client));
    EXPECT_EQ(status, 200) << body;
    EXPECT_THAT(body, HasSubstr(route.answered));
    if (route.then)
      route.then();
  }

  // A batch that names an entry twice, in two cases, has it once.
  const auto twice = answer(
      client.Post("/api/v1/forms/signup/entries/batch",
                  json({{"reference_numbers", {"rq-g000001", "RQ-G000001"}}, {"structure", false}}),
                  "application/json"));
  // Stops here on a failure, since the next line would otherwise parse an error reply and look for
  // entries in it.
  ASSERT_EQ(twice.first, 200) << twice.second;
  EXPECT_EQ(ordered_json::parse(twice.second)["entries"].size(), 1u);
  // An entry cannot be stored twice under one number written in two cases.
  sandbox::StoredEntry copy = *service.state().entry("RQ-1002");
  // Only the letter case of the number differs from the stored entry, so the exception can be put
  // down to the number alone.
  copy.reference_number = "rq-1002";
  EXPECT_THROW(service.state().add_entry(copy), std::invalid_argument);
}

// Follows an attachment from its upload, through an entry's field and the library's Upload, to the
// page at its address, then visits that page with several kinds of credentials.
TEST_F(EntryAddresses, AnAttachmentsPageServesItsFileToTheAccountHolder) {
  static constexpr char kNote[] = "A note\0with a zero byte\n";
  // The length is given because a string built from the pointer alone would end at the zero byte,
  // after the 6 characters of "A note". The array has 25 bytes with its terminator, so 24 are
  // kept.
  const std::string bytes(kNote, sizeof kNote - 1);
  const auto uploaded = answer(
      client.Post("/api/v1/attachments",
                  httplib::MultipartFormDataItems{{"form_id", "signup", "", ""},
                                                  {"110", bytes, "note.txt", "text/plain"}}));
  ASSERT_EQ(uploaded.first, 200) << uploaded.second;
  const std::string id = ordered_json::parse(uploaded.second)["files"][0]["id"];
  // The upload alone belongs to no entry. Writing its id into field 110 is what lets the library
  // find it from RQ-1001.
  service.state().set_value("RQ-1001", "110", {{"filename", "note.txt"}, {"attachment_id", id}});

  // The address the library gives the stored attachment.
  const auto entry = FormEntry::fetch(auth, "RQ-1001");
  // The cast gives null when the field is not an Upload, which the next line checks before the
  // pointer is used.
  const auto upload = std::dynamic_pointer_cast<Upload>(entry->fields_by_name("Photo").at(0));
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(upload->url().has_value());
  ASSERT_EQ(*upload->url(), service.base_url() + "/attachments/" + id);
  // The client below already holds the scheme, host and port, so only the path is passed to it.
  const std::string path = upload->url()->substr(service.base_url().size());

  // A client of its own, with no default headers: each visit carries just the credentials its row
  // gives.
  httplib::Client browser(service.base_url());
  // A browser that has not signed in is asked to.
  const auto anonymous = browser.Get(path);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  // This header is what makes a browser show its sign-in prompt; a bare 401 would leave the user
  // with an error page.
  EXPECT_THAT(anonymous->get_header_value("WWW-Authenticate"), HasSubstr("Basic realm="));
  EXPECT_THAT(anonymous->body, HasSubstr("for the account holder"));
  EXPECT_THAT(anonymous->body, testing::Not(HasSubstr("api-key")));

  // For Basic credentials the account ID is the user name and the API key the password. The
  // refused rows each spoil one thing, down to a single letter of the key, and malformed headers
  // must give 401 as well.
  const struct {
    const char* who;
    httplib::Headers headers;
    int status;
  } visitors[] = {
      {"the account holder", {httplib::make_basic_authentication_header("RQA-77", "api-key")}, 200},
      {"a program with a token", {{"Authorization", "Bearer " + auth->get_access_token()}}, 200},
      {"a wrong API key", {httplib::make_basic_authentication_header("RQA-77", "api-kez")}, 401},
      {"another account", {httplib::make_basic_authentication_header("RQA-78", "api-key")}, 401},
      {"no password", {{"Authorization", "Basic UlFBLTc3"}}, 401},
      {"not base64", {{"Authorization", "Basic ***"}}, 401},
  };
  for (const auto& visitor : visitors) {
    SCOPED_TRACE(visitor.who);
    const auto reply = browser.Get(path, visitor.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, visitor.status);
    if (visitor.status != 200)
      continue;
    // Comparing the whole string includes its length, so a body cut at the zero byte would fail.
    EXPECT_EQ(reply->body, bytes);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(reply->get_header_value("Content-Disposition"), "inline; filename=\"note.txt\"");
    // Whatever was uploaded does not run as one of the sandbox's own pages.
    EXPECT_EQ(reply->get_header_value("Content-Security-Policy"), "sandbox");
  }

  // Sent with good credentials, so that the answer is about the unknown id and not a 401.
  const auto unknown = browser.Get(
      "/attachments/att-nothing", {httplib::make_basic_authentication_header("RQA-77", "api-key")});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(unknown->body, HasSubstr("Attachment not found."));
}

} // namespace
