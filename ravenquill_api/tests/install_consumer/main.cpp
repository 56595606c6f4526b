// A program of its own that uses the installed library.
#include <iostream>

#include <ravenquill_api/ravenquill_api.hpp>

int main() {
  ravenquill::APIAuthenticator auth("RQA-1", "key");
  const std::string header = auth.get_authorization_header();
  std::cout << header.substr(0, 7) << ravenquill::settings().base_url.substr(0, 8) << '\n';
  return header.size() > 50 ? 0 : 1;
}
