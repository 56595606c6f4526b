// Entries from bytes: a webhook message or an entries reply, read as JSON and made into an entry
// (with an authenticator, as callers make them), then every field built and read through its
// kind, and every lookup.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "entry_read.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto auth = std::make_shared<ravenquill::APIAuthenticator>("RQA-1", "fuzz-key");
  nlohmann::ordered_json message;
  try {
    // The reader replies go through, so that it is fuzzed as well.
    message = ravenquill::Reply(200, std::string(reinterpret_cast<const char*>(data), size)).json();
  } catch (const nlohmann::ordered_json::exception&) {
    return 0;
  }
  try {
    const auto entry = ravenquill::FormEntry::create(std::move(message), auth);
    rqfuzz::read_entry(*entry);
  } catch (const ravenquill::APIError&) {
  } catch (const ravenquill::TypeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
