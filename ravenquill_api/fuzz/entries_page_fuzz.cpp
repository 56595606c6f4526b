// A page of entries read straight from a reply's bytes, as the listings read theirs: the page
// reader's own memory (views into the parsed reply, the fields of an entry made in one block,
// descriptions shared between the entries of a page) is what this feeds. Every entry of the page
// is made and read, then made again under the page's own structure, as later pages are.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "entries/entries_page.hpp"
#include "entry_read.hpp"
#include "ravenquill_api/errors.hpp"

namespace {

void read_page(ravenquill::EntriesPage& page) {
  const std::size_t count = page.size();
  for (std::size_t index = 0; index < count; ++index) {
    try {
      rqfuzz::read_entry(*page.entry(index));
    } catch (const ravenquill::APIError&) {
    } catch (const ravenquill::TypeError&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ravenquill::EntriesPage page(
        ravenquill::Reply(200, std::string(reinterpret_cast<const char*>(data), size)));
    read_page(page);
    (void)page.take_own_structure();
    read_page(page);
  } catch (const nlohmann::ordered_json::exception&) {
  } catch (const ravenquill::APIError&) {
  } catch (const ravenquill::TypeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
