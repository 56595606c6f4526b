#include "routes/time_zones.hpp"

#include <stdexcept>

#include "routes/routes.hpp"

namespace ravenquill::sandbox {

const date::time_zone* find_zone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::runtime_error&) {
    return nullptr; // the database's only way of saying it has no such zone
  }
}

Reply unknown_zone(const std::string& name) {
  return refusal(400, "Unknown time zone: \"" + name + "\".");
}

} // namespace ravenquill::sandbox
