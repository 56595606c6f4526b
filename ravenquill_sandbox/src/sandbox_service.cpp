/*
 * Runs a local form service over HTTP: the constructor makes a temporary folder, opens the server
 * on the given port and registers the routes, which share one context of account, issuer, state,
 * webhooks and base URL. Forms and entries live in state_, which the seeding and demo methods
 * fill. That state can be moved to a database, in a caller's folder or in the temporary one, and
 * webhooks_ is then handed the state's delivery journal. own_data_dir_ holds a path for as long as
 * the temporary folder is in use; stopping the server deletes that folder.
 */
#include "ravenquill_sandbox/sandbox_service.hpp"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "routes/routes.hpp"

namespace ravenquill::sandbox {

using nlohmann::ordered_json;

// demo_entries() spells this id out in its JSON, so both must change together, or the demo entries
// name a form that add_demo() does not add.
const char* SandboxService::DEMO_FORM_ID = "signup";

namespace {

constexpr std::size_t kRoomForOtherParts = std::size_t{64} * 1024;

std::filesystem::path make_temporary_folder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ravenquill-sandbox-XXXXXX").string();
  // mkdtemp replaces the six X in place, so the pattern must be a writable string that ends in
  // them. Afterwards it holds the path of the new folder, which its owner alone can access.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder for attachments");
  return pattern;
}

} // namespace

// webhooks_ is built from the members issuer_ and account_, because the parameters have been moved
// from by then; both must be declared before it in the class. An empty log is replaced by a
// function that does nothing, so there is always one to call.
SandboxService::SandboxService(SandboxAccount account, std::string issuer, int port,
                               Webhooks::Log log)
    : account_(std::move(account)), issuer_(std::move(issuer)),
      webhooks_(
          issuer_, account_.account_id, log ? std::move(log) : [](const std::string&) {}),
      own_data_dir_(make_temporary_folder()), server_(std::nullopt, port) {
  state_.set_data_dir(own_data_dir_);
  set_max_upload(DEFAULT_MAX_UPLOAD);
  // The context is a local, so a handler that outlives the constructor needs its own copy. The
  // base URL is a callback into this object, which must therefore stay at its address.
  const SandboxContext context{account_, issuer_, state_, webhooks_,
                               [this] { return server_.base_url(); }};
  add_attachment_routes(server_, context);
  add_revision_routes(server_, context);
  add_form_routes(server_, context);
  // Before the entry routes: "/api/v1/entries/{}" would take "RQ-1.pdf" for a reference number.
  add_action_routes(server_, context);
  add_entry_routes(server_, context);
  add_webhook_routes(server_, context);
}

SandboxService::~SandboxService() {
  stop_serving(std::chrono::seconds(2));
}

// The server stops first, so that requests finishing within the grace period still have their
// files. Clearing the path lets a second call, such as the destructor's after an explicit stop,
// skip the deletion. Deletion errors go to an error_code, as an exception leaving the destructor
// would end the program.
void SandboxService::stop_serving(std::chrono::milliseconds grace) {
  server_.stop(grace);
  if (!own_data_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_data_dir_, ignored);
    own_data_dir_.clear();
  }
}

bool SandboxService::set_data_dir(const std::filesystem::path& folder) {
  // Opened before the temporary folder is deleted: if this throws, the service still has the
  // folder it was using.
  const bool had_state = state_.open_database(folder, account_.account_id);
  webhooks_.set_journal(state_.delivery_journal(), state_.queued_deliveries());
  if (!own_data_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_data_dir_, ignored);
    own_data_dir_.clear();
  }
  return had_state;
}

// Puts the database in the temporary folder, so it lasts until stop_serving() deletes that folder.
// After set_data_dir() or stop_serving() there is no such folder, and the call throws.
void SandboxService::keep_state_on_disk() {
  if (own_data_dir_.empty())
    throw std::logic_error("the sandbox keeps its state in a data folder already");
  state_.open_database(own_data_dir_, account_.account_id);
  webhooks_.set_journal(state_.delivery_journal(), state_.queued_deliveries());
}

// Sets two limits: the state gets the exact size, the server that size plus 65,536 bytes. With
// 1,000,000 the server takes bodies of up to 1,065,536 bytes.
void SandboxService::set_max_upload(std::size_t bytes) {
  state_.set_max_upload(bytes);
  // Counted while it is read, chunked or not: a larger body is refused before it is held whole.
  // A little room for the upload's other parts and their headers.
  server_.set_payload_max_length(bytes + kRoomForOtherParts);
}

void SandboxService::add_form(const std::string& form_id, ordered_json fields) {
  state_.add_form(form_id, std::move(fields));
}

void SandboxService::add_forms(const ordered_json& seed) {
  state_.seed(seed);
}

// Compares with the decoded path without its query, so "/a?x=1" counts for "/a". It works on a
// copy of the whole record list.
std::size_t SandboxService::requests_for(const std::string& path) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests())
    count += request.path == path ? 1 : 0;
  return count;
}

ordered_json SandboxService::demo_form_fields() {
  // The id is a JSON value because most fields have a number and one has the text "member_no". A
  // null parameter leaves the prefill key out altogether.
  const auto field = [](ordered_json id, const char* type, const char* name, int index,
                        const char* parameter) {
    ordered_json description = {
        {"id", std::move(id)}, {"type", type}, {"name", name}, {"index", index}};
    if (parameter)
      description["prefill_parameter"] = parameter;
    return description;
  };
  ordered_json fields = ordered_json::array({
      field(100, "readonly", "Welcome! Please check your details.", 0, nullptr),
      field(101, "text", "First name", 1, "first_name"),
      field(102, "text", "Last name", 2, "last_name"),
      field(103, "email", "Email", 3, "email"),
      field(104, "date", "Date of birth", 4, "birth_date"),
      field(105, "option", "Team", 5, "team"),
      field(106, "boolean", "Newsletter", 6, "newsletter"),
      field(107, "text", "Ville de résidence", 7, "ville"),
      field(108, "email", "Email", 8, "email_confirmation"),
      field("member_no", "number", "Member number", 9, "member_no"),
      field(110, "upload", "Photo", 10, "photo"),
      field(111, "signature", "Signature", 11, "signature"),
      // Names are matched without their letter case, after trimming the column's label but not
      // the field's name: no column reaches this one.
      field(112, "textarea", "  Comments  ", 12, "comments"),
  });
  // Position 5 is the "Team" field; a field inserted before it shifts this number.
  fields[5]["options"] = {"Red", "Green", "Blue"};
  return fields;
}

// Values are keyed by field id as text, so field 101 is "101" here. The three entries differ in
// what they leave out: the second has no date of birth and an empty member number, the third no
// team.
ordered_json SandboxService::demo_entries() {
  return ordered_json::parse(R"([
    {"form": "signup", "reference_number": "RQ-1001", "date_submitted": "2024-03-05T14:30:00Z",
     "ip_address": "203.0.113.7",
     "values": {"101": "Ann", "102": "O'Neil", "103": "ann@example.org",
                "104": "1990-07-14", "105": "Green", "106": "yes", "107": "Zürich",
                "member_no": "1024.50", "110": {"filename": "ann.jpg", "attachment_id": "att-1"},
                "111": {"text": "Ann O'Neil"}}},
    {"form": "signup", "reference_number": "RQ-1002", "date_submitted": "2024-03-06T09:05:00Z",
     "values": {"101": "Zoé", "102": "Durand", "103": "zoe@example.org", "105": "Blue",
                "106": "no", "107": "Lyon", "member_no": ""},
     "payment": {"amount": "12.50", "currency": "EUR", "transaction_id": "tx-77",
                 "processor_name": "sandbox"}},
    {"form": "signup", "reference_number": "RQ-1003", "date_submitted": "2024-12-31T23:30:00Z",
     "ip_address": "198.51.100.23",
     "values": {"101": "Bo", "102": "Lind", "103": "bo@example.org", "106": "true",
                "107": "Malmö", "108": "bo.lind@example.org"},
     "context": {"label": "campaign", "value": "winter"},
     "amount_due": {"amount": "30.00", "currency": "SEK"}}
  ])");
}

// Every value derives from the entry's number, so the same count gives the same entries, and a
// second call starts again at RQ-G000001. A count of 0 never reaches the division by count. With
// 12 entries the step is 31,622,400 / 12 = 2,635,200 seconds, or 30.5 days.
void SandboxService::generate_demo_entries(std::size_t count) {
  static const char* first[] = {"Ann",  "Bo",    "Zoé",    "Kai",   "Lena",   "Omar",
                                "Iris", "Jonas", "Maëlle", "Tariq", "Ingrid", "Pablo"};
  static const char* last[] = {"O'Neil", "Lind",   "Durand", "Okafor", "Nakamura",
                               "Müller", "García", "Novak",  "Silva",  "Haddad"};
  static const char* cities[] = {"Zürich", "Lyon", "Malmö", "Porto", "Kraków", "Gent", "Oslo"};
  static const char* teams[] = {"Red", "Green", "Blue"};
  const auto start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  for (std::size_t i = 0; i < count; ++i) {
    StoredEntry entry;
    char reference[32];
    std::snprintf(reference, sizeof reference, "RQ-G%06zu", i + 1);
    entry.form_id = DEMO_FORM_ID;
    entry.reference_number = reference;
    // Spread evenly over the year, in order.
    entry.submitted =
        start +
        std::chrono::seconds(static_cast<std::int64_t>(i * (std::size_t{366} * 86400 / count)));
    // The family name moves on once per 12 given names, which gives 120 different pairs before
    // they repeat: entry 13 is "Bo Lind". The divisors here and below must match the lengths of
    // the lists.
    const std::string given = first[i % 12];
    const std::string family = last[(i / 12) % 10];
    // Months run from 01 to 09 and days from 10 to 19, so each birth date exists in the calendar:
    // i = 13 gives 1963-05-13.
    entry.values = {{"101", given},
                    {"102", family},
                    {"103", "person" + std::to_string(i + 1) + "@example.org"},
                    {"104", std::to_string(1950 + i % 50) + "-0" + std::to_string(1 + i % 9) +
                                "-1" + std::to_string(i % 10)},
                    {"105", teams[i % 3]},
                    {"106", i % 2 ? "yes" : "no"},
                    {"107", cities[i % 7]},
                    {"member_no", std::to_string(1000 + i) + ".50"}};
    entry.system_tags = {"api"};
    state_.add_entry(std::move(entry));
  }
}

void SandboxService::add_demo() {
  add_form(DEMO_FORM_ID, demo_form_fields());
  state_.set_form_settings(DEMO_FORM_ID, {"Sign-up", false});
  // The array is wrapped as {"entries": [...]}, through the same seed call that add_forms() uses.
  state_.seed({{"entries", demo_entries()}});
}

} // namespace ravenquill::sandbox
