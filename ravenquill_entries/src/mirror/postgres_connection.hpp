#pragma once
// A connection to a PostgreSQL server through libpq, every call checked: statements with their
// values sent apart from their text (never spliced into it), results owned and freed. Errors
// name the server (host, port, database and user) and never the password.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirror/entry_store.hpp"

struct pg_conn;
struct pg_result;

namespace ravenquill::entries_cli::mirror {

// A failure of the server or of the connection to it. `connection_lost` when the server went
// away (restarted, stopped, the network broke): the caller may connect again later.
// `needs_password` when the server asked for a password and none was given. It may pass when
// the connection was lost or the server said so (busy, out of room, a lock or statement timed
// out, shutting down).
class PostgresError : public StoreError {
public:
  PostgresError(const std::string& message, bool connection_lost, bool needs_password = false,
                bool passing = false)
      : StoreError(message, connection_lost || passing), connection_lost_(connection_lost),
        needs_password_(needs_password) {}
  bool connection_lost() const noexcept { return connection_lost_; }
  bool needs_password() const noexcept { return needs_password_; }

private:
  bool connection_lost_;
  bool needs_password_;
};

// The rows a statement returned; text values, as the server wrote them.
class PostgresResult {
public:
  std::size_t rows() const;
  std::size_t columns() const;
  bool is_null(std::size_t row, std::size_t column) const;
  // The value's text; std::out_of_range outside the result.
  std::string text(std::size_t row, std::size_t column) const;

private:
  friend class PostgresConnection;
  struct Clear {
    void operator()(pg_result* result) const noexcept;
  };
  explicit PostgresResult(pg_result* result) : result_(result) {}

  std::unique_ptr<pg_result, Clear> result_;
};

// A statement's values: text, or SQL NULL. A NUL, which no PostgreSQL text holds, is sent as
// U+FFFD.
using PostgresValues = std::vector<std::optional<std::string>>;

class PostgresConnection {
public:
  // Connects with a libpq connection URI or "key=value" string. The password comes from where
  // libpq looks for it (PGPASSWORD, ~/.pgpass) or from `password` when given; it is never
  // logged or shown. PostgresError naming the server when the connection fails.
  explicit PostgresConnection(const std::string& conninfo,
                              const std::optional<std::string>& password = std::nullopt);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs one statement with its values as parameters ($1, $2, ...); PostgresError naming the
  // server and what it said when the server refuses it or the connection is lost.
  PostgresResult execute(const std::string& sql, const PostgresValues& values = {});
  // The same, for a statement run many times: prepared on its first use on this connection,
  // and run from then on without being planned again.
  PostgresResult execute_prepared(const std::string& sql, const PostgresValues& values = {});
  // Runs statements that take no values, separated by ";" (a schema's tables, say).
  void execute_script(const std::string& sql);
  // The server as errors name it: "user@host:port/database" (a socket's folder as its host).
  const std::string& server() const noexcept { return server_; }
  // Whether the connection still works as far as libpq knows.
  bool open() const;

private:
  struct Finish {
    void operator()(pg_conn* connection) const noexcept;
  };
  // `result` when it reports success; PostgresError saying what failed otherwise.
  PostgresResult checked(PostgresResult result, const std::string& doing) const;
  [[noreturn]] void fail(const std::string& doing, const pg_result* result) const;

  // The texts of a statement's values, NUL repaired, as libpq takes them; `repaired` holds the
  // texts that needed it.
  static std::vector<const char*> value_texts(const PostgresValues& values,
                                              std::vector<std::string>& repaired);

  std::unique_ptr<pg_conn, Finish> connection_;
  std::string server_;
  std::map<std::string, std::string, std::less<>> prepared_; // statement text -> its name
};

// Whether `db` names a PostgreSQL database rather than a file: a "postgresql://" or
// "postgres://" URI.
bool is_postgres_uri(const std::string& db);

// `uri` with any password it carries left out, for messages ("postgresql://ann@host/db").
std::string without_password(const std::string& uri);

} // namespace ravenquill::entries_cli::mirror
