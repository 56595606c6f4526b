#pragma once
// A database of either kind for the tests of sync and listen, so that one table of cases runs
// for both: an SQLite file, or a PostgreSQL server of the test's own.

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "mirror/postgres_connection.hpp"
#include "private_postgres.hpp"
#include "support.hpp"

namespace rqtest {

enum class Store { sqlite, postgres };

inline void PrintTo(Store store, std::ostream* out) {
  *out << (store == Store::sqlite ? "sqlite" : "postgres");
}

inline std::string store_name(Store store) {
  return store == Store::sqlite ? "sqlite" : "postgres";
}

class EitherStore {
public:
  // The file `file` (not made yet), or a new private server.
  EitherStore(Store kind, std::filesystem::path file)
      : file_(std::move(file)),
        server_(kind == Store::postgres ? std::make_unique<PrivatePostgres>() : nullptr) {}

  bool postgres() const { return server_ != nullptr; }
  // What --db is given.
  std::string database() const { return server_ ? server_->uri() : file_.string(); }

  // Every row `sql` reads, a line each, its values separated by spaces ("" when it cannot be
  // read: no database, or no such table yet). Names are the store's own tables and views.
  std::string rows(const std::string& sql) const {
    if (!server_) {
      if (!std::filesystem::exists(file_))
        return "";
      std::string quoted = "'";
      for (const char c : sql)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return run_command(std::string(kPython) +
                         " -c 'import sqlite3, sys\nfor row in sqlite3.connect(sys.argv[1])"
                         ".execute(sys.argv[2]): print(*row)' " +
                         file_.string() + " " + quoted + "'")
          .output;
    }
    try {
      ravenquill::entries_cli::mirror::PostgresConnection connection(server_->uri());
      connection.execute("SET search_path TO ravenquill");
      const auto result = connection.execute(sql);
      std::string out;
      for (std::size_t row = 0; row < result.rows(); ++row) {
        for (std::size_t column = 0; column < result.columns(); ++column)
          out += (column > 0 ? " " : "") + result.text(row, column);
        out += "\n";
      }
      return out;
    } catch (const std::exception&) {
      return "";
    }
  }

  // Starts again from an empty database.
  void empty() const {
    if (!server_) {
      for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(file_.string() + suffix);
      return;
    }
    ravenquill::entries_cli::mirror::PostgresConnection connection(server_->uri());
    connection.execute("DROP SCHEMA IF EXISTS ravenquill CASCADE");
  }

  // Whether a killed first sync left something the next plain run goes on from: the file (made
  // whole with its position, or not at all), or the form's row.
  bool has_position() const {
    return server_ ? rows("SELECT count(*) FROM forms") == "1\n" : std::filesystem::exists(file_);
  }

private:
  std::filesystem::path file_;
  std::unique_ptr<PrivatePostgres> server_;
};

} // namespace rqtest
