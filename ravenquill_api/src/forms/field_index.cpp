/*
 * Keeps fields in the order they were added and finds them by ID, type or name. The lookup tables
 * are built from the list at the first search and dropped by add(), so a run of additions costs no
 * indexing. Search results point into those tables, or to a shared empty list, and must not be
 * used after a later add().
 */
#include "ravenquill_api/field_index.hpp"

#include <map>
#include <string>
#include <unordered_map>

#include "ravenquill_text/unicode.hpp"

namespace ravenquill {
namespace {

const FieldList& empty_list() {
  static const FieldList empty;
  return empty;
}

} // namespace

struct FieldIndex::Lookups {
  std::map<FieldId, FieldPtr> by_id; // a later field replaces an earlier one of the same ID
  std::unordered_map<std::string, FieldList> by_type;
  std::unordered_map<std::string, FieldList> by_name; // name lower-cased, not trimmed
};

FieldIndex::FieldIndex() = default;
FieldIndex::~FieldIndex() = default;
FieldIndex::FieldIndex(FieldIndex&&) noexcept = default;
FieldIndex& FieldIndex::operator=(FieldIndex&&) noexcept = default;

FieldIndex::FieldIndex(FieldList fields) : fields_(std::move(fields)) {}

void FieldIndex::reserve(std::size_t count) {
  fields_.reserve(count);
}

void FieldIndex::add(FieldPtr field) {
  fields_.push_back(std::move(field));
  lookups_.reset();
}

// Fills lookups_ although it is const, so threads that share an index need their own locking
// around a first search.
void FieldIndex::build_lookups() const {
  if (lookups_)
    return;
  // Built aside and stored only when complete: a throw half-way leaves lookups_ empty, and the
  // next search starts afresh.
  auto lookups = std::make_unique<Lookups>();
  for (const auto& field : fields_) {
    lookups->by_id.insert_or_assign(field->id(), field);
    lookups->by_type[field->type()].push_back(field);
    lookups->by_name[unicode::to_lower(field->name())].push_back(field);
  }
  lookups_ = std::move(lookups);
}

// Gives null for an unknown ID; FormEntry::field_by_id turns that into an exception.
const FieldPtr* FieldIndex::find(const FieldId& field_id) const {
  build_lookups();
  const auto found = lookups_->by_id.find(field_id);
  return found == lookups_->by_id.end() ? nullptr : &found->second;
}

const FieldList& FieldIndex::by_type(std::string_view field_type) const {
  build_lookups();
  const auto found = lookups_->by_type.find(unicode::to_lower(field_type));
  return found == lookups_->by_type.end() ? empty_list() : found->second;
}

const FieldList& FieldIndex::by_name(std::string_view field_name) const {
  build_lookups();
  // Only the asked name is trimmed here, so " Total " searches for the key "total".
  const auto found = lookups_->by_name.find(unicode::to_lower(unicode::trim(field_name)));
  return found == lookups_->by_name.end() ? empty_list() : found->second;
}

} // namespace ravenquill
