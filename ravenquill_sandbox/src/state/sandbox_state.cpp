/*
 * Keeps forms, their settings, entries, shares and file records in memory under one mutex. Once a
 * database is open, a change to any of these is saved there first, so that a save that throws
 * leaves memory as it was. Entries live in entries_ by reference number, while by_time_ holds
 * pointers to the same objects in order of submission for paging. Readers get copies or shared
 * constant data, never a reference into the guarded maps. Seeding goes through the same methods as
 * other callers, forms before entries, because an entry is checked against its form.
 */
#include "ravenquill_sandbox/sandbox_state.hpp"

#include "ravenquill_api/datetime.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "ravenquill_text/codec.hpp"
#include "ravenquill_text/unicode.hpp"
#include "state/state_database.hpp"
#include "state/written_file.hpp"

namespace ravenquill::sandbox {
namespace {

using nlohmann::ordered_json;

// "2024-03-05T14:30:00Z", or with an offset such as "+02:00", to the second.
std::chrono::sys_seconds parse_submitted(const std::string& text) {
  // Stays empty when parsing throws, so bad syntax and a missing offset end in the same error.
  std::optional<DateTime> parsed;
  try {
    parsed = DateTime::parse(text);
  } catch (const std::exception&) {
  }
  // "2024-03-05T14:30:00" is 19 characters, so index 19 is the first one after the seconds: a Z or
  // a sign passes, a decimal point is refused. The size test must come before that index is read.
  if (!parsed || !parsed->utc_offset() || text.size() < 20 || text[19] == '.')
    throw std::invalid_argument("date_submitted \"" + text +
                                "\" is not a date and time such as 2024-03-05T14:30:00Z");
  return std::chrono::floor<std::chrono::seconds>(parsed->instant());
}

std::string required_text(const ordered_json& object, const char* name, const std::string& what) {
  const auto found = object.find(name);
  // Missing, not a string and empty all count as not given.
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty())
    throw std::invalid_argument(what + " needs \"" + name + "\" as text");
  return found->get<std::string>();
}

std::vector<std::string> text_list(const ordered_json& object, const char* name,
                                   const std::string& what) {
  std::vector<std::string> list;
  const auto found = object.find(name);
  // A missing list is an empty one, but a null is present and not an array, so it is refused.
  if (found == object.end())
    return list;
  if (!found->is_array())
    throw std::invalid_argument(what + ": \"" + name + "\" is not a list of texts");
  for (const auto& item : *found) {
    if (!item.is_string())
      throw std::invalid_argument(what + ": \"" + name + "\" is not a list of texts");
    list.push_back(item.get<std::string>());
  }
  return list;
}

// "RQ-" and at least six digits.
std::string reference_text(std::size_t number) {
  // 42 becomes RQ-000042 and 1234567 becomes RQ-1234567: the width is a minimum, nothing is cut
  // off. Even a 20-digit number fits the 32 characters.
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "RQ-%06zu", number);
  return text.data();
}

} // namespace

// Orders texts by their characters after ASCII lower-casing, so "RQ-1" and "rq-1" are equivalent,
// and a container ordered by this takes them for one key.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return unicode::to_lower_ascii(x) < unicode::to_lower_ascii(y);
  });
}

std::string id_text(const ordered_json& id) {
  // A string is taken without the quotes dump() would add, so the IDs 7 and "7" give the same text
  // and match each other.
  return id.is_string() ? id.get<std::string>() : id.dump();
}

// Gives the first field with this ID, or null. The pointer leads into the caller's fields and
// lasts only as long as they do.
const ordered_json* find_field(const ordered_json& fields, const std::string& field_id) {
  for (const auto& field : fields)
    if (field.is_object() && field.contains("id") && id_text(field["id"]) == field_id)
      return &field;
  return nullptr;
}

SandboxState::SandboxState() = default;
SandboxState::~SandboxState() = default;

bool SandboxState::open_database(const std::filesystem::path& folder,
                                 const std::string& account_id) {
  auto database = std::make_unique<StateDatabase>(folder);
  // Claimed before anything is deleted or loaded: if this throws, the folder's files and the state
  // in memory are untouched.
  database->claim_for(account_id);
  // A file still being written when the process died: its upload was never acknowledged.
  for (const auto& item : std::filesystem::directory_iterator(folder))
    if (is_unfinished_write(item.path()))
      std::filesystem::remove(item.path());
  const std::lock_guard lock(mutex_);
  // State flows one way only: a database with state replaces what memory holds, a new one is
  // filled from memory. The two are not merged.
  if (database->had_state()) {
    // Loaded before the first clear, so a load that throws loses nothing in memory.
    auto stored = database->load();
    forms_.clear();
    form_settings_.clear();
    for (auto& form : stored.forms) {
      forms_[form.id] = std::make_shared<const ordered_json>(std::move(form.fields));
      // A form stored without options gets no settings here, and form_settings() answers with its
      // defaults.
      if (form.options)
        form_settings_[form.id] = std::move(*form.options);
    }
    // by_time_ points into entries_, so both are emptied and refilled under the same lock, before
    // a reader can follow a stale pointer.
    entries_.clear();
    by_time_.clear();
    for (auto& entry : stored.entries) {
      auto reference = entry.reference_number;
      const auto placed = entries_.emplace(std::move(reference), std::move(entry)).first;
      by_time_.emplace(placed->second.submitted, &placed->second);
    }
    files_.clear();
    for (auto& file : stored.files)
      files_.emplace(file.id, std::move(file));
    shares_ = std::move(stored.shares);
    last_reference_ = stored.last_reference;
    // A snapshot of the deliveries left over at opening; what the journal adds or removes later
    // does not change it.
    queued_deliveries_ = std::move(stored.deliveries);
  } else {
    for (const auto& [id, fields] : forms_)
      database->save_form(id, *fields);
    for (const auto& [id, options] : form_settings_)
      database->save_form_settings(id, options);
    for (const auto& [time, entry] : by_time_)
      database->save_entry(*entry);
    for (const auto& share : shares_)
      database->save_share(share);
    database->save_last_reference(last_reference_);
    // Files stored so far stay where they are, outside the new folder: their records go along.
    for (const auto& [id, file] : files_)
      database->save_file(file);
  }
  // Switched last: if a save above throws, the earlier folder and database stay in use.
  data_dir_ = folder;
  database_ = std::move(database);
  return database_->had_state();
}

void SandboxState::add_form(const std::string& form_id, ordered_json fields) {
  auto shared = std::make_shared<const ordered_json>(std::move(fields));
  const std::lock_guard lock(mutex_);
  const std::string id = unicode::to_lower_ascii(form_id);
  if (database_)
    database_->save_form(id, *shared);
  // Replaces the pointer, not the list behind it: a caller that got the old list from form() can
  // go on reading it without the lock. Entries already stored are not checked against the new
  // fields.
  forms_[id] = std::move(shared);
}

std::shared_ptr<const ordered_json> SandboxState::form(const std::string& form_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = forms_.find(form_id);
  return found == forms_.end() ? nullptr : found->second;
}

void SandboxState::add_entry(StoredEntry entry) {
  const std::lock_guard lock(mutex_);
  // May rewrite the entry's form ID, so it has to run before the entry is saved.
  check_entry(entry);
  if (entries_.contains(entry.reference_number))
    throw std::invalid_argument("entry " + entry.reference_number + " exists already");
  if (database_)
    database_->save_entry(entry);
  insert_entry(std::move(entry));
}

StoredEntry SandboxState::add_entry_with_new_reference(StoredEntry entry) {
  const std::lock_guard lock(mutex_);
  check_entry(entry);
  // Counts on a local copy, so a save that throws uses up no number. With last_reference_ at 4 and
  // RQ-000005 already seeded, the loop tries 5, then takes 6.
  std::size_t number = last_reference_;
  do
    entry.reference_number = reference_text(++number);
  while (entries_.contains(entry.reference_number));
  // The entry and the counter that numbered it are kept together.
  if (database_)
    database_->save_new_entry(entry, number);
  last_reference_ = number;
  // Inserts a copy, because the caller gets the entry back with its new number.
  insert_entry(entry);
  return entry;
}

// Reads forms_, so the caller must hold mutex_. Throws unless the form exists and has a field for
// each value; fields without a value are accepted.
void SandboxState::check_entry(StoredEntry& entry) const {
  const auto form = forms_.find(unicode::to_lower_ascii(entry.form_id));
  if (form == forms_.end())
    throw std::invalid_argument("entry " + entry.reference_number + ": no form \"" + entry.form_id +
                                "\"");
  // The entry takes the spelling under which the form is stored, whatever case the caller used.
  entry.form_id = form->first;
  for (const auto& [field_id, value] : entry.values.items())
    if (find_field(*form->second, field_id) == nullptr)
      throw std::invalid_argument("entry " + entry.reference_number + ": form \"" + entry.form_id +
                                  "\" has no field with ID " + field_id);
}

// The caller must hold mutex_ and have ruled out a duplicate: emplace would keep the old entry and
// drop this one.
void SandboxState::insert_entry(StoredEntry entry) {
  auto reference = entry.reference_number;
  const auto stored = entries_.emplace(std::move(reference), std::move(entry)).first;
  // Points at the entry inside the map, so later changes to its tags or values show in both
  // indexes.
  by_time_.emplace(stored->second.submitted, &stored->second);
}

std::string SandboxState::new_reference_number() {
  const std::lock_guard lock(mutex_);
  for (;;) {
    std::string reference = reference_text(last_reference_ + 1);
    // Kept before it is handed out: after a restart no number is handed out twice.
    if (database_)
      database_->save_last_reference(last_reference_ + 1);
    // Taken numbers are used up too: from 7, with RQ-000008 present, the counter goes to 8, then 9
    // is returned. Only the counter reserves the number, as no entry is made here.
    ++last_reference_;
    if (!entries_.contains(reference))
      return reference;
  }
}

bool SandboxState::add_user_tag(const std::string& reference_number, const std::string& tag) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(reference_number);
  if (found == entries_.end())
    return false;
  auto& tags = found->second.tags;
  // A tag already there counts as success and is not saved again, so repeating the call is
  // harmless; false means only that there is no such entry.
  if (std::find(tags.begin(), tags.end(), tag) != tags.end())
    return true;
  if (database_) {
    // The change is made on a copy and saved first; the entry itself is touched only once the save
    // has returned.
    auto changed = found->second;
    changed.tags.push_back(tag);
    database_->save_entry(changed);
  }
  tags.push_back(tag);
  return true;
}

std::size_t SandboxState::record_share(Share share) {
  const std::lock_guard lock(mutex_);
  if (database_)
    database_->save_share(share);
  shares_.push_back(std::move(share));
  // The new share's position counted from 1, as nothing here removes shares.
  return shares_.size();
}

std::vector<Share> SandboxState::shares() const {
  const std::lock_guard lock(mutex_);
  return shares_;
}

bool SandboxState::set_value(const std::string& reference_number, const std::string& field_id,
                             ordered_json value) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(reference_number);
  if (found == entries_.end())
    return false;
  if (database_) {
    auto changed = found->second;
    // Copied here because the value is still needed for the entry in memory, where it is moved.
    changed.values[field_id] = value;
    database_->save_entry(changed);
  }
  found->second.values[field_id] = std::move(value);
  return true;
}

Revised SandboxState::revise_value(const std::string& reference_number, const std::string& field_id,
                                   const std::function<bool(const ordered_json* stored)>& holds,
                                   ordered_json value) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(reference_number);
  if (found == entries_.end())
    return Revised::no_entry;
  auto& values = found->second.values;
  const auto stored = values.find(field_id);
  // The test and the write share one lock, so no other change can come between them. holds gets
  // null when the field has no value yet; it must not call back into this object, whose mutex is
  // held, nor keep the pointer.
  if (!holds(stored == values.end() ? nullptr : &*stored))
    return Revised::stale;
  if (database_) {
    auto changed = found->second;
    changed.values[field_id] = value;
    database_->save_entry(changed);
  }
  values[field_id] = std::move(value);
  return Revised::done;
}

void SandboxState::set_data_dir(std::filesystem::path folder) {
  const std::lock_guard lock(mutex_);
  // Affects later uploads only: each stored file keeps its full path in its own record.
  data_dir_ = std::move(folder);
}

void SandboxState::set_max_upload(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  // Only kept for callers to ask; store_file does not compare sizes with it.
  max_upload_ = bytes;
}

std::size_t SandboxState::max_upload() const {
  const std::lock_guard lock(mutex_);
  return max_upload_;
}

StoredFile SandboxState::store_file(std::string filename, std::string content_type,
                                    std::string_view bytes) {
  StoredFile file;
  std::random_device random;
  char id[40];
  // Two 32-bit values as 8 hex digits each: with the prefix and the final null that is 21 of the
  // 40 characters.
  std::snprintf(id, sizeof id, "att-%08x%08x", random(), random());
  file.id = id;
  file.filename = std::move(filename);
  file.content_type = std::move(content_type);
  file.sha256 = codec::hex_digest(codec::Digest::sha256, bytes);
  {
    const std::lock_guard lock(mutex_);
    // The lock covers only the reading of the folder, so a slow write does not hold up other
    // requests. The file is named by its ID; the client's filename is merely recorded.
    file.path = data_dir_ / file.id;
  }
  // Whole or not at all, and on the disk before the upload is acknowledged.
  write_whole(file.path, bytes);
  // Recorded after the bytes are written, so a write that throws leaves no record behind.
  const std::lock_guard lock(mutex_);
  if (database_)
    database_->save_file(file);
  files_.emplace(file.id, file);
  return file;
}

std::optional<StoredFile> SandboxState::file(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(id);
  if (found == files_.end())
    return std::nullopt;
  return found->second;
}

// Both functions capture this, so the journal must not outlive the state. They look at database_
// on each call: without one, adding returns 0 and removing does nothing, and a database opened
// later is used from then on.
DeliveryJournal SandboxState::delivery_journal() {
  // The database is written under the state's lock: it has one writer.
  return {[this](const std::string& reference, const std::string& body) -> std::int64_t {
            const std::lock_guard lock(mutex_);
            return database_ ? database_->add_delivery(reference, body) : 0;
          },
          [this](std::int64_t number) {
            const std::lock_guard lock(mutex_);
            if (database_)
              database_->remove_delivery(number);
          }};
}

std::vector<QueuedDelivery> SandboxState::queued_deliveries() const {
  const std::lock_guard lock(mutex_);
  return queued_deliveries_;
}

void SandboxState::set_outbox(std::filesystem::path folder) {
  const std::lock_guard lock(mutex_);
  outbox_ = std::move(folder);
}

std::optional<std::filesystem::path> SandboxState::outbox() const {
  const std::lock_guard lock(mutex_);
  return outbox_;
}

std::vector<StoredEntry> SandboxState::entries(const EntryQuery& query) const {
  std::vector<StoredEntry> page;
  std::size_t skipped = 0;
  // Returns whether to go on. Only matching entries count: with offset 2 and limit 3, the first
  // two matches are skipped, the next three are copied, and the third of them stops the walk.
  const auto take = [&](const StoredEntry& entry) {
    if (!query.matches(entry))
      return true;
    if (skipped < query.offset) {
      ++skipped;
      return true;
    }
    page.push_back(entry);
    return page.size() < query.limit;
  };
  const std::lock_guard lock(mutex_);
  // The same index is walked from either end; take does the work in the loop condition, so the
  // bodies are empty.
  if (query.newest_first) {
    for (auto it = by_time_.rbegin(); it != by_time_.rend() && take(*it->second); ++it) {
    }
  } else {
    for (auto it = by_time_.begin(); it != by_time_.end() && take(*it->second); ++it) {
    }
  }
  return page;
}

std::optional<StoredEntry> SandboxState::entry(const std::string& reference_number) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(reference_number);
  if (found == entries_.end())
    return std::nullopt;
  return found->second;
}

void SandboxState::set_form_settings(const std::string& form_id, FormSettings options) {
  const std::lock_guard lock(mutex_);
  const std::string id = unicode::to_lower_ascii(form_id);
  // The form itself need not exist: settings are kept apart from it, under the lower-cased ID.
  if (database_)
    database_->save_form_settings(id, options);
  form_settings_[id] = std::move(options);
}

FormSettings SandboxState::form_settings(const std::string& form_id) const {
  const std::string id = unicode::to_lower_ascii(form_id);
  const std::lock_guard lock(mutex_);
  if (const auto found = form_settings_.find(id); found != form_settings_.end())
    return found->second;
  // A form without settings is named by its lower-cased ID and is not validated.
  return {id, false};
}

// Takes no lock itself, since the methods it calls each take it. Items are added one by one, so
// those before a throw stay. Seeding a form again replaces it, while an entry whose number exists
// is refused.
void SandboxState::seed(const ordered_json& seed) {
  if (!seed.is_object())
    throw std::invalid_argument("a seed is a JSON object with \"forms\" and \"entries\"");
  if (const auto forms = seed.find("forms"); forms != seed.end()) {
    if (!forms->is_object())
      throw std::invalid_argument("\"forms\" is not an object of form IDs");
    for (const auto& [id, form] : forms->items()) {
      // A list of fields, or the form with its options.
      const bool described = form.is_object();
      // A described form without "fields" becomes null here and fails the array check below. The
      // reference keeps the resulting temporary alive.
      const auto& fields = described ? form.value("fields", ordered_json()) : form;
      if (!fields.is_array())
        throw std::invalid_argument("the fields of form \"" + id + "\" are not a JSON array");
      add_form(id, fields);
      if (described) {
        FormSettings options;
        options.name = form.value("name", id);
        options.validate = form.value("validate", false);
        set_form_settings(id, std::move(options));
      }
    }
  }
  if (const auto entries = seed.find("entries"); entries != seed.end()) {
    if (!entries->is_array())
      throw std::invalid_argument("\"entries\" is not a JSON array");
    for (const auto& item : *entries) {
      if (!item.is_object())
        throw std::invalid_argument("an entry of the seed is not a JSON object");
      StoredEntry entry;
      // Read first, so that the errors after it can say which entry is wrong.
      entry.reference_number = required_text(item, "reference_number", "an entry of the seed");
      const std::string what = "entry " + entry.reference_number;
      entry.form_id = required_text(item, "form", what);
      entry.submitted = parse_submitted(required_text(item, "date_submitted", what));
      if (item.contains("ip_address"))
        entry.ip_address = required_text(item, "ip_address", what);
      if (const auto values = item.find("values"); values != item.end()) {
        if (!values->is_object())
          throw std::invalid_argument(what + ": \"values\" is not an object of field IDs");
        entry.values = *values;
      }
      // Copied as they are, of whatever JSON type; those the seed leaves out stay out of extras.
      for (const char* name : {"context", "payment", "amount_due"})
        if (item.contains(name))
          entry.extras[name] = item[name];
      entry.tags = text_list(item, "tags", what);
      // Seeded entries arrive as if through the API unless the seed says otherwise.
      entry.system_tags = item.contains("system_tags") ? text_list(item, "system_tags", what)
                                                       : std::vector<std::string>{"api"};
      entry.draft = item.value("draft", false);
      // Does not move the reference counter: numbers given out later step over the seeded ones.
      add_entry(std::move(entry));
    }
  }
}

} // namespace ravenquill::sandbox
