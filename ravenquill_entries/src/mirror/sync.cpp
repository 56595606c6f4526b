// `sync`: a form's entries read by dates into the account holder's own database, page by page,
// each page stored in one transaction with the form's new position, so that a run killed at any
// moment leaves the database as it was after its last whole page.

#include "mirror/sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iostream>

#include "entry_columns.hpp"
#include "error_advice.hpp"
#include "mirror/open_postgres.hpp"
#include "mirror/sqlite_entry_store.hpp"
#include "progress.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/datetime.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/form.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_text/unicode.hpp"

namespace ravenquill::entries_cli::mirror {
namespace {

using command_line::UsageError;

std::chrono::year_month_day day_of(const std::string& iso) {
  return parse_iso_date(iso.substr(0, 10));
}

std::chrono::year_month_day today_utc() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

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

// A value as the form's view types it.
ColumnValue column_value(const ExportValue& value) {
  return std::visit(
      [](const auto& v) -> ColumnValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return std::monostate{};
        else if constexpr (std::is_same_v<T, std::string_view>)
          return std::string(v);
        else if constexpr (std::is_same_v<T, Decimal>) {
          const std::string text = v.to_string();
          if (!fits_number_cell(v))
            return text;
          double number = 0;
          std::from_chars(text.data(), text.data() + text.size(), number);
          return number;
        } else if constexpr (std::is_same_v<T, bool>)
          return std::int64_t{v ? 1 : 0};
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return std::int64_t{v};
        else if constexpr (std::is_same_v<T, std::chrono::year_month_day>)
          return format_iso_date(v);
        else if constexpr (std::is_same_v<T, LinkedFile>)
          return std::string(v.filename);
        else
          return v; // JSON text
      },
      value);
}

// From --from, or where the last run stopped: the day an unfinished run began, else the day of
// the newest stored entry (again, as several entries share a day); earlier still with
// --revisit, to bring amended entries up to date.
std::chrono::year_month_day start_day(const Arguments& arguments,
                                      const std::optional<SyncPosition>& position) {
  std::chrono::year_month_day from = today_utc();
  if (!arguments.from.empty())
    from = parse_iso_date(arguments.from);
  else if (position && position->unfinished_from)
    from = day_of(*position->unfinished_from);
  else if (position && position->newest)
    from = day_of(*position->newest);
  if (arguments.revisit_days)
    from = std::min(from, std::chrono::year_month_day(std::chrono::sys_days(today_utc()) -
                                                      std::chrono::days(*arguments.revisit_days)));
  return from;
}

} // namespace

EntryMirror::EntryMirror(EntryColumns columns)
    : columns_(std::move(columns)), keys_(json_keys(columns_.field_column_names())) {}

std::vector<FormColumn> EntryMirror::view_columns(const FieldList& fields) const {
  std::vector<FormColumn> out;
  const auto& names = columns_.field_column_names();
  std::size_t position = 0;
  for (const auto& field : fields) {
    if (!takes_input(field->type()))
      continue;
    out.push_back({to_string(field->id()), field->name(), field->type(), position,
                   position < names.size() ? names[position] : field->name()});
    ++position;
  }
  return out;
}

MirroredEntry EntryMirror::mirrored(FormEntry& entry, const std::string& source) {
  (void)columns_.read_row(entry, row_);
  MirroredEntry out;
  out.reference_number = row_.reference_number;
  out.form_id = unicode::to_lower_ascii(entry.form_id().value_or(""));
  if (const auto& submitted = entry.date_submitted()) {
    out.date_submitted = submitted->to_string();
    out.submitted_utc = DateTime::utc(submitted->instant()).to_string();
  }
  if (const auto* read = dynamic_cast<const APIEntry*>(&entry))
    out.ip_address = read->ip_address();
  out.source = source;
  append_json_object(out.fields, keys_, row_.values);
  const auto& names = columns_.field_column_names();
  for (std::size_t index = 0; index < row_.values.size() && index < names.size(); ++index) {
    const auto* decimal = std::get_if<Decimal>(&row_.values[index]);
    if ((decimal != nullptr && !fits_number_cell(*decimal)) ||
        names[index].find('"') != std::string::npos)
      out.kept_apart.emplace_back(names[index], column_value(row_.values[index]));
  }
  return out;
}

int sync_entries(const Arguments& arguments, const std::shared_ptr<APIAuthenticator>& auth,
                 bool terminal) {
  const std::string form_id = unicode::to_lower_ascii(arguments.operands.front());
  const bool postgres = is_postgres_uri(arguments.db);
  const std::filesystem::path path = arguments.db;
  // How messages name the database: a file's path, or the server's address.
  const std::string where = postgres ? without_password(arguments.db) : path.string();
  std::error_code error;
  // A PostgreSQL database is there to be written to; its schema is made on first use.
  const bool existed = postgres || std::filesystem::exists(path, error);
  if (!existed && arguments.from.empty())
    throw UsageError{"the first sync into " + where +
                     " needs --from DATE: the day its entries start"};
  std::unique_ptr<EntryStore> store;
  std::unique_ptr<SyncLock> lock;
  std::optional<SyncPosition> position;
  std::size_t added = 0;
  std::size_t changed = 0;
  Progress progress(terminal);
  try {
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
      if (!position && arguments.from.empty())
        throw UsageError{"the first sync of " + form_id + " into " + where +
                         " needs --from DATE: the day its entries start"};
    }
    // The form is read before a new file is made: a wrong key or form ID leaves nothing behind.
    Form form(auth, form_id);
    EntryColumns columns;
    columns.add_form(form.form_id(), form.fields());
    EntryMirror mirror(std::move(columns));
    const auto view_columns = mirror.view_columns(form.fields());
    const auto from = start_day(arguments, position);
    if (existed) {
      store->begin_run(form_id, view_columns, format_iso_date(from));
    } else {
      // The file appears with its schema and this run's start: a run killed at any moment
      // leaves no file, or one the next plain sync goes on from.
      SqliteEntryStore::create_file(path, [&](SqliteEntryStore& made) {
        made.begin_run(form_id, view_columns, format_iso_date(from));
      });
      store = std::make_unique<SqliteEntryStore>(path, SqliteEntryStore::Opening::existing);
      lock = std::make_unique<SyncLock>(path);
    }

    std::vector<MirroredEntry> page;
    const auto store_page = [&] {
      if (page.empty())
        return;
      const auto outcome = store->store_page(form_id, page, EntryStore::Position::advance);
      added += outcome.added;
      changed += outcome.changed;
      page.clear();
    };
    auto entries =
        FormEntry::search_by_dates(auth, form_id, from, std::nullopt, arguments.timezone);
    for (const auto& entry : entries) {
      // A new page began without the last one being full: the last is stored first.
      if (entry->message_index() == 0)
        store_page();
      page.push_back(mirror.mirrored(*entry, "api"));
      progress.add(*entry);
      // A full page is stored before the next is asked for.
      if (entry->message_index() + 1 >= static_cast<std::size_t>(FormEntry::API_RESP_LIMIT))
        store_page();
    }
    store_page();
    store->finish_run(form_id);
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& failure) {
    progress.end_line();
    print_error(failure, arguments, form_id);
    if (store)
      std::cerr << "What was stored before stays: " << added << " new and " << changed
                << " changed entries this run; the next sync goes on from there." << std::endl;
    return 1;
  }
  progress.end_line();
  std::cout << "Synced " << added << " new and " << changed << " changed entries into " << where
            << " (" << store->entry_count(form_id) << " in all)" << std::endl;
  return 0;
}

} // namespace ravenquill::entries_cli::mirror
