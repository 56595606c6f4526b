// Signs a pre-filled URL of a form: each NAME=VALUE fills the form's first field of that name
// (trimmed, any letter case); NAME!=VALUE also locks it read-only.
//
//   export RAVENQUILL_API_KEY=... RAVENQUILL_PREFILL_KEY=...
//   prefilled_url SERVICE_URL ACCOUNT_ID FORM_ID [NAME=VALUE | NAME!=VALUE]...
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <ravenquill_api/ravenquill_api.hpp>

namespace {

std::string from_environment(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    throw std::runtime_error(std::string("set ") + name);
  return value;
}

} // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: prefilled_url SERVICE_URL ACCOUNT_ID FORM_ID [NAME=VALUE]...\n";
    return 2;
  }
  ravenquill::configure({argv[1], ravenquill::default_settings().issuer});
  // [sign]
  auto auth = std::make_shared<ravenquill::APIAuthenticator>(
      argv[2], from_environment("RAVENQUILL_API_KEY"));
  ravenquill::PreFilledForm form(auth, argv[3], from_environment("RAVENQUILL_PREFILL_KEY"));
  for (int i = 4; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto equals = pair.find('=');
    std::string name = pair.substr(0, equals);
    const bool readonly = name.ends_with('!');
    if (readonly)
      name.pop_back();
    const auto fields = form.fields_by_name(name); // the form's fields: fetched once
    if (fields.empty())
      throw std::runtime_error("the form has no field named " + name);
    form.pre_fill(*fields.front(), pair.substr(equals + 1), readonly);
  }
  std::cout << form.get_url() << "\n"; // signing makes no request
  // [sign]
  return 0;
} catch (const std::exception& error) {
  std::cerr << "prefilled_url: " << error.what() << "\n";
  return 1;
}
