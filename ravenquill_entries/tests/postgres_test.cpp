// The connection to PostgreSQL, against a private server: values sent apart from the statement,
// refusals and lost connections told apart, and no password in any message.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirror/postgres_connection.hpp"
#include "private_postgres.hpp"

namespace {

using ravenquill::entries_cli::mirror::is_postgres_uri;
using ravenquill::entries_cli::mirror::PostgresConnection;
using ravenquill::entries_cli::mirror::PostgresError;
using ravenquill::entries_cli::mirror::without_password;
using testing::HasSubstr;
using testing::Not;

TEST(Postgres, RunsStatementsWithTheirValuesApartAndTellsRefusalsFromLostConnections) {
  rqtest::PrivatePostgres server;
  PostgresConnection connection(server.uri());
  EXPECT_THAT(connection.server(), HasSubstr("ravenquill@"));
  connection.execute("CREATE TABLE notes (id integer PRIMARY KEY, text text)");
  // Pasted into the statement, the quote would close the literal and the rest would drop the
  // table; sent apart, it is only text.
  const std::string awkward = "O'Neil; DROP TABLE notes; --";
  // The four values fill $1 to $4 in order, each given as text even for the integer column;
  // std::nullopt arrives as NULL.
  connection.execute("INSERT INTO notes VALUES ($1, $2), ($3, $4)",
                     {"1", awkward, "2", std::nullopt});
  const auto rows = connection.execute("SELECT id, text FROM notes ORDER BY id");
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_EQ(rows.text(0, 1), awkward);
  EXPECT_TRUE(rows.is_null(1, 1));
  // Rows count from 0, so with two rows the index 2 is the first one past the end.
  EXPECT_THROW((void)rows.text(2, 0), std::out_of_range);

  try {
    // Key 1 is taken, so the server refuses the row while the connection lives on; notes_pkey is
    // PostgreSQL's own default name for the table's primary key.
    connection.execute("INSERT INTO notes VALUES ($1, $2)", {"1", "again"});
    FAIL() << "a duplicate key was taken";
  } catch (const PostgresError& error) {
    EXPECT_FALSE(error.connection_lost());
    EXPECT_THAT(error.what(), HasSubstr("refused"));
    EXPECT_THAT(error.what(), HasSubstr("notes_pkey"));
  }

  // A server restarted under a connection: the connection is lost, a new one works.
  server.stop();
  try {
    connection.execute("SELECT 1");
    FAIL() << "a stopped server answered";
  } catch (const PostgresError& error) {
    EXPECT_TRUE(error.connection_lost()) << error.what();
    EXPECT_THAT(error.what(), HasSubstr(connection.server()));
  }
  try {
    // The password is handed over beside the URI, so the message has to leave it out even though
    // the URI never held it.
    PostgresConnection refused(server.uri(), std::string("sekrit-pw"));
    FAIL() << "connected to a stopped server";
  } catch (const PostgresError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot connect to the PostgreSQL server"));
    EXPECT_THAT(error.what(), Not(HasSubstr("sekrit-pw")));
  }
  server.start();
  // The restart keeps the data folder and the port, so the same URI leads back to the table: its
  // two rows outlived the stop, and the refused insert left none.
  PostgresConnection again(server.uri());
  EXPECT_EQ(again.execute("SELECT count(*) FROM notes").text(0, 0), "2");
}

TEST(Postgres, NamesADatabaseWithoutItsPassword) {
  // A password is dropped before the host and emptied in the query, where its name stays; a URI
  // without one comes back unchanged.
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://ann:pw@db.example.org:5432/team", "postgresql://ann@db.example.org:5432/team"},
      {"postgres://ann@db.example.org/team", "postgres://ann@db.example.org/team"},
      {"postgresql://db.example.org/team?password=pw&sslmode=require",
       "postgresql://db.example.org/team?password=&sslmode=require"},
      {"postgresql:///team?host=/run/postgresql", "postgresql:///team?host=/run/postgresql"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_password(c.uri), c.shown);
    EXPECT_TRUE(is_postgres_uri(c.uri));
  }
  EXPECT_FALSE(is_postgres_uri("entries.db"));
  // A file name may begin with the scheme's word and still be no URI.
  EXPECT_FALSE(is_postgres_uri("postgresql.db"));
}

} // namespace
