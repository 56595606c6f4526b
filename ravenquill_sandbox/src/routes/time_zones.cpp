/*
 * Turns the optional zone name of a request into either a zone or a ready refusal, so that a route
 * can return the refusal as it stands.
 */
#include "routes/time_zones.hpp"

#include <stdexcept>

#include "routes/routes.hpp"

namespace ravenquill::sandbox {

RequestedZone requested_zone(const std::optional<std::string>& name) {
  // An empty name is looked up like any other, not read as UTC.
  const std::string zone_name = name.value_or("UTC");
  try {
    return {date::locate_zone(zone_name), std::nullopt};
  } catch (const std::runtime_error&) {
    // The database's only way of saying it has no such zone.
    return {nullptr, refusal(400, "Unknown time zone: \"" + zone_name + "\".")};
  }
}

std::optional<std::string> timezone_parameter(const RecordedRequest& request) {
  std::optional<std::string> zone;
  for (const auto& [name, value] : request.query)
    if (name == "timezone")
      zone = value;
  return zone;
}

} // namespace ravenquill::sandbox
