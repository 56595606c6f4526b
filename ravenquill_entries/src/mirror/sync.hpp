#pragma once
// `sync FORM --db FILE`: a form's entries kept in a database of the account holder's own.

#include <memory>
#include <string>

#include "commands.hpp"
#include "entry_columns.hpp"
#include "mirror/entry_store.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/auth.hpp"

namespace ravenquill::entries_cli::mirror {

// An entry as the database keeps it: its values in the form's columns (`row` is reused room).
// `source`: "api" or "webhook".
MirroredEntry mirrored(FormEntry& entry, const EntryColumns& columns, EntryRow& row,
                       const std::string& source);

// Runs a sync; its exit status. UsageError for a first sync without --from.
int sync_entries(const Arguments& arguments, const std::shared_ptr<APIAuthenticator>& auth,
                 bool terminal);

} // namespace ravenquill::entries_cli::mirror
