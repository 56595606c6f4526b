// Amending stored entries field by field, and their attachments, over real HTTP against the
// sandbox, which accepts a revision only from a client that knows the value held now.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_text/codec.hpp"
#include "sandbox_fixture.hpp"

using namespace ravenquill;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

std::string sha1(std::string_view text) {
  return codec::hex_digest(codec::Digest::sha1, text);
}

// A stream that counts what is done to it.
class WatchedStream : public MemoryStream {
public:
  using MemoryStream::MemoryStream;
  std::string read_all() override {
    ++reads;
    return MemoryStream::read_all();
  }
  int reads = 0;
};

} // namespace

class Amendments : public rqtest::SandboxTest {
protected:
  void SetUp() override {
    SandboxTest::SetUp();
    service.add_demo();
  }
};

TEST_F(Amendments, TakeEffectOnlyWhenTheServiceAccepts) {
  service.state().set_value("RQ-1002", "member_no", "7");
  auto entry = FormEntry::fetch(auth, "RQ-1002");
  auto& amount = *entry->field_by_id(std::string("member_no"));
  EXPECT_EQ(text_form(amount.value()), "7");
  const auto accepted = amount.value(Value(12));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(accepted.code, "ok");
  EXPECT_EQ(service.server().requests().back().path,
            "/api/v1/entries/RQ-1002/fields/member_no/revisions");
  EXPECT_EQ(last_parts(),
            (std::map<std::string, std::string>{{"new_value", "12"}, {"hash", sha1("7")}}));
  EXPECT_EQ(amount.value(), Value(12)); // the value itself, not its text
  EXPECT_EQ(
      text_form(FormEntry::fetch(auth, "RQ-1002")->field_by_id(std::string("member_no"))->value()),
      "12");

  // Someone else changed the field since it was read: refused, unchanged, nothing raised, and
  // the outcome says so in the service's words.
  auto& city = *entry->field_by_id(std::int64_t{107});
  service.state().set_value("RQ-1002", "107", "Paris");
  const auto refused = city.value(Value("Nantes"));
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.code, "stale_value");
  EXPECT_THAT(refused.message, HasSubstr("has changed since it was read"));
  EXPECT_EQ(city.value(), Value("Lyon"));
  EXPECT_EQ(FormEntry::fetch(auth, "RQ-1002")->field_by_id(std::int64_t{107})->value(),
            Value("Paris"));

  // A check box holding true is hashed as "True"; a date reads the new date at once.
  auto& newsletter = *entry->field_by_id(std::int64_t{106});
  service.state().set_value("RQ-1002", "106", "yes");
  auto fresh = FormEntry::fetch(auth, "RQ-1002");
  EXPECT_TRUE(fresh->field_by_id(std::int64_t{106})->value(Value(false)));
  EXPECT_EQ(last_parts().at("hash"), sha1("True"));
  EXPECT_EQ(fresh->field_by_id(std::int64_t{106})->value(), Value(false));
  (void)newsletter;
  auto& born = *fresh->field_by_id(std::int64_t{104});
  EXPECT_EQ(born.value(), Value(""));
  EXPECT_TRUE(born.value(Value(std::chrono::year(1990) / 7 / 14)));
  EXPECT_EQ(last_parts().at("new_value"), "1990-07-14");
  EXPECT_EQ(born.value(), Value(std::chrono::year(1990) / 7 / 14));
  EXPECT_TRUE(born.value(Value("2001-02-03")));
  EXPECT_EQ(born.value(), Value(std::chrono::year(2001) / 2 / 3)); // not the cached date

  // Refusals before any request.
  const std::size_t before = service.server().request_count();
  Field loose(std::string("x"), "text", "Loose", "v");
  EXPECT_THAT([&] { (void)loose.value(Value("w")); },
              ThrowsMessage<APIError>(StrEq("The field belongs to no entry.")));
  Option team(std::int64_t{105}, "option", "Team", "Red");
  team.options(ordered_json{"Red", "Green"});
  team.set_entry(entry);
  EXPECT_THAT([&] { (void)team.value(Value("Blue")); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("Invalid option: \"Blue\", valid options are: ['Red', 'Green'].")));
  EXPECT_EQ(service.server().request_count(), before);
  team.options(ordered_json::array()); // no options: any value goes to the service
  (void)team.value(Value("Blue"));
  EXPECT_EQ(service.server().request_count(), before + 1);
  // A field attached to an entry only refers to it: once the entry is gone, it belongs to none.
  entry.reset();
  EXPECT_THAT([&] { (void)team.value(Value("Red")); },
              ThrowsMessage<APIError>(StrEq("The field belongs to no entry.")));
  EXPECT_EQ(service.server().request_count(), before + 1);
}

// A field, or an attachment, handed out by an entry keeps the entry alive: these one-liners drop
// the entry at once and go on with the field (AddressSanitizer's run of this suite catches any
// use of a freed entry).
TEST_F(Amendments, FieldsOfADroppedEntryStillWork) {
  service.state().set_value("RQ-1002", "107", "Lyon");
  const auto city = FormEntry::fetch(auth, "RQ-1002")->field_by_id(std::int64_t{107});
  EXPECT_TRUE(city->value(Value("Martin")));
  EXPECT_EQ(last_request().path, "/api/v1/entries/RQ-1002/fields/107/revisions");
  EXPECT_EQ(city->entry()->reference_number(), "RQ-1002");
  EXPECT_EQ(FormEntry::fetch(auth, "RQ-1002")->field_by_id(std::int64_t{107})->value(),
            Value("Martin"));

  const auto photo = std::dynamic_pointer_cast<Upload>(
      FormEntry::fetch(auth, "RQ-1002")->fields_by_type("upload").at(0));
  MemoryStream picture("a picture");
  EXPECT_TRUE(photo->replace(picture, "p.png", "image/png"));
  MemoryStream copy;
  photo->download(copy);
  EXPECT_EQ(copy.content(), "a picture");

  // The entry lives exactly as long as the last field handed out.
  std::weak_ptr<FormEntry> watched;
  {
    FieldList fields;
    {
      auto entry = FormEntry::fetch(auth, "RQ-1002");
      watched = entry;
      fields = entry->fields_by_name(" ville de RÉSIDENCE ");
    }
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(fields[0]->entry(), watched.lock());
  }
  EXPECT_TRUE(watched.expired());
}

TEST_F(Amendments, StaleReplaceIsRefusedAndLeavesTheFieldAsItWas) {
  auto entry = FormEntry::fetch(auth, "RQ-1002");
  auto& photo = dynamic_cast<Upload&>(*entry->field_by_id(std::int64_t{110}));
  const auto stale_field = FormEntry::fetch(auth, "RQ-1002")->field_by_id(std::int64_t{110});
  auto& stale = dynamic_cast<Upload&>(*stale_field);
  MemoryStream first("first");
  ASSERT_TRUE(photo.replace(first, "first.png", "image/png"));
  // `stale` was read before the first replace: its hash is of the empty field.
  MemoryStream second("second");
  const auto refused = stale.replace(second, "second.png", "image/png");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.code, "stale_value");
  EXPECT_FALSE(refused.message.empty());
  EXPECT_TRUE(second.closed());
  EXPECT_EQ(stale.upload_id(), std::nullopt);
  EXPECT_EQ(stale.filename(), std::nullopt);
  const auto now = FormEntry::fetch(auth, "RQ-1002");
  EXPECT_EQ(dynamic_cast<const Upload&>(*now->field_by_id(std::int64_t{110})).filename(),
            "first.png");
}

TEST_F(Amendments, ReplaceUploadsThenPointsTheFieldAtTheNewFile) {
  auto entry = FormEntry::fetch(auth, "RQ-1002"); // its photo field is empty
  auto& photo = dynamic_cast<Upload&>(*entry->field_by_id(std::int64_t{110}));
  MemoryStream empty;
  EXPECT_THAT([&] { photo.download(empty); },
              ThrowsMessage<APIError>(StrEq("Upload field is empty, nothing to download.")));
  EXPECT_FALSE(empty.closed());

  using namespace std::string_literals; // the NUL and what follows it belong to the file
  const std::string bytes = "\x89PNG\r\n\x1a\n a small picture \xff\x00 end"s;
  MemoryStream picture(bytes);
  EXPECT_TRUE(photo.replace(picture, "zoé.png", "image/png"));
  EXPECT_TRUE(picture.closed());
  const auto parts = last_parts();
  EXPECT_EQ(parts.at("hash"), sha1("")); // nothing held before
  EXPECT_EQ(parts.at("file_hash"), codec::hex_digest(codec::Digest::sha256, bytes));
  EXPECT_EQ(parts.at("new_value"), *photo.upload_id() + ":zoé.png");
  EXPECT_EQ(photo.filename(), "zoé.png");
  EXPECT_EQ(photo.url(), service.base_url() + "/attachments/" + *photo.upload_id());

  MemoryStream copy;
  photo.download(copy);
  EXPECT_TRUE(copy.closed());
  EXPECT_EQ(copy.content(), bytes);
  const auto refetched = FormEntry::fetch(auth, "RQ-1002");
  auto& again = dynamic_cast<Upload&>(*refetched->field_by_id(std::int64_t{110}));
  EXPECT_EQ(again.upload_id(), photo.upload_id());
  EXPECT_EQ(again.filename(), "zoé.png");

  // The upload succeeds but the revision fails: the field stays, the stream is closed.
  const auto kept = photo.upload_id();
  service.server().script("POST", "/api/v1/entries/RQ-1002/fields/110/revisions",
                          sandbox::Reply::json({{"message", "Busy."}}, 503));
  MemoryStream second("another picture");
  EXPECT_THROW((void)photo.replace(second, "b.png", "image/png"), APIRequestError);
  EXPECT_TRUE(second.closed());
  EXPECT_EQ(photo.upload_id(), kept);
  EXPECT_EQ(photo.filename(), "zoé.png");

  WatchedStream untouched("signature");
  auto& signature = dynamic_cast<Signature&>(*entry->field_by_id(std::int64_t{111}));
  EXPECT_THAT([&] { (void)signature.replace(untouched, "s.png", "image/png"); },
              ThrowsMessage<NotImplementedError>(StrEq("Signatures can't be updated.")));
  EXPECT_EQ(untouched.reads, 0);
  EXPECT_FALSE(untouched.closed());
}

TEST_F(Amendments, UploadTakesTheFirstFileAndTheSandboxItsLimit) {
  MemoryStream file("content");
  const std::string id =
      Upload::upload(auth, "SignUp", std::int64_t{110}, file, "a.txt", "text/plain");
  EXPECT_TRUE(file.closed());
  EXPECT_EQ(service.state().file(id)->filename, "a.txt");
  const auto request = service.server().requests().back();
  ASSERT_EQ(request.parts.size(), 2u);
  EXPECT_EQ(request.parts[0].name, "form_id");
  EXPECT_EQ(request.parts[0].content, "SignUp"); // as given
  EXPECT_EQ(request.parts[1].name, "110");
  EXPECT_EQ(request.parts[1].filename, "a.txt");
  EXPECT_EQ(request.parts[1].content_type, "text/plain");

  service.server().script(
      "POST", "/api/v1/attachments",
      sandbox::Reply::json({{"files", {{{"id", "first"}}, {{"id", "second"}}}}}));
  MemoryStream two("x");
  EXPECT_EQ(Upload::upload(auth, "signup", std::int64_t{110}, two, "b", "text/plain"), "first");
  service.server().script("POST", "/api/v1/attachments",
                          sandbox::Reply::json({{"files", ordered_json::array()}}));
  MemoryStream none("x");
  EXPECT_THROW(Upload::upload(auth, "signup", std::int64_t{110}, none, "b", "text/plain"),
               std::out_of_range);
  EXPECT_TRUE(none.closed());
}

TEST(SandboxUploads, RefusesFilesOverItsLimit) {
  sandbox::SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  rqtest::ScopedSettings settings{service.base_url(), "sandbox.test"};
  service.add_demo();
  service.set_max_upload(10);
  auto auth = std::make_shared<APIAuthenticator>("RQA-77", "api-key");
  MemoryStream large(std::string(1000, 'x'));
  EXPECT_THAT(
      [&] {
        Upload::upload(auth, "signup", std::int64_t{110}, large, "big.bin",
                       "application/octet-stream");
      },
      testing::Throws<APIRequestError>(testing::AllOf(
          testing::Property(&APIRequestError::status, 413),
          testing::Property(&APIRequestError::text,
                            testing::Optional(HasSubstr("upload limit of 10 bytes"))))));
  request().close_idle_connections();
}
