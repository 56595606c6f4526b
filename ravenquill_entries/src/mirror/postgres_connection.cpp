/*
 * Turns libpq's C calls into C++ objects that own their handles, and its failures into exceptions.
 * The constructor connects and records the server's name for later errors; execute,
 * execute_prepared and execute_script then hand the raw result to checked, which returns it on
 * success and otherwise goes through fail to a PostgresError. That error says whether the
 * connection is gone and whether another try may succeed, judged from the connection's status and
 * the SQLSTATE. The two functions at the end work on the connection string alone.
 */
#include "mirror/postgres_connection.hpp"

#include <array>

#include <libpq-fe.h>

namespace ravenquill::entries_cli::mirror {
namespace {

// libpq's messages end with a line break.
std::string trimmed_message(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The password is not among the parts, so the text can go into errors; a part libpq does not know
// becomes empty. Example: ann@localhost:5432/entries.
std::string server_of(const PGconn* connection) {
  const auto part = [](const char* text) { return std::string(text == nullptr ? "" : text); };
  return part(PQuser(connection)) + "@" + part(PQhost(connection)) + ":" +
         part(PQport(connection)) + "/" + part(PQdb(connection));
}

} // namespace

void PostgresResult::Clear::operator()(pg_result* result) const noexcept {
  PQclear(result);
}

std::size_t PostgresResult::rows() const {
  return static_cast<std::size_t>(PQntuples(result_.get()));
}

std::size_t PostgresResult::columns() const {
  return static_cast<std::size_t>(PQnfields(result_.get()));
}

// To be asked before text(): libpq gives an empty string for SQL NULL, the same as for an empty
// value.
bool PostgresResult::is_null(std::size_t row, std::size_t column) const {
  if (row >= rows() || column >= columns())
    throw std::out_of_range("no such value in the result");
  return PQgetisnull(result_.get(), static_cast<int>(row), static_cast<int>(column)) != 0;
}

std::string PostgresResult::text(std::size_t row, std::size_t column) const {
  // Out of range, PQgetvalue returns a null pointer, from which no string can be made.
  if (row >= rows() || column >= columns())
    throw std::out_of_range("no such value in the result");
  const int r = static_cast<int>(row);
  const int c = static_cast<int>(column);
  return {PQgetvalue(result_.get(), r, c),
          static_cast<std::size_t>(PQgetlength(result_.get(), r, c))};
}

void PostgresConnection::Finish::operator()(pg_conn* connection) const noexcept {
  PQfinish(connection);
}

PostgresConnection::PostgresConnection(const std::string& conninfo,
                                       const std::optional<std::string>& password) {
  // The URI is expanded as libpq's own "dbname"; a later keyword (the password) takes precedence.
  const std::array<const char*, 3> keywords{"dbname", password ? "password" : nullptr, nullptr};
  const std::array<const char*, 3> values{conninfo.c_str(), password ? password->c_str() : nullptr,
                                          nullptr};
  // libpq returns an object even when connecting fails; owning it at once means PQfinish frees it
  // when a throw below leaves the constructor.
  connection_.reset(PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1));
  if (!connection_)
    throw PostgresError("cannot connect to the PostgreSQL server " + without_password(conninfo) +
                            ": out of memory",
                        true);
  // Taken before the status is tested, since the failure's message names the server too.
  server_ = server_of(connection_.get());
  if (PQstatus(connection_.get()) != CONNECTION_OK)
    throw PostgresError("cannot connect to the PostgreSQL server " + server_ + ": " +
                            trimmed_message(PQerrorMessage(connection_.get())),
                        true, PQconnectionNeedsPassword(connection_.get()) != 0);
  // The server's notices ("view ... does not exist, skipping") are not the program's output.
  PQsetNoticeProcessor(
      connection_.get(), [](void*, const char*) {}, nullptr);
}

PostgresConnection::~PostgresConnection() = default;

bool PostgresConnection::open() const {
  return PQstatus(connection_.get()) == CONNECTION_OK;
}

// The pointers lead into values and repaired, so both must outlive the libpq call that uses them.
// An absent value becomes a null pointer, which libpq sends as SQL NULL.
std::vector<const char*> PostgresConnection::value_texts(const PostgresValues& values,
                                                         std::vector<std::string>& repaired) {
  std::vector<const char*> texts;
  texts.reserve(values.size());
  repaired.reserve(values.size()); // no reallocation: the texts point into it
  for (const auto& value : values) {
    // libpq reads a text parameter up to its first NUL: "a", NUL, "b" would arrive as "a" alone.
    if (value && value->find('\0') != std::string::npos) {
      texts.push_back(repaired.emplace_back(without_nul(*value)).c_str());
    } else {
      texts.push_back(value ? value->c_str() : nullptr);
    }
  }
  return texts;
}

PostgresResult PostgresConnection::execute(const std::string& sql, const PostgresValues& values) {
  std::vector<std::string> repaired;
  const auto texts = value_texts(values, repaired);
  return checked(
      PostgresResult(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(texts.size()),
                                  nullptr, texts.data(), nullptr, nullptr, /*text results*/ 0)),
      "a statement");
}

// Finds the statement by its whole text, so values belong in the parameters: written into the
// text, they would have each variant prepared anew.
PostgresResult PostgresConnection::execute_prepared(const std::string& sql,
                                                    const PostgresValues& values) {
  auto known = prepared_.find(sql);
  if (known == prepared_.end()) {
    const std::string name = "ravenquill_" + std::to_string(prepared_.size() + 1);
    (void)checked(PostgresResult(PQprepare(connection_.get(), name.c_str(), sql.c_str(),
                                           static_cast<int>(values.size()), nullptr)),
                  "a statement");
    // Recorded only after the server accepted it: a refused statement leaves no entry, and its
    // name goes to the next one.
    known = prepared_.emplace(sql, name).first;
  }
  std::vector<std::string> repaired;
  const auto texts = value_texts(values, repaired);
  return checked(PostgresResult(PQexecPrepared(connection_.get(), known->second.c_str(),
                                               static_cast<int>(texts.size()), texts.data(),
                                               nullptr, nullptr, /*text results*/ 0)),
                 "a statement");
}

// Sent as one simple query: unless the text has transaction commands of its own, a failing
// statement stops the rest and undoes those before it.
void PostgresConnection::execute_script(const std::string& sql) {
  (void)checked(PostgresResult(PQexec(connection_.get(), sql.c_str())), "statements");
}

PostgresResult PostgresConnection::checked(PostgresResult result, const std::string& doing) const {
  const auto status = PQresultStatus(result.result_.get());
  if (!result.result_ || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK))
    fail(doing, result.result_.get());
  return result;
}

namespace {

// Whether the server's error class says trying again may succeed: a lost connection (08), a
// transaction rolled back for another's sake (40), no resources (53: disk full, out of memory,
// too many connections), a lock not had in time (55P03), the server stopping or a statement
// cancelled (57), an input/output error (58).
bool is_passing(const char* sqlstate) {
  if (sqlstate == nullptr)
    return false;
  // The first two characters are the class: 40P01, a deadlock, matches 40, while 23505, a
  // duplicate key, matches nothing.
  const std::string_view state(sqlstate);
  for (const std::string_view passing : {"08", "40", "53", "57", "58"})
    if (state.starts_with(passing))
      return true;
  // Compared whole, so that other errors of class 55 do not count as passing.
  return state == "55P03";
}

} // namespace

// Reads the connection's latest error message, so it must run before another statement replaces
// it.
void PostgresConnection::fail(const std::string& doing, const pg_result* result) const {
  const bool lost = PQstatus(connection_.get()) == CONNECTION_BAD;
  throw PostgresError(
      (lost ? "lost the connection to the PostgreSQL server " : "the PostgreSQL server ") +
          server_ + (lost ? " during " : " refused ") + doing + ": " +
          trimmed_message(PQerrorMessage(connection_.get())),
      lost, false, result != nullptr && is_passing(PQresultErrorField(result, PG_DIAG_SQLSTATE)));
}

bool is_postgres_uri(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::string without_password(const std::string& uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos)
    return uri;
  const auto authority = scheme_end + 3;
  const auto authority_end = uri.find_first_of("/?#", authority);
  // The last @ before the path ends the user part, so a password with an @ in it goes whole:
  // ann:a@b@host becomes ann@host.
  const auto at = uri.rfind('@', authority_end == std::string::npos ? uri.size() : authority_end);
  std::string shown = uri;
  if (at != std::string::npos && at >= authority) {
    // A colon after the @ belongs to the port: ann@host:5432 stays as it is.
    const auto colon = uri.find(':', authority);
    if (colon != std::string::npos && colon < at)
      shown = uri.substr(0, colon) + uri.substr(at);
  }
  // A password may also be a query parameter: its value is left out.
  const auto query = shown.find('?');
  if (query != std::string::npos) {
    for (auto key = shown.find("password=", query); key != std::string::npos;
         key = shown.find("password=", key + 9)) {
      const bool at_start = shown[key - 1] == '?' || shown[key - 1] == '&';
      if (!at_start)
        continue;
      const auto value_end = shown.find('&', key);
      // The name stays and its value goes: ?password=x&a=b becomes ?password=&a=b. The text
      // shrinks in place, so the next search, from key + 9, starts right after the equals sign.
      shown.erase(key + 9, (value_end == std::string::npos ? shown.size() : value_end) - key - 9);
    }
  }
  return shown;
}

} // namespace ravenquill::entries_cli::mirror
