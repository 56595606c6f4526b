// `sync`: a form's entries read by dates into the account holder's own database, page by page,
// each page stored in one transaction with the form's new position, so that a run killed at any
// moment leaves the database as it was after its last whole page.

#include "mirror/sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include <date/tz.h>

#include "error_advice.hpp"
#include "mirror/open_postgres.hpp"
#include "mirror/sqlite_entry_store.hpp"
#include "progress.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/datetime.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/form.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

using command_line::UsageError;
using std::chrono::year_month_day;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Held while a sync runs: a second sync of the same file says so and stops. An advisory lock on
// the file itself, which the system lets go when the program ends however it ends, and which
// readers and `listen` do not take.
class SyncLock {
public:
  explicit SyncLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0)
      throw std::runtime_error("cannot open " + path.string());
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      throw std::runtime_error("another sync holds " + path.string() +
                               ": wait for it to end, then try again");
    }
  }
  ~SyncLock() { ::close(fd_); }
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;

private:
  int fd_;
};

// The zone the service reads the run's days in: --timezone, or UTC.
const date::time_zone* zone_of(const std::string& name) {
  try {
    return date::locate_zone(name.empty() ? "UTC" : name);
  } catch (const std::exception&) {
    throw UsageError{"--timezone " + name +
                     " is not a time zone of the tz database (e.g. Europe/Paris or UTC)"};
  }
}

// The day, in `zone`, that holds `instant`.
year_month_day day_in(const date::time_zone* zone, Instant instant) {
  const auto local = date::floor<date::days>(zone->to_local(instant));
  return year_month_day(std::chrono::sys_days(local.time_since_epoch()));
}

// When `day` begins in `zone` (its earliest start, where clocks are put back at midnight).
Instant start_of(const date::time_zone* zone, year_month_day day) {
  const date::local_days local(std::chrono::sys_days(day).time_since_epoch());
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      zone->to_sys(local, date::choose::earliest));
}

bool has_sync_position(const std::optional<SyncPosition>& position) {
  return position && (position->newest || position->unfinished_from || position->synced_from);
}

// Where this run reads from: --from, or the day (in the run's zone) that holds where the last
// run stopped (an unfinished run's start, else the newest entry stored, again, as several
// entries share a day); earlier still with --revisit, to bring amended entries up to date.
year_month_day start_day(const Arguments& arguments, const std::optional<SyncPosition>& position,
                         const date::time_zone* zone) {
  year_month_day from{};
  if (!arguments.from.empty())
    from = parse_iso_date(arguments.from);
  else if (position->unfinished_from)
    from = day_in(zone, instant_of(*position->unfinished_from));
  else if (position->newest)
    from = day_in(zone, instant_of(*position->newest));
  else
    from = day_in(zone, instant_of(*position->synced_from));
  if (arguments.revisit_days) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    from = std::min(from, year_month_day(std::chrono::sys_days(day_in(zone, now)) -
                                         std::chrono::days(*arguments.revisit_days)));
  }
  return from;
}

// The fields a page's structure describes.
FieldList fields_of(const nlohmann::ordered_json& structure) {
  FieldList fields;
  for (const auto& description : structure.at("fields")) {
    const auto& id = description.at("id");
    fields.push_back(make_field(id.is_number_integer()
                                    ? FieldId(id.get<std::int64_t>())
                                    : FieldId(id.is_string() ? id.get<std::string>() : id.dump()),
                                description.value("type", ""), description.value("name", "")));
  }
  return fields;
}

// One run of a sync: the form's pages read from a day, each stored as soon as it is whole, and
// what the run has done so far for its messages.
class SyncRun {
public:
  SyncRun(const Arguments& arguments, std::shared_ptr<APIAuthenticator> auth, EntryStore& store,
          std::string form_id, bool terminal)
      : arguments_(arguments), auth_(std::move(auth)), store_(store), form_id_(std::move(form_id)),
        progress_(terminal) {}

  // Reads the pages from `from`; the number of the first page whose fields differ from the
  // first page's (0 when none did).
  std::size_t read_pages(year_month_day from) {
    from_ = from;
    std::optional<FormShape> first_shape;
    std::size_t changed_at = 0;
    ByDatesOptions options;
    // Entries pair their values with the fields by position: each page is read with the fields
    // it was written in, so that a form edited meanwhile never moves a value into another
    // field's column.
    options.structure_every_page = true;
    options.on_page = [&](const EntriesPageInfo& info) {
      store_pending();
      page_ = info;
      mirror_.emplace(form_id_, fields_of(*info.structure));
      if (!first_shape)
        first_shape = mirror_->shape();
      else if (changed_at == 0 && mirror_->shape() != *first_shape)
        changed_at = info.number;
      if (mirror_->shape().size() > MOST_VIEW_COLUMNS && !told_of_width_) {
        told_of_width_ = true;
        note(form_id_ + " has " + std::to_string(mirror_->shape().size()) +
             " fields: its view shows the first " + std::to_string(MOST_VIEW_COLUMNS) +
             ", and every value is in the entries' `fields`");
      }
    };
    auto entries = FormEntry::search_by_dates(auth_, form_id_, from, std::nullopt,
                                              arguments_.timezone, nullptr, std::move(options));
    for (const auto& entry : entries) {
      pending_.push_back(mirror_->mirrored(*entry, "api"));
      progress_.add(*entry);
      // A whole page is stored before the next is asked for.
      if (pending_.size() >= page_.size)
        store_pending();
    }
    store_pending();
    return changed_at;
  }

  // A line on the error output, after the progress line.
  void note(const std::string& text) {
    progress_.end_line();
    std::cerr << "Note: " << text << std::endl;
  }

  // What went wrong, naming the page it happened on.
  std::string failure(const std::exception& error) const {
    if (dynamic_cast<const StoreError*>(&error) != nullptr)
      return "storing page " + std::to_string(page_.number) + " of " + form_id_ + " into " +
             store_.where() + ": " + error.what();
    // The page asked for after the last that came.
    const std::size_t number = page_.number + 1;
    const std::size_t first = page_.offset + page_.size;
    std::string what = error.what();
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error))
      what = "the service's reply is not valid JSON (at byte " + std::to_string(parse->byte) + ")";
    else if (dynamic_cast<const TypeError*>(&error) != nullptr ||
             dynamic_cast<const std::out_of_range*>(&error) != nullptr)
      what = "the service's reply is not a page of entries (" + what + ")";
    return "page " + std::to_string(number) + " of " + form_id_ + " (entries " +
           std::to_string(first) + " to " +
           std::to_string(first + static_cast<std::size_t>(FormEntry::API_RESP_LIMIT) - 1) +
           " from " + format_iso_date(from_) + "): " + what;
  }

  // Reads the pages from `from` a second time, after the form changed during the first.
  void read_pages_again(year_month_day from) {
    reading_again_ = true;
    (void)read_pages(from);
  }

  void end_progress() { progress_.end_line(); }
  std::size_t added() const { return added_; }
  std::size_t changed() const { return changed_; }
  std::size_t kept_as_text() const { return kept_as_text_; }
  const std::string& first_kept() const { return first_kept_; }

private:
  void store_pending() {
    if (pending_.empty() || !mirror_)
      return;
    if (const std::size_t repeats = keep_last_of_each(pending_))
      note("page " + std::to_string(page_.number) + " of " + form_id_ + " repeats " +
           std::to_string(repeats) + (repeats == 1 ? " entry" : " entries") +
           ": each is stored once");
    const auto outcome =
        store_.store_page(form_id_, mirror_->shape(), pending_, EntryStore::Position::advance);
    added_ += outcome.added;
    changed_ += outcome.changed;
    // A page read again holds entries counted the first time.
    for (const auto& entry : pending_) {
      if (reading_again_)
        break;
      if (entry.kept_as_text > 0 && first_kept_.empty()) {
        // The name as JSON text: a name with a line break stays on the summary's line.
        append_json_text(first_kept_, entry.first_kept_field);
        first_kept_.append(" of ").append(entry.reference_number);
      }
      kept_as_text_ += entry.kept_as_text;
    }
    pending_.clear();
  }

  const Arguments& arguments_;
  std::shared_ptr<APIAuthenticator> auth_;
  EntryStore& store_;
  std::string form_id_;
  Progress progress_;
  year_month_day from_{};
  EntriesPageInfo page_;
  std::optional<EntryMirror> mirror_;
  std::vector<MirroredEntry> pending_;
  bool told_of_width_ = false;
  bool reading_again_ = false; // the pages are being read a second time
  std::size_t added_ = 0;
  std::size_t changed_ = 0;
  std::size_t kept_as_text_ = 0;
  std::string first_kept_;
};

std::string not_synced_yet(const std::string& form_id, const std::string& where) {
  return form_id + " has not been synced into " + where +
         " yet: give --from DATE (the day of its first entries) for its first sync";
}

} // namespace

FormShape shape_of(const FieldList& fields) {
  FormShape shape;
  for (const auto& field : fields)
    if (takes_input(field->type()))
      shape.push_back({ravenquill::to_string(field->id()), field->name(), field->type()});
  return shape;
}

EntryMirror::EntryMirror(const std::string& form_id, const FieldList& fields)
    : shape_(shape_of(fields)) {
  columns_.add_form(form_id, fields);
  keys_ = json_keys(columns_.field_column_names());
}

MirroredEntry EntryMirror::mirrored(FormEntry& entry, const std::string& source) {
  (void)columns_.read_row(entry, row_);
  MirroredEntry out;
  out.reference_number = row_.reference_number;
  out.form_id = unicode::to_lower_ascii(entry.form_id().value_or(""));
  if (const auto& submitted = entry.date_submitted()) {
    out.date_submitted = submitted->to_string();
    out.submitted_utc = utc_text(submitted->instant());
  }
  if (const auto* read = dynamic_cast<const APIEntry*>(&entry))
    out.ip_address = read->ip_address();
  out.source = source;
  append_json_object(out.fields, keys_, row_.values);
  // One column per field of the shape, in its order: the entry's values typed one by one.
  out.typed.reserve(shape_.size());
  for (std::size_t index = 0; index < shape_.size(); ++index) {
    auto typed = index < row_.values.size() ? typed_value(row_.values[index], shape_[index].type)
                                            : TypedField{};
    if (typed.kept_as_text && out.kept_as_text++ == 0)
      out.first_kept_field = shape_[index].name;
    out.typed.push_back(std::move(typed.value));
  }
  return out;
}

int sync_entries(const Arguments& arguments, const std::shared_ptr<APIAuthenticator>& auth,
                 bool terminal) {
  const std::string form_id = unicode::to_lower_ascii(arguments.operands.front());
  const auto* zone = zone_of(arguments.timezone);
  const bool postgres = is_postgres_uri(arguments.db);
  const std::filesystem::path path = arguments.db;
  // How messages name the database: a file's path, or the server's address.
  const std::string where = postgres ? without_password(arguments.db) : path.string();
  std::error_code error;
  // A PostgreSQL database is there to be written to; its schema is made on first use.
  const bool existed = postgres || std::filesystem::exists(path, error);
  if (!existed && arguments.from.empty())
    throw UsageError{not_synced_yet(form_id, where)};
  std::unique_ptr<EntryStore> store;
  std::unique_ptr<SyncLock> lock;
  std::optional<SyncRun> run;
  try {
    std::optional<SyncPosition> position;
    if (postgres) {
      auto opened = open_postgres_store(arguments);
      if (!opened->try_lock_sync(form_id))
        throw std::runtime_error("another sync of " + form_id + " into " + where +
                                 " is running: wait for it to end, then try again");
      store = std::move(opened);
    } else if (existed) {
      store = std::make_unique<SqliteEntryStore>(path, SqliteEntryStore::Opening::existing);
      lock = std::make_unique<SyncLock>(path);
    }
    if (existed) {
      position = store->position(form_id);
      // A form that only `listen` has stored has no position of its own: its history starts
      // on a day only the user knows.
      if (!has_sync_position(position) && arguments.from.empty())
        throw UsageError{not_synced_yet(form_id, where)};
    }
    // The form is read before a new file is made: a wrong key or form ID leaves nothing behind.
    Form form(auth, form_id);
    const FormShape shape = shape_of(form.fields());
    const auto from = start_day(arguments, position, zone);
    const std::string from_instant = utc_text(start_of(zone, from));
    if (existed) {
      store->begin_run(form_id, shape, from_instant);
    } else {
      // The file appears with its schema and this run's start: a run killed at any moment
      // leaves no file, or one the next plain sync goes on from.
      SqliteEntryStore::create_file(
          path, [&](SqliteEntryStore& made) { made.begin_run(form_id, shape, from_instant); });
      store = std::make_unique<SqliteEntryStore>(path, SqliteEntryStore::Opening::existing);
      lock = std::make_unique<SyncLock>(path);
    }
    run.emplace(arguments, auth, *store, form_id, terminal);
    if (const std::size_t changed_at = run->read_pages(from)) {
      // Each page was read with its own fields, so nothing is misplaced; the pages before the
      // change are read again so that every entry stands as the form now shows it.
      run->note(form_id + " changed while it was read (its fields differ from page " +
                std::to_string(changed_at) + " on): its pages from " + format_iso_date(from) +
                " are read again");
      run->read_pages_again(from);
    }
    store->finish_run(form_id);
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& failure) {
    if (!run) {
      print_error(failure, arguments, form_id);
      return 1;
    }
    run->end_progress();
    const bool passing = dynamic_cast<const StoreError*>(&failure) == nullptr ||
                         dynamic_cast<const StoreError&>(failure).passing();
    std::cerr << "Error: " << run->failure(failure) << "\n";
    if (const auto advice = advice_for(failure, arguments, form_id))
      std::cerr << *advice << "\n";
    std::cerr << (passing ? "Try again later: " : "") << "the pages before it are stored ("
              << run->added() << " new and " << run->changed()
              << " changed entries this run), and the next sync goes on from there." << std::endl;
    return 1;
  }
  run->end_progress();
  std::cout << "Synced " << run->added() << " new and " << run->changed()
            << " changed entries into " << where << " (" << store->entry_count(form_id)
            << " in all)" << std::endl;
  if (run->kept_as_text() > 0)
    std::cout << run->kept_as_text() << (run->kept_as_text() == 1 ? " value is" : " values are")
              << " not of its field's type (the first: " << run->first_kept()
              << "): kept as text in `fields`, NULL in the view" << std::endl;
  return 0;
}

} // namespace ravenquill::entries_cli::mirror
