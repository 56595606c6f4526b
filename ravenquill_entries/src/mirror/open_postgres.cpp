#include "mirror/open_postgres.hpp"

#include <unistd.h>

#include "ravenquill_command_line/keys.hpp"

namespace ravenquill::entries_cli::mirror {

std::unique_ptr<PostgresEntryStore> open_postgres_store(const Arguments& arguments) {
  try {
    return std::make_unique<PostgresEntryStore>(arguments.db, arguments.db_schema);
  } catch (const PostgresError& error) {
    // Asked only where somebody can answer: a script without a password fails with the server's
    // own message.
    if (!error.needs_password() || ::isatty(STDIN_FILENO) == 0)
      throw;
  }
  const std::string prompt = "Password for " + without_password(arguments.db) + ": ";
  return std::make_unique<PostgresEntryStore>(arguments.db, arguments.db_schema,
                                              command_line::secret("PGPASSWORD", prompt.c_str()));
}

} // namespace ravenquill::entries_cli::mirror
