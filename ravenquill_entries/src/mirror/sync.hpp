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

// A form's entries as the database keeps them, in the form's columns: `fields` is the object a
// JSON Lines export writes, so that the two never differ.
class EntryMirror {
public:
  explicit EntryMirror(EntryColumns columns);

  // The view's columns: the fields that take input, named as the export names its columns.
  std::vector<FormColumn> view_columns(const FieldList& fields) const;
  // `source`: "api" or "webhook".
  MirroredEntry mirrored(FormEntry& entry, const std::string& source);

private:
  EntryColumns columns_;
  std::vector<std::string> keys_; // the column names as JSON keys
  EntryRow row_;                  // reused room
};

// Runs a sync; its exit status. UsageError for a first sync without --from.
int sync_entries(const Arguments& arguments, const std::shared_ptr<APIAuthenticator>& auth,
                 bool terminal);

} // namespace ravenquill::entries_cli::mirror
