// Lists a form's fields in form order: ID, type, name, and the pre-fill parameter when the
// field has one, with the choices of drop-down lists.
//
//   export RAVENQUILL_API_KEY=...
//   form_fields SERVICE_URL ACCOUNT_ID FORM_ID
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::cerr << "usage: form_fields SERVICE_URL ACCOUNT_ID FORM_ID\n";
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");
  if (api_key == nullptr)
    throw std::runtime_error("set RAVENQUILL_API_KEY");
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  // [fields]
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(argv[2], api_key);
  ravenquill::Form form(auth, argv[3]);
  for (const auto& field : form.fields()) {
    std::cout << ravenquill::to_string(field->id()) << "\t" << field->type() << "\t"
              << field->name();
    if (field->prefill_parameter())
      std::cout << "\t" << *field->prefill_parameter();
    if (const auto* option = dynamic_cast<const ravenquill::Option*>(field.get());
        option != nullptr && option->options())
      std::cout << "\t" << option->options()->dump(); // the choices, as the form gives them
    std::cout << "\n";
  }
  // [fields]
  return 0;
} catch (const std::exception& error) {
  std::cerr << "form_fields: " << error.what() << "\n";
  return 1;
}
