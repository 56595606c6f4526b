#pragma once
// The operating system's credential store, addressed by a service name and an account name.
// An interface, so that the window's tests can use a store that fails where they want.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ravenquill::prefill {

// A failure of the store; what() is the store's own text.
class CredentialStoreError : public std::runtime_error {
public:
  enum class Reason {
    refused,      // the store answered with an error: its text says why
    unavailable,  // no store runs at all: nothing answers on the desktop's session bus
    not_unlocked, // the user did not unlock (or create) the keyring when asked
  };

  explicit CredentialStoreError(const std::string& text, Reason reason = Reason::refused)
      : std::runtime_error(text), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

private:
  Reason reason_;
};

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // Stores `value`, replacing an earlier one. Throws CredentialStoreError.
  virtual void write(const std::string& service, const std::string& account,
                     const std::string& value) = 0;
  // The stored value, or nothing when none is stored. Throws CredentialStoreError.
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
};

// A store that lives as long as the object: for tools and tests that must not touch the
// desktop's store. Its values are open to them, under "service/account".
class MemoryCredentialStore : public CredentialStore {
public:
  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    values[key(service, account)] = value;
  }
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    const auto found = values.find(key(service, account));
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }

  std::map<std::string, std::string> values;

private:
  static std::string key(const std::string& service, const std::string& account) {
    return service + "/" + account;
  }
};

// The desktop's secret service (libsecret on Linux) through QtKeychain, never its plain-text
// fallback. Call on the UI thread: each call waits for the store in a local event loop.
std::unique_ptr<CredentialStore> system_credential_store();

// The error for a keychain job that failed with `code` (a QKeychain::Error) and `text`.
CredentialStoreError keychain_error(int code, const std::string& text);

} // namespace ravenquill::prefill
