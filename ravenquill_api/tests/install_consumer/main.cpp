// A program of its own that uses the installed library.
#include <iostream>
#include <memory>

#include <ravenquill_api/ravenquill_api.hpp>

int main() {
  auto auth = std::make_shared<ravenquill::APIAuthenticator>("RQA-1", "key");
  const std::string header = auth->get_authorization_header();
  const ravenquill::PreFilledForm form(auth, "ÉCOLE", "pre-fill key");
  std::cout << header.substr(0, 7) << ravenquill::settings().base_url.substr(0, 8) << ' '
            << form.form_id() << '\n';
  // The form ID is one path segment of the URL, its UTF-8 bytes escaped.
  const bool signed_url =
      form.get_url().find("/form/%C3%A9cole?pf_h=sha256&pf_s=") != std::string::npos;
  return header.size() > 50 && signed_url ? 0 : 1;
}
