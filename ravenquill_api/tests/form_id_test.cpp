// A form ID from outside (a link pasted by a user, say) names one form: in the fields request and
// in a pre-filled URL it is one path segment, and never reaches another path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ravenquill_api/form.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_text/unicode.hpp"
#include "sandbox_fixture.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;

namespace {

class FormIds : public rqtest::SandboxTest {};

TEST_F(FormIds, AFormIdIsOnePathSegmentOfTheFieldsRequestAndThePreFilledUrl) {
  const struct {
    const char* id;
    const char* segment; // as sent; the IDs of forms are lower case
  } cases[] = {
      {"signup", "signup"},     {"SignUp", "signup"},
      {"sign up", "sign%20up"}, {"signup?lang=fr", "signup%3Flang%3Dfr"},
      {"a/b", "a%2Fb"},         {"x/../../entries/RQ-1001", "x%2F..%2F..%2Fentries%2Frq-1001"},
      {"%2F", "%252f"},
  };
  service.add_demo();
  std::set<std::string> loaded; // a form's structure is fetched once per process
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string form_id = unicode::to_lower(c.id);
    service.add_form(form_id, sandbox::SandboxService::demo_form_fields());

    const std::size_t before = service.server().request_count();
    Form form(auth, c.id);
    EXPECT_FALSE(form.fields().empty());
    if (loaded.insert(form_id).second) {
      EXPECT_EQ(service.server().request_count(), before + 1);
      EXPECT_EQ(last_request().target, "/api/v1/forms/" + std::string(c.segment) + "/fields");
    }

    // The sandbox finds the form of the URL's path and checks its signature over the same ID.
    PreFilledForm prefilled(auth, c.id, "prefill-key");
    prefilled.pre_fill(*prefilled.fields_by_name("Email").at(0), "zoe@example.org", true);
    const std::string url = prefilled.get_url();
    EXPECT_THAT(url, testing::StartsWith(service.base_url() + "/form/" + c.segment + "?"));
    const Reply reply = request()("GET", url);
    EXPECT_EQ(reply.json().at("form"), form_id) << reply.body();
    EXPECT_EQ(last_request().target.substr(0, last_request().target.find('?')),
              "/form/" + std::string(c.segment));
  }
}

TEST_F(FormIds, AnIdThatNamesNoSegmentIsRefusedBeforeAnyRequest) {
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    const std::size_t before = service.server().request_count();
    Form form(auth, id);
    EXPECT_THAT([&] { form.fields(); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("Invalid form ID: '" + std::string(id) + "'")));
    PreFilledForm prefilled(auth, id, "prefill-key");
    EXPECT_THROW(prefilled.get_url(), std::invalid_argument);
    EXPECT_EQ(service.server().request_count(), before);
  }
}

TEST_F(FormIds, AnUploadsPageNamesItsUploadAsOneSegment) {
  Upload upload(std::int64_t{1}, "upload", "Files");
  upload.upload_id("a/../b");
  EXPECT_EQ(upload.url(), service.base_url() + "/attachments/a%2F..%2Fb");
  Upload parent(std::int64_t{1}, "upload", "Files");
  parent.upload_id("..");
  EXPECT_THROW(parent.url(), std::invalid_argument);
}

} // namespace
