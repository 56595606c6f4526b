#pragma once
// Time zones as requests name them ("timezone=Europe/Paris"), from the system's zone database.

#include <string>

#include <date/tz.h>

#include "ravenquill_sandbox/loopback_server.hpp"

namespace ravenquill::sandbox {

// The zone of that name, or null when the database does not know it.
const date::time_zone* find_zone(const std::string& name);
// The refusal of a zone name the database does not know (400).
Reply unknown_zone(const std::string& name);

} // namespace ravenquill::sandbox
