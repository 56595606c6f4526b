// Replaces the file of an entry's attachment field, then downloads the attachment the field now
// holds. The replacement is refused, not forced, when the attachment changed meanwhile.
//
//   export RAVENQUILL_API_KEY=...
//   attachment SERVICE_URL ACCOUNT_ID REFERENCE_NUMBER FIELD_ID NEW_FILE DOWNLOADED_FILE
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

int main(int argc, char** argv) try {
  if (argc != 7) {
    std::cerr << "usage: attachment SERVICE_URL ACCOUNT_ID REFERENCE_NUMBER FIELD_ID NEW_FILE "
                 "DOWNLOADED_FILE\n";
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");
  if (api_key == nullptr)
    throw std::runtime_error("set RAVENQUILL_API_KEY");
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(argv[2], api_key);
  const std::filesystem::path new_file = argv[5];

  // [attachment]
  auto entry = ravenquill::FormEntry::fetch(auth, argv[3]);
  auto upload = std::dynamic_pointer_cast<ravenquill::Upload>(
      entry->field_by_id(std::int64_t{std::stoll(argv[4])}));
  if (!upload)
    throw std::runtime_error(std::string("field ") + argv[4] + " is not an attachment");

  auto replacement = ravenquill::FileStream::open_for_reading(new_file); // read whole, closed
  const auto outcome =
      upload->replace(*replacement, new_file.filename().string(), "application/octet-stream");
  if (!outcome) {
    std::cout << "refused: " << outcome.code << ": " << outcome.message << "\n";
    return 1;
  }
  // Written to a hidden file beside the target, which it replaces once complete.
  auto copy = ravenquill::FileStream::open_for_writing(argv[6]);
  upload->download(*copy);
  std::cout << "replaced by " << upload->filename().value_or("?") << " ("
            << upload->upload_id().value_or("?") << "), downloaded to " << argv[6] << "\n";
  // [attachment]
  return 0;
} catch (const std::exception& error) {
  std::cerr << "attachment: " << error.what() << "\n";
  return 1;
}
