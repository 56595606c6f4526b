// The whole loop on one machine: entries submitted to the sandbox (through the API or through a
// pre-filled form's page) reach a webhook receiver, verify, and read back as the typed entries
// that were submitted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "child_program.hpp"
#include "ravenquill_api/ravenquill_api.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "support.hpp"

namespace {

using namespace ravenquill;
using nlohmann::ordered_json;
using sandbox::SandboxService;
using testing::HasSubstr;

const std::string kBrowserCheck = rqtest::beside_test_program(RAVENQUILL_BROWSER_CHECK);
const std::string kWebhookReceiver = rqtest::beside_test_program(RAVENQUILL_WEBHOOK_RECEIVER);

const std::string WEBHOOK_KEY = "hook-key-31";

// A receiver in this process that checks each callback as an integration would.
struct Receiver {
  sandbox::LoopbackServer server;
  WebhookAuthenticator webhooks{WEBHOOK_KEY};
  std::mutex mutex;
  std::vector<std::shared_ptr<FormEntry>> entries;
  int refused = 0;

  Receiver() {
    server.route("POST", "/hook", [this](const sandbox::RecordedRequest& request, const auto&) {
      try {
        webhooks.verify_request(request.header("authorization").value_or(""));
      } catch (const AuthenticationError&) {
        const std::lock_guard lock(mutex);
        ++refused;
        return sandbox::Reply::json({{"message", "no"}}, 401);
      }
      auto entry = FormEntry::create(ordered_json::parse(request.body));
      const std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
      return sandbox::Reply::json({{"ok", true}});
    });
  }
  std::string url() const { return server.base_url() + "/hook"; }
};

class Webhooks : public testing::Test {
protected:
  std::mutex log_mutex;
  std::vector<std::string> log;
  SandboxService service{{"RQA-1000001", "api-key", "prefill-key"},
                         default_settings().issuer,
                         0,
                         [this](const std::string& line) {
                           const std::lock_guard lock(log_mutex);
                           log.push_back(line);
                         }};
  rqtest::ScopedSettings settings{service.base_url(), default_settings().issuer};
  std::shared_ptr<APIAuthenticator> auth =
      std::make_shared<APIAuthenticator>("RQA-1000001", "api-key");

  void SetUp() override {
    service.add_demo();
    service.webhooks().set_retry_delays(
        {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  }
  void TearDown() override { request().close_idle_connections(); }

  // A signed link to the demo form: the first name filled in, the e-mail address locked.
  std::string zoe_link() {
    PreFilledForm form(auth, "signup", "prefill-key");
    form.pre_fill(*form.fields_by_name("First name").at(0), std::string("Zoé"));
    form.pre_fill(*form.fields_by_name("Email").at(0), std::string("zoe@example.org"), true);
    return form.get_url();
  }

  std::string log_text() {
    service.webhooks().wait_until_idle();
    const std::lock_guard lock(log_mutex);
    std::string text;
    for (const auto& line : log)
      text += line + "\n";
    return text;
  }
};

TEST_F(Webhooks, ASubmissionReachesTheReceiverAsTheTypedEntrySubmitted) {
  Receiver receiver;
  service.webhooks().set_target(sandbox::WebhookTarget{receiver.url(), WEBHOOK_KEY, "HS512"});
  const std::string reference =
      FormEntry::submit(auth, "signup",
                        {{std::int64_t{101}, Value(std::string("Zoé"))},
                         {std::int64_t{103}, Value(std::string("zoe@example.org"))},
                         {std::int64_t{106}, Value(true)}});
  EXPECT_THAT(log_text(),
              HasSubstr("webhook " + reference + " -> " + receiver.url() + ": delivered (200)"));
  ASSERT_EQ(receiver.entries.size(), 1u);
  auto& entry = *receiver.entries[0];
  ASSERT_NE(dynamic_cast<WebhookEntry*>(&entry), nullptr);
  EXPECT_EQ(entry.reference_number(), reference);
  EXPECT_EQ(entry.form_id(), "signup");
  EXPECT_FALSE(dynamic_cast<WebhookEntry&>(entry).is_validation_hook());
  const auto stored = FormEntry::fetch(auth, reference);
  // Field by field, the same values as the service's own record of the entry, typed alike.
  ASSERT_EQ(entry.fields().size(), stored->fields().size());
  for (std::size_t i = 0; i < entry.fields().size(); ++i) {
    EXPECT_EQ(entry.fields()[i]->name(), stored->fields()[i]->name());
    if (entry.fields()[i]->type() != "upload" && entry.fields()[i]->type() != "attachment") {
      EXPECT_EQ(entry.fields()[i]->value(), stored->fields()[i]->value())
          << entry.fields()[i]->name();
    }
  }
  EXPECT_EQ(entry.fields_by_name("First name").at(0)->value(), Value(std::string("Zoé")));
}

TEST_F(Webhooks, FailedDeliveriesAreRetriedThenLogged) {
  // A receiver that is down: nothing listens on the port any more.
  std::string down_url;
  {
    Receiver gone;
    down_url = gone.url();
  }
  service.webhooks().set_target(sandbox::WebhookTarget{down_url, WEBHOOK_KEY, "HS256"});
  const auto reference =
      FormEntry::submit(auth, "signup", FormEntry::FieldValues{{std::int64_t{101}, Value("Ann")}});
  const std::string text = log_text();
  EXPECT_THAT(text,
              HasSubstr("webhook " + reference + " -> " + down_url + ": attempt 1 of 3 failed ("));
  // Said in words, not by the HTTP client's name for the error.
  EXPECT_THAT(text, HasSubstr("attempt 1 of 3 failed (connection refused"));
  EXPECT_THAT(text, testing::Not(HasSubstr("(Connection)")));
  EXPECT_THAT(text, HasSubstr("attempt 2 of 3 failed"));
  EXPECT_THAT(text, HasSubstr("webhook " + reference + ": not delivered ("));

  // A receiver with another key refuses each attempt.
  Receiver receiver;
  service.webhooks().set_target(sandbox::WebhookTarget{receiver.url(), "other-key", "HS256"});
  const auto refused =
      FormEntry::submit(auth, "signup", FormEntry::FieldValues{{std::int64_t{101}, Value("Ann")}});
  EXPECT_THAT(log_text(), HasSubstr("webhook " + refused + ": not delivered (401)"));
  EXPECT_EQ(receiver.refused, 3);
  EXPECT_TRUE(receiver.entries.empty());
}

TEST(WebhookFailures, EachIsSaidInWords) {
  const struct {
    httplib::Error error;
    const char* words;
  } failures[] = {
      {httplib::Error::Connection, "connection refused"},
      {httplib::Error::ConnectionTimeout, "timed out connecting (after 2 s)"},
      {httplib::Error::Read, "no answer was read"},
      {httplib::Error::Write, "the message could not be sent"},
      {httplib::Error::SSLConnection, "the TLS handshake failed"},
      {httplib::Error::SSLServerVerification, "TLS certificate could not be verified"},
      {httplib::Error::ExceedRedirectCount, "too many redirects"},
      {httplib::Error::Canceled, "cancelled"},
      {httplib::Error::Unknown, "an unknown error of the HTTP client"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(httplib::to_string(failure.error));
    const auto text = sandbox::delivery_failure(failure.error);
    EXPECT_THAT(text, HasSubstr(failure.words));
    // Words, not the client's bare name for it.
    EXPECT_NE(text, httplib::to_string(failure.error));
  }
}

TEST_F(Webhooks, OnlyLoopbackReceiversAreAccepted) {
  for (const std::string url : {"http://example.org/hook", "http://10.0.0.1:80/",
                                "ftp://127.0.0.1/", "http://user@127.0.0.1/", "127.0.0.1:8080"})
    EXPECT_THROW(service.webhooks().set_target(sandbox::WebhookTarget{url, "k", "HS256"}),
                 std::invalid_argument)
        << url;
  EXPECT_THROW(
      service.webhooks().set_target(sandbox::WebhookTarget{"http://127.0.0.1/", "k", "RS256"}),
      std::invalid_argument);
  for (const std::string url :
       {"http://127.0.0.1:9/h", "http://localhost/", "https://[::1]:8443/x"})
    EXPECT_NO_THROW(service.webhooks().set_target(sandbox::WebhookTarget{url, "k", "HS384"}))
        << url;
}

TEST_F(Webhooks, AValidationWebhookIsRecognisedAndItsAnswerReturned) {
  Receiver receiver;
  service.webhooks().set_target(sandbox::WebhookTarget{receiver.url(), WEBHOOK_KEY, "HS256"});
  RequestOptions options;
  options.headers = {{"Authorization", auth->get_authorization_header()}};
  options.fields = {{"101", std::string("Ann")}};
  const auto reply =
      request()("POST", service.base_url() + "/sandbox/forms/signup/validate", options).json();
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["answer"], R"({"ok":true})");
  ASSERT_EQ(receiver.entries.size(), 1u);
  EXPECT_TRUE(dynamic_cast<WebhookEntry&>(*receiver.entries[0]).is_validation_hook());
  EXPECT_THAT(log_text(),
              HasSubstr("validation webhook for form signup -> " + receiver.url() + ": 200"));
}

// A receiver that takes connections and never answers holds only the validation route's own
// small pool: every other request is answered as usual.
TEST_F(Webhooks, AReceiverThatNeverAnswersHoldsUpNoOtherRequest) {
  // Listening, never accepting: the system takes the connections, nobody answers them.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hook";
  service.webhooks().set_target(sandbox::WebhookTarget{url, WEBHOOK_KEY, "HS256"});

  std::vector<std::thread> validations;
  validations.reserve(32);
  for (int i = 0; i < 32; ++i)
    validations.emplace_back([&] {
      httplib::Client client(service.base_url());
      const httplib::MultipartFormDataItems fields = {{"101", "Ann", "", ""}};
      (void)client.Post("/sandbox/forms/signup/validate",
                        {{"Authorization", auth->get_authorization_header()}}, fields);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Form form(auth, "signup");
  EXPECT_FALSE(form.fields().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "an ordinary request waited on the receiver";
  // The receiver goes away: the connections it held are reset, and the validations end.
  ::close(silent);
  for (auto& validation : validations)
    validation.join();
}

// The example receiver, on the server component: it prints each entry the sandbox sends, and
// ends cleanly on SIGTERM.
TEST_F(Webhooks, TheExampleReceiverPrintsEachEntry) {
  rqtest::ChildProgram receiver({kWebhookReceiver, "--port", "0"},
                                {"RAVENQUILL_WEBHOOK_KEY=" + WEBHOOK_KEY});
  const std::string first = receiver.line();
  ASSERT_THAT(first, testing::StartsWith("Webhook receiver listening on http://127.0.0.1:"));
  const std::string url = first.substr(first.find("http"), first.size() - first.find("http") - 1);
  service.webhooks().set_target(sandbox::WebhookTarget{url, WEBHOOK_KEY, "HS256"});
  const auto reference = FormEntry::submit(auth, "signup", {{FieldId(std::int64_t{101}), "Ann"}});
  service.webhooks().wait_until_idle();
  const auto [status, printed] = receiver.stop(SIGTERM);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(printed, HasSubstr("Entry " + reference + " of form signup"));
  EXPECT_THAT(printed, HasSubstr("First name [text]: Ann"));
}

TEST_F(Webhooks, APreFilledFormIsSubmittedThroughItsPage) {
  Receiver receiver;
  service.webhooks().set_target(sandbox::WebhookTarget{receiver.url(), WEBHOOK_KEY, "HS256"});
  const std::string url = zoe_link();
  const std::string target = url.substr(url.find("/form/"));

  // The page a browser gets: the values in, the locked field read-only.
  RequestOptions html;
  html.headers = {{"Accept", "text/html"}};
  const auto page = request()("GET", service.base_url() + target, html).body();
  EXPECT_THAT(page, HasSubstr("value=\"Zoé\">"));
  EXPECT_THAT(page, HasSubstr("value=\"zoe@example.org\" readonly>"));
  EXPECT_THAT(page, HasSubstr("<form method=\"post\" action=\"/form/signup?"));

  // Posted as a browser posts a form.
  const auto post = [&](const std::string& to, const std::string& body) {
    httplib::Client client(service.base_url());
    const auto reply = client.Post(to, body, "application/x-www-form-urlencoded");
    return reply ? std::pair{reply->status, reply->body} : std::pair{0, std::string()};
  };
  // As it is, with an editable value changed: accepted, stored, delivered.
  const auto accepted = post(target, "first_name=Zo%C3%A9+L.&email=zoe%40example.org");
  ASSERT_EQ(accepted.first, 200) << accepted.second;
  const std::string reference = ordered_json::parse(accepted.second)["reference_number"];
  EXPECT_THAT(log_text(),
              HasSubstr("webhook " + reference + " -> " + receiver.url() + ": delivered (200)"));
  ASSERT_EQ(receiver.entries.size(), 1u);
  EXPECT_EQ(receiver.entries[0]->fields_by_name("First name").at(0)->value(),
            Value(std::string("Zoé L.")));
  EXPECT_EQ(receiver.entries[0]->fields_by_name("Email").at(0)->value(),
            Value(std::string("zoe@example.org")));

  // A locked value changed: refused, naming the field.
  const auto changed = post(target, "first_name=Zo%C3%A9&email=someone%40else.org");
  EXPECT_EQ(changed.first, 400);
  EXPECT_THAT(changed.second, HasSubstr("The field 'Email' is locked"));
  // A broken signature: refused.
  std::string broken = target;
  broken[broken.find("pf_s=") + 5] ^= 1;
  EXPECT_EQ(post(broken, "first_name=Zo%C3%A9").first, 403);
  EXPECT_EQ(receiver.entries.size(), 1u);
}

// The page's submission is checked as the API's: the same values refused with the same status
// and message, nothing stored and nothing sent; the same values accepted.
TEST_F(Webhooks, ThePageChecksValuesAsTheApiDoes) {
  Receiver receiver;
  service.webhooks().set_target(sandbox::WebhookTarget{receiver.url(), WEBHOOK_KEY, "HS256"});
  const std::string url = zoe_link();
  const std::string target = url.substr(url.find("/form/"));
  const auto stored = [&] {
    sandbox::EntryQuery all;
    all.matches = [](const sandbox::StoredEntry&) { return true; };
    all.limit = 1000;
    return service.state().entries(all).size();
  };
  const struct {
    const char* what;
    const char* field_id;
    const char* parameter;
    const char* value;
  } values[] = {
      {"an option the field does not offer", "105", "team", "Orange"},
      {"an option in another letter case", "105", "team", "green"},
      {"an offered option", "105", "team", "Green"},
      {"a check box", "106", "newsletter", "true"},
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.what);
    // Through the API, as multipart/form-data.
    httplib::Client api(service.base_url());
    api.set_default_headers({{"Authorization", auth->get_authorization_header()}});
    const auto by_api =
        api.Post("/api/v1/forms/signup/entries",
                 httplib::MultipartFormDataItems{{value.field_id, value.value, "", ""}});
    // Through the page, as a browser posts it.
    httplib::Client browser(service.base_url());
    const std::size_t before = stored();
    const auto by_page = browser.Post(
        target, std::string(value.parameter) + "=" + value.value + "&email=zoe%40example.org",
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(by_api && by_page);
    EXPECT_EQ(by_page->status, by_api->status) << by_page->body;
    if (by_api->status == 200) {
      EXPECT_EQ(stored(), before + 1);
      continue;
    }
    EXPECT_EQ(by_api->status, 400);
    EXPECT_EQ(ordered_json::parse(by_page->body)["message"],
              ordered_json::parse(by_api->body)["message"]);
    EXPECT_THAT(by_page->body, HasSubstr(value.value));
    EXPECT_EQ(stored(), before);
  }
  // Only the accepted ones reached the receiver: two by the API and two by the page.
  service.webhooks().wait_until_idle();
  EXPECT_EQ(receiver.entries.size(), 4u);
}

// A real browser opens a generated link and submits the page by its button.
TEST_F(Webhooks, ABrowserSubmitsThePreFilledPage) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !rqtest::python_has_module("websocket"))
    GTEST_SKIP() << "Debian's chromium and python3-websocket are not installed";
  Receiver receiver;
  service.webhooks().set_target(sandbox::WebhookTarget{receiver.url(), WEBHOOK_KEY, "HS256"});
  const std::string url = zoe_link();
  const auto result = rqtest::run_command(std::string(rqtest::kPython) + " " + kBrowserCheck +
                                          " /usr/bin/chromium '" + url + "'");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Your entry was received: reference number RQ-"));
  service.webhooks().wait_until_idle();
  ASSERT_EQ(receiver.entries.size(), 1u);
  EXPECT_EQ(receiver.entries[0]->fields_by_name("First name").at(0)->value(),
            Value(std::string("Zoé")));
  EXPECT_EQ(receiver.entries[0]->fields_by_name("Email").at(0)->value(),
            Value(std::string("zoe@example.org")));
}

// A real browser ticks the check box, picks an option and submits; the entry reads back typed.
// With RAVENQUILL_FORM_SCREENSHOT set, the page is also saved there as a PNG, as it opened.
TEST_F(Webhooks, ABrowserFillsInEachKindOfField) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !rqtest::python_has_module("websocket"))
    GTEST_SKIP() << "Debian's chromium and python3-websocket are not installed";
  PreFilledForm form(auth, "signup", "prefill-key");
  form.pre_fill(*form.fields_by_name("First name").at(0), std::string("Zoé"));
  form.pre_fill(*form.fields_by_name("Email").at(0), std::string("zoe@example.org"), true);
  form.pre_fill(*form.fields_by_name("Date of birth").at(0), std::string("1990-07-14"));
  form.pre_fill(*form.field_by_id(FieldId(std::int64_t{112})), std::string("Vegetarian, please."));
  const std::string url = form.get_url();
  const char* screenshot =
      std::getenv("RAVENQUILL_FORM_SCREENSHOT"); // NOLINT(concurrency-mt-unsafe)
  const auto browse = [&](const std::string& actions) {
    return rqtest::run_command(std::string(rqtest::kPython) + " " + kBrowserCheck +
                               " /usr/bin/chromium '" + url + "' " + actions);
  };
  const auto filled =
      browse((screenshot != nullptr ? "'" + std::string(screenshot) + "' " : std::string()) +
             "--tick newsletter --choose team=Green");
  ASSERT_EQ(filled.exit_code, 0) << filled.output;
  EXPECT_THAT(filled.output, HasSubstr("HTTP status: 200"));
  const auto at = filled.output.find("reference number RQ-");
  ASSERT_NE(at, std::string::npos) << filled.output;
  const std::string reference =
      filled.output.substr(at + 17, filled.output.find_first_of(".\n", at + 17) - at - 17);
  const auto entry = FormEntry::fetch(auth, reference);
  EXPECT_EQ(entry->fields_by_name("Newsletter").at(0)->value(), Value(true));
  EXPECT_EQ(entry->fields_by_name("Team").at(0)->value(), Value(std::string("Green")));
  EXPECT_EQ(entry->fields_by_name("First name").at(0)->value(), Value(std::string("Zoé")));
  // The date input and the text area hand on what the link gave them.
  EXPECT_EQ(service.state().entry(reference)->values["104"], "1990-07-14");
  EXPECT_EQ(service.state().entry(reference)->values["112"], "Vegetarian, please.");

  // An option the list does not offer, put in by editing the page: the API's 400 and message.
  RequestOptions options;
  options.headers = {{"Authorization", auth->get_authorization_header()}};
  options.fields = {{"105", std::string("Orange")}};
  std::string api_message;
  try {
    request()("POST", service.base_url() + "/api/v1/forms/signup/entries", options);
  } catch (const APIRequestError& error) {
    EXPECT_EQ(error.status(), 400);
    // The error's text is the reply's "message".
    api_message = error.text().value_or("");
  }
  ASSERT_FALSE(api_message.empty());
  const auto refused = browse("--choose team=Orange");
  ASSERT_EQ(refused.exit_code, 0) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("HTTP status: 400"));
  EXPECT_THAT(refused.output, HasSubstr(api_message));
  EXPECT_THAT(refused.output, testing::Not(HasSubstr("Your entry was received")));
}

} // namespace
