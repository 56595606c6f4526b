#pragma once
// Time zones as requests name them ("timezone=Europe/Paris", or a JSON body's "timezone"), from
// the system's zone database: UTC when a request names none, a refusal for one the database does
// not know. One rule for every route that writes times.

#include <optional>
#include <string>

#include <date/tz.h>

#include "ravenquill_sandbox/loopback_server.hpp"

namespace ravenquill::sandbox {

struct RequestedZone {
  const date::time_zone* zone = nullptr; // set unless refused
  std::optional<Reply> refused;          // 400 naming the zone the database does not know
};

// The zone of `name`, or UTC without one.
RequestedZone requested_zone(const std::optional<std::string>& name);

// The request's "timezone" query parameter (the last, when it is given twice).
std::optional<std::string> timezone_parameter(const RecordedRequest& request);

} // namespace ravenquill::sandbox
