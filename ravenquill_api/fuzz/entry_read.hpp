#pragma once
// What the entry fuzz targets do with an entry they made: read every field through its kind and
// every lookup, as a caller would, without any request.

#include <memory>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/field_kinds.hpp"

namespace rqfuzz {

inline void read_entry(ravenquill::FormEntry& entry) {
  (void)entry.reference_number();
  (void)entry.date_submitted();
  (void)entry.payment();
  for (const auto& field : entry.fields()) {
    (void)field->value();
    (void)field->api_value();
    (void)entry.field_by_id(field->id());
    (void)entry.fields_by_name(field->name());
    (void)entry.fields_by_type(field->type());
    if (const auto* upload = dynamic_cast<const ravenquill::Upload*>(field.get())) {
      (void)upload->filename();
      (void)upload->upload_id();
      (void)upload->url();
      (void)upload->api_url();
      (void)upload->presigned_url();
    }
  }
  if (auto* api_entry = dynamic_cast<ravenquill::APIEntry*>(&entry)) {
    (void)api_entry->form_structure();
    (void)api_entry->message();
  }
}

} // namespace rqfuzz
