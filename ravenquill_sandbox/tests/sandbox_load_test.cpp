// The sandbox under load, faults and bad input: one winner per revision, broken requests
// refused whole, bounded bodies, never stalled, a port it cannot have is an error.

#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_text/codec.hpp"
#include "sandbox_process.hpp"
#include "support.hpp"

namespace sandbox_under_load {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ravenquill::sandbox::SandboxService;
using testing::HasSubstr;
namespace codec = ravenquill::codec;

// Under a sanitizer every byte has shadow bytes, and freed memory waits in a quarantine: a
// process's resident memory says nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces its sanitizers through __has_feature. The check is nested because a compiler
// without that macro could not parse the call, even after a false "defined" in the same condition.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
// Reached by a compiler that has neither the sanitizer macros nor __has_feature.
constexpr bool kMemoryIsMeasurable = true;
#endif

// Whole seconds since the Unix epoch, the form in which a token's time claims are written.
std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "Bearer" and an access token for `account` under `key`, expiring at `expires`.
std::string bearer(const std::string& account, const std::string& key, std::int64_t expires) {
  // The issuer must be the one the service under test was built with; the fixture and the sandbox
  // process both use kProcessIssuer. Only the expiry is left to the caller, which lets a test go
  // to its limits.
  const ordered_json claims = {
      {"iss", rqtest::kProcessIssuer}, {"sub", account},       {"aud", "api"},
      {"iat", seconds_now()},          {"nbf", seconds_now()}, {"exp", expires}};
  const std::string input = codec::base64url_encode(R"({"alg":"HS256","typ":"JWT"})", false) + "." +
                            codec::base64url_encode(claims.dump(), false);
  // The signature covers the encoded header and claims with the dot between them, exactly as sent,
  // so the text is built once and used for both. The API key is the HMAC key.
  return "Bearer " + input + "." +
         codec::base64url_encode(codec::hmac(codec::HashAlgorithm::sha256, key, input), false);
}

// The form in which a revision names the value it means to replace.
std::string sha1(const std::string& text) {
  return codec::hex_digest(codec::Digest::sha1, text);
}

// Runs the service inside the test process, so that a test can compare what clients were told with
// what is stored, and has a receiver that counts the webhooks sent.
class SandboxUnderLoad : public testing::Test {
protected:
  SandboxService service{{"RQA-77", "api-key", "prefill-key"}, rqtest::kProcessIssuer};
  // Ten minutes of validity outlast a test, so a 401 never comes from a token that ran out on the
  // way.
  std::string authorization = bearer("RQA-77", "api-key", seconds_now() + 600);
  // Where webhooks go: every delivery is recorded.
  ravenquill::sandbox::LoopbackServer receiver;

  void SetUp() override {
    service.add_demo();
    // The route is ready before the target is set, and the demo is in place before either: the
    // tests expect exact numbers of deliveries, counted from zero.
    receiver.script("POST", "/hook", ravenquill::sandbox::Reply::json({{"ok", true}}));
    service.webhooks().set_target(
        ravenquill::sandbox::WebhookTarget{receiver.base_url() + "/hook", "hook-key", "HS256"});
  }

  // Makes a new client at each call, so every thread can have a connection of its own. The read
  // timeout turns a stalled sandbox into a failed request instead of a test that hangs.
  httplib::Client client() const {
    httplib::Client made(service.base_url());
    made.set_keep_alive(true);
    made.set_read_timeout(10s);
    return made;
  }

  // Asks for every entry with no practical limit, so that no page size can cap the count. Tests
  // take it before and after a refused request to show that nothing was stored.
  std::size_t entry_count() {
    ravenquill::sandbox::EntryQuery all;
    all.matches = [](const ravenquill::sandbox::StoredEntry&) { return true; };
    all.limit = SIZE_MAX;
    return service.state().entries(all).size();
  }

  // Gives "" for a field the entry holds no value for. The reference must name a stored entry, and
  // the field must hold text: a value of another JSON type would throw.
  std::string stored_text(const std::string& reference, const std::string& field) {
    return service.state().entry(reference)->values.value(field, "");
  }

  // The reply's status and "code" (or "message") to a revision.
  std::pair<int, std::string> revise(httplib::Client& to, const std::string& reference,
                                     const std::string& field, const std::string& value,
                                     const std::string& hash) const {
    const httplib::MultipartFormDataItems parts = {{"new_value", value, "", ""},
                                                   {"hash", hash, "", ""}};
    const auto reply = to.Post("/api/v1/entries/" + reference + "/fields/" + field + "/revisions",
                               {{"Authorization", authorization}}, parts);
    // Without a reply the status is 0 and the text is the client's error, so a failed check says
    // what went wrong on the connection.
    if (!reply)
      return {0, httplib::to_string(reply.error())};
    // Parsing with exceptions off gives a discarded value for a body that is not JSON. That is no
    // object, so the answer becomes "" and the status still reaches the caller.
    const auto body = ordered_json::parse(reply->body, nullptr, false);
    return {reply->status, body.is_object() ? body.value("code", body.value("message", "")) : ""};
  }
};

// Sixteen clients and the test's own thread go through 40 rounds in step. In each round all
// clients send the same hash at once, so the sandbox must check the hash and store the value as
// one step: otherwise two clients could both pass the check and one revision would be lost.
TEST_F(SandboxUnderLoad, OneRevisionWinsForEachHash) {
  constexpr int kClients = 16;
  constexpr int kRounds = 40;
  // The extra place is for the main thread, which sets up a round before the first barrier and
  // reads its result after the second.
  std::barrier round_start(kClients + 1);
  std::barrier round_end(kClients + 1);
  std::mutex mutex;
  std::vector<std::string> winners;
  // Shared without a lock. The main thread writes it only while the clients wait at round_start,
  // and the barrier orders that write before their reads.
  std::string hash;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto to = client();
      for (int round = 0; round < kRounds; ++round) {
        round_start.arrive_and_wait();
        // Different for each client and round, so the stored value tells who won and cannot be
        // left over from an earlier round.
        const std::string value = "client " + std::to_string(c) + " round " + std::to_string(round);
        // The first revision accepted changes the stored value, so the hash the other fifteen sent
        // no longer matches it.
        const auto [status, code] = revise(to, "RQ-1001", "101", value, hash);
        if (status == 200 && code == "ok") {
          // The sandbox may wrongly accept several clients, which would then add to the list at
          // the same moment.
          const std::lock_guard lock(mutex);
          winners.push_back(value);
        }
        round_end.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Taken afresh from the stored value, since last round's winner has replaced it.
    hash = sha1(stored_text("RQ-1001", "101"));
    winners.clear();
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    ASSERT_EQ(winners.size(), 1u);
    // The client told "ok" must also be the one whose value was kept.
    EXPECT_EQ(stored_text("RQ-1001", "101"), winners.front());
  }
  for (auto& thread : clients)
    thread.join();
}

// Sends 160 shares of one entry at nearly the same time, all competing for mail names in one
// outbox, and then accounts for each acknowledged share by file, by recipient and by stored
// record.
TEST_F(SandboxUnderLoad, EachAcknowledgedShareHasAMailOfItsOwn) {
  constexpr int kClients = 16;
  constexpr int kShares = 10;
  rqtest::TempDir outbox;
  // A mail an earlier run left in the same outbox, under the name the first share would take.
  outbox.write("RQ-1001-1.eml", "an earlier run's mail");
  service.state().set_outbox(outbox.path());
  // Only the clients wait here: it lines up their first requests, and the main thread goes
  // straight on to joining them.
  std::barrier start(kClients);
  std::atomic<int> acknowledged = 0;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto to = client();
      start.arrive_and_wait();
      for (int i = 0; i < kShares; ++i) {
        // The recipient is made from the client's number and the share's, so no two shares have
        // the same one and each mail can be matched to its request.
        const ordered_json body = {
            {"emails", {"client" + std::to_string(c) + "-" + std::to_string(i) + "@example.org"}}};
        const auto reply =
            to.Post("/api/v1/entries/RQ-1001/share", {{"Authorization", authorization}},
                    body.dump(), "application/json");
        if (reply && reply->status == 200)
          ++acknowledged;
      }
    });
  }
  for (auto& thread : clients)
    thread.join();
  EXPECT_EQ(acknowledged, kClients * kShares);
  std::set<std::string> recipients;
  std::size_t mails = 0;
  // Read after all clients have finished, so a file without the .eml ending is a leftover and not
  // a mail still being written.
  for (const auto& item : std::filesystem::directory_iterator(outbox.path())) {
    const std::string name = item.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_EQ(item.path().extension(), ".eml") << "a file left behind";
    std::ifstream in(item.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (name == "RQ-1001-1.eml") {
      // The name was taken, so the first share had to choose another and leave this file as it
      // was.
      EXPECT_EQ(text, "an earlier run's mail");
      continue;
    }
    ++mails;
    EXPECT_TRUE(text.starts_with("From: ")) << text;
    EXPECT_THAT(text, HasSubstr("Reference number: RQ-1001\r\n"));
    const auto to = text.find("To: ");
    ASSERT_NE(to, std::string::npos);
    // Cuts out the text between "To: ", which is 4 characters, and the end of that line. With "To:
    // " at 30 and the line break at 50, it takes 16 characters from position 34.
    recipients.insert(text.substr(to + 4, text.find("\r\n", to) - to - 4));
  }
  // Two shares written to one file would make the mails fewer than the acknowledgements, and a
  // mail written twice would make the recipients fewer than the mails.
  EXPECT_EQ(mails, static_cast<std::size_t>(acknowledged));
  EXPECT_EQ(recipients.size(), static_cast<std::size_t>(acknowledged));
  EXPECT_EQ(service.state().shares().size(), static_cast<std::size_t>(acknowledged));
}

// Sends the right hash in every row, so a refusal can only be about the value. The stored value is
// read back each time, because a refused revision must leave it as it was.
TEST_F(SandboxUnderLoad, ARevisionChecksItsValueAsASubmissionDoes) {
  auto to = client();
  const struct {
    const char* name;
    const char* field;
    const char* value;
    int status;
    const char* answer;
  } cases[] = {
      {"an option the field does not offer", "105", "Purple", 400,
       "'Purple' is not an option of the field 'Team' (ID 105)"},
      {"a read-only field", "100", "Hello", 400,
       "the field 'Welcome! Please check your details.' "
       "(ID 100) is read-only"},
      {"text that is not UTF-8", "101", "An\xFFn", 400,
       "The value of the field 'First name' (ID 101) is not UTF-8 text"},
      {"an option the field offers", "105", "Blue", 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stored_text("RQ-1001", c.field);
    // The hash is computed from what the field holds now, even where that is the empty text of an
    // unset field.
    const auto [status, answer] = revise(to, "RQ-1001", c.field, c.value, sha1(before));
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(answer, HasSubstr(c.answer));
    EXPECT_EQ(stored_text("RQ-1001", c.field), c.status == 200 ? c.value : before);
  }
}

// A submission sent byte for byte, with a body that may be broken.
std::string raw_submission(const std::string& authorization, const std::string& content_type,
                           const std::string& body, std::size_t content_length) {
  // The length is a parameter apart from the body, so that a test can announce more than it sends.
  return "POST /api/v1/forms/signup/entries HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
         authorization + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n" + body;
}

// Each row spoils the submission in one way and must leave the entries and the webhooks untouched.
// At the end the same body is sent whole, which shows that the damage was the reason for the
// refusals.
TEST_F(SandboxUnderLoad, ABrokenBodyIsRefusedAndNothingIsStored) {
  // Ends right after the value. A multipart body needs a line break and the closing "--xyz--"
  // after it, which "whole" adds; the rows are made by leaving out some of these pieces.
  const std::string part = "--xyz\r\nContent-Disposition: form-data; name=\"101\"\r\n\r\nAnn";
  const std::string whole = part + "\r\n--xyz--\r\n";
  const std::string multipart = "multipart/form-data; boundary=xyz";
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    std::size_t content_length;
    const char* message; // nullptr: the connection ends unanswered
  } cases[] = {
      {"no boundary", "multipart/form-data", whole, whole.size(), "needs a boundary"},
      {"garbage", multipart, "this is not a multipart body at all", 35, "not whole"},
      {"a truncated part", multipart, part.substr(0, part.size() - 2), part.size() - 2,
       "not whole"},
      {"no closing line", multipart, part + "\r\n", part.size() + 2, "not whole"},
      // A body that ends before its length never reaches a route; HTTP has no way to answer
      // a request that was not sent whole.
      {"shorter than its Content-Length", multipart, whole, whole.size() + 100, nullptr},
      {"a plain body shorter than its Content-Length", "application/x-www-form-urlencoded",
       "101=Ann", 50, nullptr},
  };
  // Taken once: as no row may store anything, the same number holds after each of them.
  const std::size_t entries = entry_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, since bytes left from a broken request could be read as the
    // start of the next.
    rqtest::RawConnection connection(service.port());
    ASSERT_TRUE(
        connection.send(raw_submission(authorization, c.content_type, c.body, c.content_length)));
    // The client says it has sent everything: the sandbox must not wait for the rest.
    connection.close_sending();
    const auto sent = std::chrono::steady_clock::now();
    const std::string reply = connection.receive(5s);
    if (c.message != nullptr) {
      EXPECT_EQ(rqtest::status_of(reply), 400) << reply;
      EXPECT_THAT(reply, HasSubstr(c.message));
    } else {
      EXPECT_EQ(reply, "");
      // An empty reply could also mean that receive gave up after its 5 seconds. Ending within 4
      // shows that the sandbox closed the connection itself.
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s) << "it waited for the rest";
    }
    EXPECT_EQ(entry_count(), entries);
  }
  // Deliveries do not have to be made by the time a request is answered, so counting at once could
  // miss one that should not have been sent.
  service.webhooks().wait_until_idle();
  EXPECT_EQ(receiver.request_count(), 0u);

  // The same bytes whole are a submission.
  rqtest::RawConnection connection(service.port());
  // Sends the same part, this time with its closing line and its true length, to a service that
  // has just refused the broken ones.
  ASSERT_TRUE(connection.send(raw_submission(authorization, multipart, whole, whole.size())));
  const std::string reply = connection.receive(5s);
  EXPECT_EQ(rqtest::status_of(reply), 200) << reply;
  EXPECT_EQ(entry_count(), entries + 1);
  service.webhooks().wait_until_idle();
  // Exactly one delivery shows that the receiver was working all along, which gives the zero above
  // its meaning.
  EXPECT_EQ(receiver.request_count(), 1u);
}

// An empty submission comes in three forms that take different ways through the parser. The JSON
// one is told about its content type, the others about the missing fields.
TEST_F(SandboxUnderLoad, ASubmissionWithoutFieldsIsRefusedAndNothingIsStored) {
  // Ends after the Authorization line, without the empty line, so each row can add its own headers
  // and body.
  const std::string head = "POST /api/v1/forms/signup/entries HTTP/1.1\r\nHost: "
                           "127.0.0.1\r\nAuthorization: " +
                           authorization + "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* message;
  } cases[] = {
      {"an empty body with no type", head + "Content-Length: 0\r\n\r\n",
       "A submission needs at least one field, sent as multipart/form-data"},
      {"an empty form body",
       head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n",
       "A submission needs at least one field, sent as multipart/form-data"},
      {"an empty JSON object",
       head + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "The fields must be sent as multipart/form-data"},
  };
  const std::size_t entries = entry_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rqtest::RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(c.request));
    const std::string reply = connection.receive(5s);
    EXPECT_EQ(rqtest::status_of(reply), 400) << reply;
    EXPECT_THAT(reply, HasSubstr(c.message));
    // Checked in each row, so a stored entry is blamed on the request that caused it.
    EXPECT_EQ(entry_count(), entries);
  }
  service.webhooks().wait_until_idle();
  EXPECT_EQ(receiver.request_count(), 0u);
}

// What is stored is handed out again as JSON, on pages and in PDFs, which all need UTF-8.
TEST_F(SandboxUnderLoad, ASubmittedValueThatIsNotUtf8IsRefusedAndNothingIsStored) {
  auto to = client();
  const httplib::Headers headers = {{"Authorization", authorization}};
  // 0x80 is a continuation byte with no lead byte, 0xC3 a lead byte with nothing after it, 0xC0
  // 0xAF an overlong form of "/", and 0xFF occurs nowhere in UTF-8. Two rows also hold a good
  // value for field 101, to show that a submission is refused whole and not stored in part.
  const struct {
    const char* name;
    httplib::MultipartFormDataItems parts;
    const char* message;
  } cases[] = {
      {"a stray continuation byte",
       {{"101", "An\x80n", "", ""}},
       "The value of the field 'First name' (ID 101) is not UTF-8 text"},
      {"a sequence cut short",
       {{"101", "Ann", "", ""}, {"107", "Z\xC3", "", ""}},
       "The value of the field 'Ville de r\xC3\xA9sidence' (ID 107) is not UTF-8 text"},
      {"an overlong encoding", {{"112", "\xC0\xAF", "", ""}}, "(ID 112) is not UTF-8 text"},
      {"a context",
       {{"101", "Ann", "", ""}, {"form_context", "\xFF", "", ""}},
       "form_context is not UTF-8 text"},
  };
  const std::size_t entries = entry_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = to.Post("/api/v1/forms/signup/entries", headers, c.parts);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_THAT(reply->body, HasSubstr(c.message));
    EXPECT_EQ(entry_count(), entries);
  }
  service.webhooks().wait_until_idle();
  EXPECT_EQ(receiver.request_count(), 0u);

  // Accents are UTF-8, and are stored; the entry's PDF is drawn.
  const auto stored = to.Post("/api/v1/forms/signup/entries", headers,
                              httplib::MultipartFormDataItems{{"107", "Zoé à Malmö", "", ""}});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  // The number the sandbox gave the entry, taken from the reply so the test does not depend on how
  // many came before.
  const std::string reference = ordered_json::parse(stored->body)["reference_number"];
  const auto pdf = to.Get("/api/v1/entries/" + reference + ".pdf", headers);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200) << pdf->body;
  EXPECT_TRUE(pdf->body.starts_with("%PDF"));
}

// A line of the PDF holds a hundred characters or so: a value of any length is cut to fit with
// the same few measures, not measured again for each character it loses.
TEST_F(SandboxUnderLoad, AnEntryWithLongValuesIsDrawnQuickly) {
  // Stores entries with very long values and times the drawing of each one's PDF. Wide and narrow
  // letters differ in how many fit on a line, and characters of several bytes must not be cut in
  // the middle.
  auto to = client();
  const httplib::Headers headers = {{"Authorization", authorization}};
  // Takes a string, because a character such as "é" is more than one char and could not be given
  // to std::string's filling constructor.
  const auto repeated = [](const std::string& character, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
      text += character;
    return text;
  };
  // Counts characters, not bytes: 65,536 of "é" make 131,072 bytes, and the four-byte letters make
  // 262,144.
  constexpr std::size_t k64k = std::size_t{64} * 1024;
  const struct {
    const char* name;
    httplib::MultipartFormDataItems parts;
  } cases[] = {
      {"64 k ASCII letters", {{"101", std::string(k64k, 'W'), "", ""}}},
      {"64 k narrow letters", {{"102", std::string(k64k, 'i'), "", ""}}},
      {"64 k letters of two bytes", {{"107", repeated("é", k64k), "", ""}}},
      {"64 k letters of four bytes", {{"112", repeated("𝄞", k64k), "", ""}}},
      {"four such values",
       {{"101", std::string(k64k, 'W'), "", ""},
        {"102", std::string(k64k, 'i'), "", ""},
        {"107", repeated("é", k64k), "", ""},
        {"112", repeated("€", k64k), "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = to.Post("/api/v1/forms/signup/entries", headers, c.parts);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    const std::string reference = ordered_json::parse(stored->body)["reference_number"];
    // Started after the entry is stored, so the time covers the PDF request alone and not the
    // upload of the values.
    const auto start = rqtest::SteadyClock::now();
    const auto pdf = to.Get("/api/v1/entries/" + reference + ".pdf", headers);
    const auto took = rqtest::SteadyClock::now() - start;
    ASSERT_TRUE(pdf) << httplib::to_string(pdf.error());
    EXPECT_EQ(pdf->status, 200);
    EXPECT_TRUE(pdf->body.starts_with("%PDF"));
    // Tens of milliseconds; minutes when each character lost meant measuring the rest again.
    EXPECT_LT(took, 3s);
  }
}

TEST_F(SandboxUnderLoad, AnUploadWhoseFileNameHoldsANulIsRefused) {
  auto to = client();
  const httplib::Headers headers = {{"Authorization", authorization}};
  const auto upload = [&](const std::string& filename) {
    return to.Post("/api/v1/attachments", headers,
                   httplib::MultipartFormDataItems{{"form_id", "signup", "", ""},
                                                   {"110", "photo bytes", filename, "image/jpeg"}});
  };
  // The zero byte is added as a char, because a literal containing one would end there when turned
  // into a string. The name has 14 bytes, of which code that reads C strings would see just
  // "photo".
  const auto refused = upload(std::string("photo") + '\0' + ".exe.jpg");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_THAT(refused->body, HasSubstr("The file's name holds a NUL byte"));
  // The same upload with an ordinary name goes through, so it was the NUL that was refused.
  const auto stored = upload("photo.jpg");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
}

// The last two routes take multipart data elsewhere in these tests; they must still refuse a deep
// JSON body by its depth.
TEST_F(SandboxUnderLoad, DeeplyNestedJsonIsRefusedOnEveryJsonRoute) {
  auto to = client();
  const httplib::Headers headers = {{"Authorization", authorization}};
  // A parser that calls itself for each level could run out of stack at 200,000. The text is not
  // valid JSON either, as nothing is closed, so the message about depth shows that the limit was
  // met before the end of the text.
  const std::string deep(200'000, '[');
  for (const std::string path :
       {"/api/v1/entries/RQ-1001/share", "/api/v1/forms/signup/entries/batch",
        "/api/v1/forms/signup/entries", "/api/v1/entries/RQ-1001/tags"}) {
    SCOPED_TRACE(path);
    const auto reply = to.Post(path, headers, deep, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_THAT(reply->body, HasSubstr("nested more than 64 levels deep"));
  }
  // After four such bodies the sandbox must still be running and accept ordinary JSON.
  const auto shared = to.Post("/api/v1/entries/RQ-1001/share", headers,
                              R"({"emails": ["ann@example.org"]})", "application/json");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->status, 200) << shared->body;
}

TEST_F(SandboxUnderLoad, ABatchAnswersEachReferenceOnceAndAtMostAPage) {
  auto to = client();
  const httplib::Headers headers = {{"Authorization", authorization}};
  // The size grows with the repeats: each "RQ-1001" takes 10 bytes with its quotes and comma, so
  // 300,000 of them make about 3 MB, well over the limit of 1,048,576 bytes.
  const auto batch = [&](std::size_t repeats) {
    const ordered_json body = {{"reference_numbers", std::vector<std::string>(repeats, "RQ-1001")},
                               {"structure", false},
                               {"timezone", nullptr}};
    return to.Post("/api/v1/forms/signup/entries/batch", headers, body.dump(), "application/json");
  };
  const auto repeated = batch(1000);
  ASSERT_TRUE(repeated);
  ASSERT_EQ(repeated->status, 200) << repeated->body;
  // The largest batch allowed, in which one number repeated 1000 times gives a single entry.
  EXPECT_EQ(ordered_json::parse(repeated->body)["entries"].size(), 1u);
  const auto too_many = batch(1001);
  ASSERT_TRUE(too_many);
  // The limit counts the numbers as sent, not the entries they come to: these 1001 all name the
  // same one and are still too many.
  EXPECT_EQ(too_many->status, 400);
  EXPECT_THAT(too_many->body, HasSubstr("at most 1000 reference numbers, not 1001"));
  // 300,000 of them are not even parsed.
  const auto huge = batch(300'000);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_THAT(huge->body, HasSubstr("larger than the limit of 1048576 bytes"));
}

// Fetches an attachment before and after its file is deleted. The first fetch shows that the
// address works, so the error afterwards comes from the missing file.
TEST_F(SandboxUnderLoad, AnAttachmentWhoseFileIsGoneIsAnError) {
  auto to = client();
  const httplib::Headers headers = {{"Authorization", authorization}};
  const httplib::MultipartFormDataItems parts = {{"form_id", "signup", "", ""},
                                                 {"110", "photo bytes", "photo.jpg", "image/jpeg"}};
  const auto uploaded = to.Post("/api/v1/attachments", headers, parts);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const std::string id = ordered_json::parse(uploaded->body)["files"][0]["id"];
  const auto before = to.Get("/api/v1/attachments/" + id, headers);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "photo bytes");

  // Removes the file directly on disk, so the sandbox still has its record of the attachment.
  std::filesystem::remove(service.state().file(id)->path);
  const auto after = to.Get("/api/v1/attachments/" + id, headers);
  ASSERT_TRUE(after);
  // The attachment is still known, so this is the sandbox's own failure and not a 404, and not an
  // empty file sent with a 200 either.
  EXPECT_EQ(after->status, 500);
  EXPECT_THAT(after->body, HasSubstr("The file of attachment " + id + " is missing"));
}

TEST_F(SandboxUnderLoad, ExpiryTimesAtTheLimitsOfTheirType) {
  auto to = client();
  // Adding a leeway to INT64_MAX, or subtracting from INT64_MIN, overflows a signed 64-bit number,
  // which is undefined in C++. A sum that wrapped round would refuse the first token or accept the
  // second.
  const struct {
    const char* name;
    std::int64_t expires;
    int status;
  } cases[] = {
      {"the last second there is", INT64_MAX, 200},
      {"the first second there is", INT64_MIN, 401},
      {"a second ago, within the leeway", seconds_now() - 1, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = to.Get("/api/v1/forms/signup/fields",
                              {{"Authorization", bearer("RQA-77", "api-key", c.expires)}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
}

// The sandbox as users start it: keys from the environment, checked with kProcessIssuer.
class SandboxRunning : public testing::Test {
protected:
  // Signs a new token at every call, so a long test does not come to use one that has expired.
  static std::string process_authorization() {
    return bearer("RQA-1000001", rqtest::kProcessApiKey, seconds_now() + 600);
  }

  // An ordinary request on a new connection: its status, and how long it took.
  static std::pair<int, std::chrono::milliseconds> ordinary_request(const std::string& base_url) {
    // A client of its own for every call, so the measured time includes connecting: a sandbox that
    // no longer accepts connections is noticed too.
    httplib::Client to(base_url);
    to.set_connection_timeout(5s);
    to.set_read_timeout(5s);
    const auto start = rqtest::SteadyClock::now();
    const auto reply =
        to.Get("/api/v1/forms/signup/fields", {{"Authorization", process_authorization()}});
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(rqtest::SteadyClock::now() - start);
    // No reply gives status 0, and the time then shows how long the wait for it was.
    return {reply ? reply->status : 0, took};
  }
};

// Holds 216 connections that never finish a request. If each kept a worker thread busy, an
// ordinary request would have to wait for one, and stopping would have to wait for all of them.
TEST_F(SandboxRunning, IdleAndSlowClientsLeaveOthersAnsweredAndStoppingQuick) {
  rqtest::SandboxProcess sandbox({});
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  constexpr int kIdle = 200;
  constexpr int kSlow = 16;
  std::vector<std::unique_ptr<rqtest::RawConnection>> idle;
  idle.reserve(kIdle);
  // These connect and send nothing for as long as the test runs.
  for (int i = 0; i < kIdle; ++i)
    idle.push_back(std::make_unique<rqtest::RawConnection>(sandbox.port()));
  // A complete and valid request, of which each slow client gets to send only the first four
  // bytes, "GET ".
  const std::string slow_request = "GET /api/v1/forms/signup/fields HTTP/1.1\r\nHost: "
                                   "127.0.0.1\r\nAuthorization: " +
                                   process_authorization() + "\r\n\r\n";
  std::vector<std::unique_ptr<rqtest::RawConnection>> slow;
  slow.reserve(kSlow);
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::make_unique<rqtest::RawConnection>(sandbox.port()));
  // A byte a second from each slow client, and an ordinary request in between.
  for (std::size_t second = 0; second < 4; ++second) {
    SCOPED_TRACE("second " + std::to_string(second));
    for (auto& client : slow)
      (void)client->send(slow_request.substr(second, 1));
    const auto [status, took] = ordinary_request(sandbox.base_url());
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 1s);
    // Fills up the rest of the second: after a request of 40 ms it sleeps for 960. The minimum
    // keeps the difference from going below zero when a request took longer.
    std::this_thread::sleep_for(1s - std::min(took, std::chrono::milliseconds(1000)));
  }
  // All the idle and half-sent connections are still open at this point, so stopping has to deal
  // with them.
  const auto stopping = rqtest::SteadyClock::now();
  sandbox.signal(SIGTERM);
  const auto status = sandbox.wait_exit(3s);
  ASSERT_TRUE(status) << "still running 3 s after SIGTERM";
  // An exit with status 0 means the sandbox handled the signal and shut down; one ended by the
  // signal itself would not count as having exited.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sandbox.output();
  EXPECT_LT(rqtest::SteadyClock::now() - stopping, 3s);
}

// Offers about 200 MB to a sandbox limited to 1 MB, once in chunks with no size announced and once
// with the size up front, and checks from the peak memory that the excess was not kept.
TEST_F(SandboxRunning, UploadsOverTheLimitAreRefusedWithoutBeingHeld) {
  constexpr std::size_t kLimit = 1'000'000;
  rqtest::SandboxProcess sandbox({"--max-upload", std::to_string(kLimit)});
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  // Answered before the first measurement, so what the sandbox sets up for its first request is
  // already part of the peak.
  ASSERT_EQ(ordinary_request(sandbox.base_url()).first, 200);
  const std::size_t peak_before = sandbox.peak_memory();
  const std::string head = "POST /api/v1/attachments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Authorization: " +
                           process_authorization() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n";
  // Opens the file's part and never closes it: everything sent after this counts as the contents
  // of the file.
  const std::string parts = "--b\r\nContent-Disposition: form-data; name=\"form_id\"\r\n\r\n"
                            "signup\r\n--b\r\nContent-Disposition: form-data; name=\"110\"; "
                            "filename=\"big.bin\"\r\n\r\n";
  const struct {
    const char* name;
    bool chunked;
  } cases[] = {{"chunked", true}, {"with a Content-Length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rqtest::RawConnection connection(sandbox.port());
    if (c.chunked) {
      ASSERT_TRUE(connection.send(head + "Transfer-Encoding: chunked\r\n\r\n"));
      const std::string block(std::size_t{64} * 1024, 'x');
      char size_line[32];
      // A chunk starts with its size in hexadecimal. The buffer serves first for the form's
      // opening and then for the blocks, where 65,536 becomes "10000".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", parts.size());
      // Turns false when a send fails. The sandbox may close the connection once it has refused
      // the body, so that ends the loop and is no failure in itself.
      bool open = connection.send(size_line + parts + "\r\n");
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
      // Up to 200 MB, until the sandbox answers or stops reading.
      for (int i = 0; open && i < 3200 && !connection.readable(); ++i)
        open = connection.send(size_line + block + "\r\n");
    } else {
      // 200 MB announced: refused before any of it is sent.
      std::string request = head;
      request.append("Content-Length: 200000000\r\n\r\n").append(parts);
      ASSERT_TRUE(connection.send(request));
    }
    const std::string reply = connection.receive(10s);
    // Prints at most 200 characters of the reply, to keep a failure readable.
    EXPECT_EQ(rqtest::status_of(reply), 413) << reply.substr(0, 200);
    EXPECT_THAT(reply, HasSubstr("larger than the limit"));
  }
  if (kMemoryIsMeasurable) {
    // Allows the upload limit and 8 MB for other work, 9 MB in all, far less than the 200 MB
    // offered. The peak is used because memory freed since would not show in the present size.
    EXPECT_LT(sandbox.peak_memory(), peak_before + kLimit + 8'000'000);
  }
  EXPECT_EQ(ordinary_request(sandbox.base_url()).first, 200);
}

TEST_F(SandboxRunning, APortItCannotHaveIsAnError) {
  // A service in the test's own process takes a free port and keeps it until the test ends.
  SandboxService holder{{"RQA-1", "k", "p"}, "x"};
  rqtest::SandboxProcess sandbox({"--port", std::to_string(holder.port())});
  const auto status = sandbox.wait_exit(10s);
  ASSERT_TRUE(status) << sandbox.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  // The message has to name the port, so that the user knows which one to change.
  EXPECT_THAT(sandbox.output(), HasSubstr("port " + std::to_string(holder.port())));
  EXPECT_FALSE(sandbox.running());
}

TEST_F(SandboxRunning, ADataFolderInUseIsAnError) {
  rqtest::TempDir folder;
  const std::vector<std::string> arguments = {"--data-dir", folder.path().string()};
  rqtest::SandboxProcess first(arguments);
  ASSERT_TRUE(first.running()) << first.output();
  // Started while the first sandbox is still running on the folder. The first must stay alive
  // until the second has given up.
  rqtest::SandboxProcess second(arguments);
  const auto status = second.wait_exit(10s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_THAT(second.output(), HasSubstr("is in use by another sandbox"));
}

// A client of a sandbox process, with its access token.
struct ProcessClient {
  // The timeouts keep a sandbox that hangs from holding up the test.
  explicit ProcessClient(const std::string& base_url) : to(base_url) {
    to.set_read_timeout(10s);
    to.set_connection_timeout(5s);
  }
  httplib::Result get(const std::string& path) { return to.Get(path, headers); }
  httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& parts) {
    return to.Post(path, headers, parts);
  }
  // The reference number of a new entry of the demo form with this first name, or "".
  std::string submit(const std::string& first_name) {
    const auto reply = post("/api/v1/forms/signup/entries", {{"101", first_name, "", ""}});
    if (!reply || reply->status != 200)
      return {};
    return ordered_json::parse(reply->body)["reference_number"];
  }
  // The entry's stored value of a field, as the entry route answers it.
  std::string value(const std::string& reference, std::size_t index) {
    // The index is a place in the entry's list of fields, not a field ID; the tests find the first
    // name, field 101, at 1. The value comes back as JSON text, so the text Ann reads "\"Ann\""
    // with its quotes.
    const auto reply = get("/api/v1/entries/" + reference);
    if (!reply || reply->status != 200)
      return "(no entry)";
    return ordered_json::parse(reply->body)["entries"][0]["entry"][index].dump();
  }

  httplib::Client to;
  // The token is signed once, when the client is made, and lasts ten minutes.
  httplib::Headers headers = {
      {"Authorization", bearer("RQA-1000001", rqtest::kProcessApiKey, seconds_now() + 600)}};
};

// Starts the sandbox with `arguments`, submits an entry (its reference number in `reference`)
// and kills the sandbox (-9) as soon as the submission is acknowledged.
void submit_then_kill(const std::vector<std::string>& arguments, std::string& reference) {
  // Returns nothing because the ASSERT macros need a void function, hence the reference as an
  // output parameter. A failure here only leaves this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  rqtest::SandboxProcess sandbox(arguments);
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  reference = ProcessClient(sandbox.base_url()).submit("Ann");
  ASSERT_FALSE(reference.empty());
  // SIGKILL cannot be caught, so the sandbox gets no chance to save anything: what is found later
  // was on disk by the time of the reply.
  sandbox.signal(SIGKILL);
  ASSERT_TRUE(sandbox.wait_exit(3s));
}

// Stops a sandbox process as a user does, with SIGTERM.
void stop(rqtest::SandboxProcess& sandbox) {
  sandbox.signal(SIGTERM);
  // The wait makes sure the process has let go of its data folder before the caller starts another
  // one on it.
  ASSERT_TRUE(sandbox.wait_exit(3s)) << sandbox.output();
}

// The sandbox on `arguments` exits at start, non-zero, saying `message`.
void refused_at_start(const std::vector<std::string>& arguments, const std::string& message) {
  rqtest::SandboxProcess sandbox(arguments);
  const auto status = sandbox.wait_exit(10s);
  ASSERT_TRUE(status) << sandbox.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << sandbox.output();
  EXPECT_THAT(sandbox.output(), HasSubstr(message));
  // The output of a failed start may well be copied into a log, so the API key must not be in it.
  EXPECT_THAT(sandbox.output(), testing::Not(HasSubstr(rqtest::kProcessApiKey)));
}

// A file made read-only for the tests' own user, even root, who may write whatever a file's mode
// says: by its mode and, for root, by the immutable flag, lifted again at the end.
class ReadOnlyFile {
public:
  // Callers ask read_only() afterwards, because both steps can fail to have an effect: root is not
  // bound by the mode, and not every file system supports the flag.
  explicit ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    // A mode of read-only does not stop root, for whom access still answers 0; only then is the
    // immutable flag needed.
    if (::access(path_.c_str(), W_OK) == 0)
      immutable_ = set_immutable(true);
  }
  ~ReadOnlyFile() {
    // Lifted first, since the mode of an immutable file cannot be changed and the file cannot be
    // deleted.
    if (immutable_)
      set_immutable(false);
    // Takes the error instead of an exception, which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  }
  // A copy would lift the flag and restore the mode while the other object still relies on them.
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Whether this process may not write the file now.
  bool read_only() const { return ::access(path_.c_str(), W_OK) != 0; }

private:
  bool set_immutable(bool on) const {
    // Opened for reading only: the file may not be writable by now, and the flags can be changed
    // through such a descriptor.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    int flags = 0;
    // The flags are read first and a single bit is changed, so the file keeps its other
    // attributes.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Skipped when reading failed, as the zero in flags would then clear attributes the file may
    // have.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  // Set only after the flag was really applied, so the destructor never clears one it did not set.
  bool immutable_ = false;
};

TEST_F(SandboxRunning, ADatabaseItCannotWriteIsRefusedAtStart) {
  rqtest::TempDir folder;
  const std::vector<std::string> arguments = {"--data-dir", folder.path().string()};
  {
    // This first run creates the database. It is stopped again so that the later refusal is about
    // the read-only file and not about a folder in use.
    rqtest::SandboxProcess sandbox(arguments);
    ASSERT_TRUE(sandbox.running()) << sandbox.output();
    ASSERT_NO_FATAL_FAILURE(stop(sandbox));
  }
  // The folder stays writable: only the file is not.
  const ReadOnlyFile database(folder.path() / "sandbox.db");
  // Declared after the folder, the guard is destroyed before it, so the file can be deleted again
  // when the folder is cleaned up.
  if (!database.read_only())
    GTEST_SKIP() << "this file system cannot make a file read-only for root";
  refused_at_start(arguments, "the sandbox's database " + (folder.path() / "sandbox.db").string() +
                                  " is read-only");
}

TEST_F(SandboxRunning, ADataFolderServesOnlyTheAccountItWasMadeFor) {
  rqtest::TempDir folder;
  const std::vector<std::string> arguments = {"--data-dir", folder.path().string()};
  {
    rqtest::SandboxProcess sandbox(arguments);
    ASSERT_TRUE(sandbox.running()) << sandbox.output();
    // A new folder starts counting at 1, which the end of the test relies on.
    ASSERT_EQ(ProcessClient(sandbox.base_url()).submit("Ann"), "RQ-000001");
    ASSERT_NO_FATAL_FAILURE(stop(sandbox));
  }
  auto another = arguments;
  // The same folder with another account ID added: nothing else differs from the run that worked.
  another.insert(another.end(), {"--account-id", "RQA-2000002"});
  refused_at_start(another, "the data folder " + folder.path().string() +
                                " holds the state of the account RQA-1000001, not of RQA-2000002");
  // Refused before anything changed: the first account finds its folder as it left it.
  rqtest::SandboxProcess sandbox(arguments);
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  ProcessClient client(sandbox.base_url());
  EXPECT_EQ(client.value("RQ-000001", 1), "\"Ann\"");
  // The next number in line, so the refused start used none up.
  EXPECT_EQ(client.submit("Bo"), "RQ-000002");
}

// Makes one change of each kind, an entry, a revision, a tag and an attachment, stops the sandbox
// in the ordinary way and looks for all four in a second process on the same folder.
TEST_F(SandboxRunning, ARestartOnTheSameDataFolderKeepsTheState) {
  rqtest::TempDir folder;
  const std::vector<std::string> arguments = {"--data-dir", folder.path().string()};
  std::string reference, attachment;
  {
    rqtest::SandboxProcess sandbox(arguments);
    ASSERT_TRUE(sandbox.running()) << sandbox.output();
    ProcessClient client(sandbox.base_url());
    reference = client.submit("Ann");
    ASSERT_EQ(reference, "RQ-000001");
    // The revision must replace the value just submitted, so its hash is that of "Ann".
    const auto revised =
        client.post("/api/v1/entries/" + reference + "/fields/101/revisions",
                    {{"new_value", "Anna", "", ""}, {"hash", sha1("Ann"), "", ""}});
    ASSERT_TRUE(revised);
    ASSERT_THAT(revised->body, HasSubstr("\"ok\""));
    ASSERT_TRUE(client.post("/api/v1/entries/" + reference + "/tags", {{"tag", "vip", "", ""}}));
    const auto uploaded = client.post(
        "/api/v1/attachments", {{"form_id", "signup", "", ""}, {"110", "scan", "a.pdf", ""}});
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    attachment = ordered_json::parse(uploaded->body)["files"][0]["id"];
    sandbox.signal(SIGTERM);
    ASSERT_TRUE(sandbox.wait_exit(3s));
  }
  rqtest::SandboxProcess sandbox(arguments);
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  ProcessClient client(sandbox.base_url());
  // The revised value, not the one first submitted, has to be what was kept.
  EXPECT_EQ(client.value(reference, 1), "\"Anna\"");
  EXPECT_EQ(client.value("RQ-1001", 1), "\"Ann\""); // the demo, seeded once
  const auto tags = client.get("/api/v1/entries/" + reference + "/tags");
  ASSERT_TRUE(tags);
  EXPECT_THAT(tags->body, HasSubstr("\"vip\""));
  const auto file = client.get("/api/v1/attachments/" + attachment);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "scan");
  // The numbering goes on from where it was; starting again at RQ-000001 would clash with the
  // entry kept.
  EXPECT_EQ(client.submit("Bo"), "RQ-000002");
}

// A reply of 200 is a promise that the entry is kept. The kill follows the reply at once, so a
// sandbox that answered before writing to disk could lose the entry here.
TEST_F(SandboxRunning, AKilledSandboxLosesNothingAcknowledged) {
  rqtest::TempDir folder;
  const std::vector<std::string> arguments = {"--data-dir", folder.path().string()};
  std::string reference;
  ASSERT_NO_FATAL_FAILURE(submit_then_kill(arguments, reference));
  // What an upload cut short by the kill leaves behind, as this sandbox and older ones name it.
  folder.write(".att-0123456789abcdef.0badcafe.tmp", "half a file");
  folder.write("att-0123456789abcdef.part", "half a file");
  rqtest::SandboxProcess sandbox(arguments);
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  ProcessClient client(sandbox.base_url());
  EXPECT_EQ(client.value(reference, 1), "\"Ann\"");
  EXPECT_EQ(client.submit("Bo"), "RQ-000002");
  // Looked at after the restart: the half files put there above must be gone.
  for (const auto& item : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_NE(item.path().extension(), ".part") << item.path();
    EXPECT_NE(item.path().extension(), ".tmp") << item.path();
  }
}

TEST_F(SandboxRunning, AWebhookNotYetDeliveredIsSentAfterARestart) {
  // A receiver's port, free for now: the first deliveries fail and are retried.
  int port = 0;
  {
    // Takes whatever port is free and gives it up at the end of the block, which leaves a known
    // port with nobody listening on it.
    ravenquill::sandbox::LoopbackServer gone;
    port = gone.port();
  }
  rqtest::TempDir folder;
  const std::vector<std::string> arguments = {"--data-dir", folder.path().string(), "--webhook-url",
                                              "http://127.0.0.1:" + std::to_string(port) + "/hook"};
  std::string reference;
  // Nothing answers at the webhook's address during this run, so the delivery is still owed when
  // the sandbox is killed and has to be remembered on disk.
  ASSERT_NO_FATAL_FAILURE(submit_then_kill(arguments, reference));
  // Listens on the port the webhook was addressed to, and is ready before the sandbox starts
  // again.
  ravenquill::sandbox::LoopbackServer receiver(std::nullopt, port);
  receiver.script("POST", "/hook", ravenquill::sandbox::Reply::json({{"ok", true}}));
  rqtest::SandboxProcess sandbox(arguments);
  ASSERT_TRUE(sandbox.running()) << sandbox.output();
  // Waits for the delivery for up to 100 times 50 ms, 5 seconds, and goes on as soon as one
  // arrives.
  for (int i = 0; i < 100 && receiver.request_count() == 0; ++i)
    std::this_thread::sleep_for(50ms);
  const auto delivered = receiver.requests();
  ASSERT_EQ(delivered.size(), 1u) << sandbox.output();
  ASSERT_TRUE(delivered[0].json);
  // The reference dates from before the kill, so this is the owed delivery and not one caused by
  // the restart.
  EXPECT_EQ((*delivered[0].json)["rq_ref_num"], reference);
}

} // namespace
} // namespace sandbox_under_load
