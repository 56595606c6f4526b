// Every value the sandbox stores can be served back: what a download, a document or an answer in
// JSON could not carry is refused when it is sent, or shown safely.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "ravenquill_api/ravenquill_api.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "raw_connection.hpp"
#include "signed_in_client.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using testing::HasSubstr;

using ServedBack = rqtest::SignedInClient;

TEST_F(ServedBack, WhatCouldNotBeServedIsRefusedWhenSent) {
  const struct {
    const char* what;
    std::string path;
    httplib::MultipartFormDataItems parts;
    const char* says;
  } cases[] = {
      {"a submission of its context alone",
       "/api/v1/forms/signup/entries",
       {{"form_context", "campaign 7", "", ""}},
       "at least one field"},
      {"a tag that is not UTF-8",
       "/api/v1/entries/RQ-1001/tags",
       {{"tag", "caf\xE9", "", ""}},
       "not UTF-8"},
      {"a file name that is not UTF-8",
       "/api/v1/attachments",
       {{"form_id", "signup", "", ""}, {"110", "photo", "caf\xE9.jpg", "image/jpeg"}},
       "not UTF-8"},
      {"a content type with a line break",
       "/api/v1/attachments",
       {{"form_id", "signup", "", ""}, {"110", "photo", "ann.jpg", "image/jpeg\rX: y"}},
       "line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = client.Post(c.path, c.parts);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_THAT(reply->body, HasSubstr(c.says));
  }
  EXPECT_EQ(service.state().entry("RQ-1001")->tags, std::vector<std::string>{});
}

// A pre-filled form's submission proves itself by its link: one that does not verify is answered
// from its request line, and its body (here announced and never sent) is not waited for.
TEST_F(ServedBack, ASubmissionWhoseLinkDoesNotVerifyIsRefusedBeforeItsBody) {
  rqtest::RawConnection connection(service.port());
  ASSERT_TRUE(connection.send("POST /form/signup?first_name=Ann&pf_s=forged HTTP/1.1\r\nHost: "
                              "sandbox\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 100000000\r\n\r\n"));
  const std::string reply = connection.read_reply();
  EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 403"));
}

// Even a link that verifies takes a form's worth of body, not the server's whole limit.
TEST_F(ServedBack, ASubmissionThroughItsLinkTakesAFormsWorthOfBody) {
  PreFilledForm form(auth, "signup", "prefill-key");
  const std::string url = form.get_url();
  const std::string target = url.substr(url.find("/form/"));
  // 50 MiB: within what the sandbox takes for an upload, far beyond a form's worth.
  rqtest::RawConnection connection(service.port());
  ASSERT_TRUE(connection.send("POST " + target +
                              " HTTP/1.1\r\nHost: sandbox\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(std::size_t{50} << 20) + "\r\n\r\n"));
  EXPECT_EQ(rqtest::status_of(connection.read_reply()), 413);
  // A form's own body is taken.
  httplib::Client browser(service.base_url());
  const auto taken = browser.Post(target, "first_name=Ann", "application/x-www-form-urlencoded");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200) << taken->body;
}

TEST_F(ServedBack, AnEntryWithNoncharactersHasItsDocument) {
  const std::string reference = FormEntry::submit(
      auth, "signup",
      {{FieldId(std::int64_t{101}), "a\xEF\xBF\xBE b\xEF\xB7\x90 c\xF4\x8F\xBF\xBF"}});
  const auto reply = client.Get("/api/v1/entries/" + reference + ".pdf");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.starts_with("%PDF"));
}

TEST(SandboxOptions, ASizeBeyondWhatIsHeldExactlyIsAUsageError) {
  const std::string sandbox = rqtest::beside_test_program(RAVENQUILL_SANDBOX);
  for (const char* size : {"18446744073709551615", "9007199254740993", "-1", "lots"}) {
    SCOPED_TRACE(size);
    const auto result = rqtest::run_command("RAVENQUILL_API_KEY=k RAVENQUILL_PREFILL_KEY=p '" +
                                            sandbox + "' --max-upload " + size + " </dev/null");
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_THAT(result.output, HasSubstr("--max-upload needs a number of bytes"));
  }
}

} // namespace
