#pragma once
// The PostgreSQL store that sync and listen are given with --db: its password from PGPASSWORD
// or ~/.pgpass, as libpq finds it, or else, on a terminal, from a prompt that does not echo.

#include <memory>

#include "commands.hpp"
#include "mirror/postgres_entry_store.hpp"

namespace ravenquill::entries_cli::mirror {

std::unique_ptr<PostgresEntryStore> open_postgres_store(const Arguments& arguments);

} // namespace ravenquill::entries_cli::mirror
