// Submissions, PDFs, tags and sharing over real HTTP against the sandbox, and the streams the
// PDF is written to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "sandbox_fixture.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// A stream whose write fails, to see that it is closed all the same.
class FailingStream : public MemoryStream {
public:
  void write(std::string_view) override { throw std::runtime_error("disk full"); }
};

} // namespace

class EntryActions : public rqtest::SandboxTest {
protected:
  void SetUp() override {
    SandboxTest::SetUp();
    service.add_demo();
  }

  sandbox::RecordedRequest last() { return last_request(); }

  // The multipart parts of the last request, in the order sent.
  std::vector<std::pair<std::string, std::string>> parts() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& part : last_request().parts)
      out.emplace_back(part.name, part.content);
    return out;
  }
};

TEST_F(EntryActions, SubmitsValuesAsTextAndTheEntryReadsBackTyped) {
  const FormEntry::FieldValues values = {{std::int64_t{106}, Value(true)},
                                         {std::string("member_no"), Value(std::int64_t{3})},
                                         {std::int64_t{107}, Value("Zürich")},
                                         {std::int64_t{102}, Value()},
                                         {std::int64_t{105}, Value("Green")}};
  const std::string reference = FormEntry::submit(auth, "SignUp", values, "campaign=spring");
  EXPECT_EQ(last().path, "/api/v1/forms/signup/entries");
  using Parts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parts(), (Parts{{"106", "true"},
                            {"member_no", "3"},
                            {"107", "Zürich"},
                            {"102", ""},
                            {"105", "Green"},
                            {"form_context", "campaign=spring"}}));

  const auto entry = FormEntry::fetch(auth, reference);
  EXPECT_EQ(entry->field_by_id(std::int64_t{106})->value(), Value(true));
  EXPECT_EQ(text_form(entry->field_by_id(std::string("member_no"))->value()), "3");
  EXPECT_EQ(entry->fields_by_name("Ville de résidence").at(0)->value(), Value("Zürich"));
  EXPECT_EQ(entry->system_tags(), std::vector<std::string>{"api"});
  const auto found = FormEntry::search(auth, "zürich").to_vector(); // newest first
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front()->reference_number(), reference);

  // Fields are sent as their api_value; an empty map with a context sends the context alone,
  // which the service refuses as it refuses any submission without a field.
  auto newsletter = std::make_shared<Boolean>(std::int64_t{106}, "boolean", "Newsletter", "YES");
  auto city = std::make_shared<Field>(std::int64_t{107}, "text", "Ville", "Lyon");
  FormEntry::submit(auth, "signup", FieldList{newsletter, city});
  EXPECT_EQ(parts(), (Parts{{"106", "true"}, {"107", "Lyon"}}));
  EXPECT_THAT([&] { FormEntry::submit(auth, "signup", FormEntry::FieldValues{}, "only context"); },
              testing::Throws<APIRequestError>(testing::Property(&APIRequestError::status, 400)));
  EXPECT_EQ(parts(), (Parts{{"form_context", "only context"}}));
  // Nothing at all goes as an empty body, which the service refuses: an entry needs a field.
  EXPECT_THAT([&] { FormEntry::submit(auth, "signup", FieldList{}, ""); },
              testing::Throws<APIRequestError>(testing::Property(&APIRequestError::status, 400)));
  EXPECT_EQ(parts(), Parts{});

  // What the form does not have is refused, naming it.
  const struct {
    FormEntry::FieldValues values;
    const char* named;
  } refused[] = {
      {{{std::int64_t{999}, Value("x")}}, "No field with ID '999'"},
      {{{std::int64_t{105}, Value("Purple")}}, "'Purple' is not an option of the field 'Team'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.named);
    EXPECT_THAT(
        [&] { FormEntry::submit(auth, "signup", c.values); },
        testing::Throws<APIRequestError>(testing::AllOf(
            testing::Property(&APIRequestError::status, 400),
            testing::Property(&APIRequestError::text, testing::Optional(HasSubstr(c.named))))));
  }
}

TEST_F(EntryActions, WritesThePdfOnlyOnceItHasArrivedAndAlwaysClosesIt) {
  MemoryStream pdf;
  FormEntry::download_pdf(auth, "RQ-1001", pdf, "Europe/Zurich");
  EXPECT_EQ(last().target, "/api/v1/entries/RQ-1001.pdf?timezone=Europe%2FZurich");
  EXPECT_TRUE(pdf.closed());
  EXPECT_TRUE(pdf.content().starts_with("%PDF-"));

  MemoryStream untouched;
  EXPECT_THROW(FormEntry::download_pdf(auth, "RQ-9999", untouched), APIRequestError);
  EXPECT_EQ(last().target, "/api/v1/entries/RQ-9999.pdf");
  EXPECT_FALSE(untouched.closed());
  EXPECT_TRUE(untouched.content().empty());

  // Sent in the letter case given (the service matches reference numbers in any case).
  MemoryStream lower;
  FormEntry::download_pdf(auth, "rq-1001", lower);
  EXPECT_EQ(last().target, "/api/v1/entries/rq-1001.pdf");
  EXPECT_TRUE(lower.closed());
  EXPECT_TRUE(lower.content().starts_with("%PDF-"));

  FailingStream failing;
  EXPECT_THROW(FormEntry::download_pdf(auth, "RQ-1001", failing), std::runtime_error);
  EXPECT_TRUE(failing.closed());

  auto entry = FormEntry::fetch(auth, "RQ-1002");
  auto& api_entry = dynamic_cast<APIEntry&>(*entry);
  MemoryStream own;
  api_entry.get_pdf(own);
  EXPECT_EQ(last().path, "/api/v1/entries/RQ-1002.pdf");
  api_entry.set_authenticator(nullptr);
  const std::size_t before = service.server().request_count();
  EXPECT_THAT([&] { api_entry.get_pdf(own); },
              ThrowsMessage<APIError>(StrEq("API Authenticator isn't set.")));
  EXPECT_EQ(service.server().request_count(), before);

  if (rqtest::run_command("command -v pdftotext").exit_code != 0)
    GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
  rqtest::TempDir dir;
  const auto file = dir.path() / "entry.pdf";
  auto stream = FileStream::open_for_writing(file);
  FormEntry::download_pdf(auth, "RQ-1002", *stream, "Asia/Tokyo");
  const auto text = rqtest::run_command("pdftotext -enc UTF-8 " + file.string() + " -");
  ASSERT_EQ(text.exit_code, 0) << text.output;
  for (const char* shown : {"RQ-1002", "Zoé", "Durand", "zoe@example.org", "Lyon",
                            "Ville de résidence", "2024-03-06 18:05:00 +09:00"})
    EXPECT_THAT(text.output, HasSubstr(shown));
}

// A document is held to a download's limit, not to the gate's for replies: with the gate's set
// below their sizes, a PDF and an attachment still come whole while an entry's reply is refused.
TEST_F(EntryActions, DownloadsAreHeldToTheirOwnLargerLimit) {
  const auto photo = std::dynamic_pointer_cast<Upload>(
      FormEntry::fetch(auth, "RQ-1002")->field_by_id(std::int64_t{110}));
  const std::string picture(std::size_t{8} * 1024, 'p');
  MemoryStream upload(picture);
  ASSERT_TRUE(photo->replace(upload, "p.png", "image/png"));

  constexpr std::size_t kLimit = 256;
  struct ReplyLimit { // the process-wide gate's limit for the test's length
    explicit ReplyLimit(std::size_t bytes) { request().set_max_reply_bytes(bytes); }
    ~ReplyLimit() { request().set_max_reply_bytes(Request::MAX_REPLY_BYTES); }
  } limit(kLimit);
  struct Case {
    std::string name;
    std::function<void(MemoryStream&)> download;
  };
  const Case cases[] = {
      {"pdf", [&](MemoryStream& out) { FormEntry::download_pdf(auth, "RQ-1001", out); }},
      {"attachment", [&](MemoryStream& out) { photo->download(out); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream downloaded;
    c.download(downloaded);
    EXPECT_TRUE(downloaded.closed());
    EXPECT_GT(downloaded.content().size(), kLimit);
  }
  EXPECT_THAT([&] { (void)FormEntry::fetch(auth, "RQ-1001"); },
              ThrowsMessage<TransportError>(HasSubstr("the reply is larger than the 256 bytes")));
}

TEST_F(EntryActions, LoadsTagsOnceAndAddsThemByItsRules) {
  service.state().add_user_tag("RQ-1001", "vip");
  auto entry = FormEntry::fetch(auth, "RQ-1001");
  service.server().clear_records();
  EXPECT_EQ(entry->system_tags(), std::vector<std::string>{"api"});
  EXPECT_EQ(entry->tags(), std::vector<std::string>{"vip"});
  EXPECT_EQ(service.server().request_count(), 1u); // one GET for both lists
  EXPECT_EQ(last().path, "/api/v1/entries/RQ-1001/tags");

  // The rules, against webhook entries of one stored entry whose tags grow case by case.
  const ordered_json hook = {{"form_id", "signup"},
                             {"rq_ref_num", "RQ-1003"},
                             {"form_name", "Sign up"},
                             {"api_date", "2024-03-05T14:30:00"},
                             {"api_version", 2}};
  struct Case {
    std::string name;
    bool load_first;
    std::string user_tag; // added on the service before loading, if any
    std::string tag;
    bool posts;
    std::vector<std::string> after; // the loaded user tags afterwards
  };
  service.state().add_entry([] {
    sandbox::StoredEntry e;
    e.form_id = "signup";
    e.reference_number = "RQ-T1";
    e.system_tags = {"webhook"};
    return e;
  }());
  const Case cases[] = {
      {"a system tag, user tags loaded and empty: posted", true, "", "webhook", true, {"webhook"}},
      {"a system tag, user tags not loaded: posted", false, "", "webhook", true, {}},
      {"a system tag, user tags loaded and not empty: nothing sent",
       true,
       "mine",
       "webhook",
       false,
       {"webhook", "mine"}},
      {"a tag already held: posted, list unchanged", true, "", "mine", true, {"webhook", "mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = hook;
    message["rq_ref_num"] = "RQ-T1";
    WebhookEntry webhook(message);
    webhook.set_authenticator(auth);
    if (!c.user_tag.empty())
      service.state().add_user_tag("RQ-T1", c.user_tag);
    if (c.load_first)
      webhook.tags();
    service.server().clear_records();
    webhook.add_tag(c.tag);
    EXPECT_EQ(service.server().request_count(), c.posts ? 1u : 0u);
    if (c.posts) {
      EXPECT_EQ(last().method, "POST");
      EXPECT_EQ(parts(), (std::vector<std::pair<std::string, std::string>>{{"tag", c.tag}}));
    }
    if (c.load_first) {
      EXPECT_EQ(webhook.tags(), c.after);
    }
  }
  WebhookEntry without(hook);
  EXPECT_THAT([&] { without.tags(); },
              ThrowsMessage<APIError>(StrEq("API Authenticator isn't set.")));
}

TEST_F(EntryActions, SharesWithTheAddressesGiven) {
  rqtest::TempDir outbox;
  service.state().set_outbox(outbox.path());
  auto entry = FormEntry::fetch(auth, "RQ-1002");
  entry->share({});
  EXPECT_EQ(*last().json, (ordered_json{{"emails", ordered_json::array()}}));
  entry->share({"ann@example.org", "bo@example.org"});
  EXPECT_EQ(last().path, "/api/v1/entries/RQ-1002/share");
  const auto shares = service.state().shares();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[1].emails, (std::vector<std::string>{"ann@example.org", "bo@example.org"}));

  std::ifstream mail(outbox.path() / "RQ-1002-2.eml");
  const std::string text{std::istreambuf_iterator<char>(mail), {}};
  EXPECT_THAT(text, HasSubstr("To: ann@example.org, bo@example.org\r\n"));
  EXPECT_THAT(text, HasSubstr("First name: Zoé\r\n"));
  EXPECT_THROW(entry->share({"ann@example.org\r\nBcc: x@y"}), APIRequestError);
}

TEST(FileStream, ReplacesItsTargetOnlyWhenClosedAfterACompleteWrite) {
  rqtest::TempDir dir;
  const auto target = dir.write("entry.pdf", "the old document");
  const auto files = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(dir.path()))
      ++count;
    return count;
  };
  {
    auto dropped = FileStream::open_for_writing(target);
    dropped->write("half a new");
  } // never closed
  EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), "the old document");
  EXPECT_EQ(files(), 1u); // no temporary file left behind

  auto stream = FileStream::open_for_writing(target);
  stream->write("the new ");
  stream->write("document");
  EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), "the old document");
  stream->close();
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), "the new document");
  EXPECT_EQ(files(), 1u);
  EXPECT_THROW(stream->write("more"), std::logic_error);
  EXPECT_THROW(FileStream::open_for_reading(dir.path() / "missing"), std::runtime_error);

  // Closed before any write: there is no new file, so the old one stays.
  FileStream::open_for_writing(target)->close();
  EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), "the new document");
  // An empty write is a complete file, if an empty one.
  auto emptied = FileStream::open_for_writing(target);
  emptied->write("");
  emptied->close();
  EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), "");
  EXPECT_EQ(files(), 1u);
}

// A file replaced keeps its permissions: a private document stays private, a shared one shared.
TEST(FileStream, AReplacedFileKeepsItsPermissions) {
  using std::filesystem::perms;
  rqtest::TempDir dir;
  for (const auto mode :
       {perms::owner_read | perms::owner_write,
        perms::owner_read | perms::owner_write | perms::group_read,
        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto target = dir.write("entry.pdf", "the old document");
    std::filesystem::permissions(target, mode);
    auto stream = FileStream::open_for_writing(target);
    stream->write("the new document");
    stream->close();
    EXPECT_EQ(std::filesystem::status(target).permissions(), mode);
    EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), "the new document");
  }
}

// A stream opened for writing, handed to an operation that reads: refused before anything is
// sent, and the file it would have replaced stays byte for byte.
TEST_F(EntryActions, AWriteStreamHandedToAnUploadIsRefusedAndHarmsNothing) {
  rqtest::TempDir dir;
  const std::string bytes("sixteen bytes!\0\n", 16);
  const auto target = dir.write("scan.bin", bytes);
  auto wrong_way = FileStream::open_for_writing(target);
  const std::size_t before = service.server().request_count();
  EXPECT_THAT(
      [&] { Upload::upload(auth, "signup", std::int64_t{110}, *wrong_way, "scan.bin", "x/y"); },
      ThrowsMessage<std::logic_error>(HasSubstr("open for writing")));
  EXPECT_EQ(service.server().request_count(), before);
  EXPECT_TRUE(wrong_way->closed());
  EXPECT_EQ(FileStream::open_for_reading(target)->read_all(), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
