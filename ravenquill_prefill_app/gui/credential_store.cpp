#include "credential_store.hpp"

#include <QEventLoop>
#include <QString>

#include <qt6keychain/keychain.h>

namespace ravenquill::prefill {
namespace {

class KeychainStore : public CredentialStore {
public:
  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    QKeychain::WritePasswordJob job(QString::fromStdString(service));
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(account));
    job.setTextData(QString::fromStdString(value));
    run(job);
    if (job.error() != QKeychain::NoError)
      throw error_of(job);
  }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    QKeychain::ReadPasswordJob job(QString::fromStdString(service));
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(account));
    run(job);
    if (job.error() == QKeychain::EntryNotFound)
      return std::nullopt;
    if (job.error() != QKeychain::NoError)
      throw error_of(job);
    return job.textData().toStdString();
  }

private:
  static CredentialStoreError error_of(const QKeychain::Job& job) {
    return keychain_error(job.error(), job.errorString().toStdString());
  }

  // QtKeychain answers asynchronously; the window's operations are synchronous.
  static void run(QKeychain::Job& job) {
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
      finished = true;
      loop.quit();
    });
    job.start();
    if (!finished) // a backend may answer at once, before the loop would start
      loop.exec();
  }
};

} // namespace

std::unique_ptr<CredentialStore> system_credential_store() {
  return std::make_unique<KeychainStore>();
}

CredentialStoreError keychain_error(int code, const std::string& text) {
  using Reason = CredentialStoreError::Reason;
  const QString said = QString::fromStdString(text);
  // A dismissed unlock or "new keyring" prompt: QtKeychain may call it a refusal by the user,
  // or pass on libsecret's complaint that the keyring it was to create has no object.
  const bool not_unlocked = code == QKeychain::AccessDeniedByUser ||
                            code == QKeychain::AccessDenied ||
                            said.contains("/org/freedesktop/secrets/collection/") ||
                            said.contains("dismissed", Qt::CaseInsensitive) ||
                            said.contains("cancel", Qt::CaseInsensitive);
  // No backend, or none on the session bus to talk to (libsecret then reports D-Bus's own
  // failure: no bus, no dbus-launch to start one, no service owning the secrets name).
  const bool unavailable =
      code == QKeychain::NoBackendAvailable || said.contains("dbus", Qt::CaseInsensitive) ||
      said.contains("d-bus", Qt::CaseInsensitive) || said.contains("org.freedesktop.secrets") ||
      said.contains("ServiceUnknown");
  return CredentialStoreError(text, not_unlocked  ? Reason::not_unlocked
                                    : unavailable ? Reason::unavailable
                                                  : Reason::refused);
}

} // namespace ravenquill::prefill
