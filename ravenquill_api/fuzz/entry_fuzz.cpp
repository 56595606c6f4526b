// Entries from bytes: a webhook message or an entries reply, read and made into an entry, then
// every field built and read through its kind.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json message;
  try {
    // The reader replies go through, so that it is fuzzed as well.
    message = ravenquill::Reply(200, std::string(reinterpret_cast<const char*>(data), size)).json();
  } catch (const nlohmann::ordered_json::exception&) {
    return 0;
  }
  try {
    const auto entry = ravenquill::FormEntry::create(std::move(message));
    for (const auto& field : entry->fields()) {
      (void)field->value();
      (void)field->api_value();
    }
    (void)entry->fields_by_name("name");
    (void)entry->fields_by_type("date");
  } catch (const ravenquill::APIError&) {
  } catch (const ravenquill::TypeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
