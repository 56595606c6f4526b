// Submits an entry of a form, downloads it as a PDF document, tags it and shares it.
// Each ID=VALUE gives a field its value (IDs of digits are numbers, the service tells them apart).
//
//   export RAVENQUILL_API_KEY=...
//   submit_entry SERVICE_URL ACCOUNT_ID FORM_ID PDF_FILE ID=VALUE...
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

int main(int argc, char** argv) try {
  if (argc < 6) {
    std::cerr << "usage: submit_entry SERVICE_URL ACCOUNT_ID FORM_ID PDF_FILE ID=VALUE...\n";
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");
  if (api_key == nullptr)
    throw std::runtime_error("set RAVENQUILL_API_KEY");
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(argv[2], api_key);
  ravenquill::FormEntry::FieldValues values;
  for (int i = 5; i < argc; ++i) {
    const std::string pair = argv[i];
    const std::string id = pair.substr(0, pair.find('='));
    values.emplace_back(id.find_first_not_of("0123456789") == std::string::npos
                            ? ravenquill::FieldId(std::int64_t{std::stoll(id)})
                            : ravenquill::FieldId(id),
                        pair.substr(id.size() + 1));
  }

  // [submit]
  const std::string reference_number =
      ravenquill::FormEntry::submit(auth, argv[3], values, /*context=*/"spring campaign");
  auto pdf = ravenquill::FileStream::open_for_writing(argv[4]);
  ravenquill::FormEntry::download_pdf(auth, reference_number, *pdf, "Europe/London");
  auto entry = ravenquill::FormEntry::fetch(auth, reference_number);
  entry->add_tag("vip");
  entry->share({"team@example.org"});
  // [submit]

  std::cout << reference_number << "\ttags:";
  for (const auto& tag : entry->tags())
    std::cout << " " << tag;
  std::cout << "\n";
  return 0;
} catch (const std::exception& error) {
  std::cerr << "submit_entry: " << error.what() << "\n";
  return 1;
}
