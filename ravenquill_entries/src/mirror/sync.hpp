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

// The fields that take input, as a page's or a callback's fields show them.
FormShape shape_of(const FieldList& fields);

// A form's entries as the database keeps them, read with one shape of the form's fields: `fields`
// is the object a JSON Lines export writes, so that the two never differ, and each value is also
// typed as its own field's type has it.
class EntryMirror {
public:
  // `fields`: the fields the entries were written with (a page's, or a callback's).
  EntryMirror(const std::string& form_id, const FieldList& fields);

  const FormShape& shape() const noexcept { return shape_; }
  // `source`: "api" or "webhook".
  MirroredEntry mirrored(FormEntry& entry, const std::string& source);

private:
  FormShape shape_;
  EntryColumns columns_;
  std::vector<std::string> keys_; // the column names as JSON keys
  EntryRow row_;                  // reused room
};

// Runs a sync; its exit status. UsageError for a first sync without --from.
int sync_entries(const Arguments& arguments, const std::shared_ptr<APIAuthenticator>& auth,
                 bool terminal);

} // namespace ravenquill::entries_cli::mirror
