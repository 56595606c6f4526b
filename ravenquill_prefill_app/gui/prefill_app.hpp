#pragma once
// The desktop application's one object: the main window's content, saved credentials, the
// log pane, and the way from a chosen spreadsheet through the field options dialog to a run.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

#include "credential_store.hpp"
#include "ravenquill_prefill/generation.hpp"
#include "ravenquill_sheets/table.hpp"

class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QUrl;
class QWidget;

namespace ravenquill::prefill {

// What the window asks of the desktop; the defaults use Qt's dialogs and the browser
// launcher, and tests replace them.
struct Desktop {
  enum class Message { error, information };
  // A modal message box.
  std::function<void(QWidget* parent, Message, const QString& title, const QString& text)>
      show_message;
  // The file-open dialog; an empty result means the user cancelled.
  std::function<QString(QWidget* parent, const QString& filter)> choose_file;
  // Opens a URL in the default browser; the result is ignored.
  std::function<void(const QUrl&)> open_url;

  static Desktop system();
};

// Runs the event loop until the main window closes, then ends the process at once: a run
// still under way must neither keep the process nor run on into destroyed widgets.
[[noreturn]] void run_until_closed(QMainWindow& root);

class RavenquillPrefillApp {
public:
  static constexpr const char* APP_NAME = "Ravenquill Prefilled Form URL Generator";
  static constexpr const char* KEYRING_SERVICE = "ravenquill_prefill_app";
  // The service base URL followed by the account pages' paths: class constants that follow the
  // settings, hence functions with constants' names.
  static std::string URL_ACCOUNT_OVERVIEW();  // NOLINT(readability-identifier-naming)
  static std::string URL_SECURITY_SETTINGS(); // NOLINT(readability-identifier-naming)

  explicit RavenquillPrefillApp(QMainWindow* root,
                                std::shared_ptr<CredentialStore> store = system_credential_store(),
                                Desktop desktop = Desktop::system());
  RavenquillPrefillApp(const RavenquillPrefillApp&) = delete;
  RavenquillPrefillApp& operator=(const RavenquillPrefillApp&) = delete;

  // Appends a line to the log pane; safe from any thread (it posts to the UI thread), and
  // lines appear in the order of the calls.
  void log(const std::string& message);
  static std::string extract_form_id(const std::string& url_text);

  void save_credentials();
  void load_credentials();
  void initiate_file_processing();
  void show_readonly_dialog(sheets::Table table, const std::string& path,
                            const std::vector<std::string>& headers);
  // The start of a run on the dialog's confirmation (UI thread).
  void start_run(sheets::Table table, const std::string& path, ReadonlyMapping readonly_mapping);

  QMainWindow* root;
  QLineEdit* ent_form_url;
  QLineEdit* ent_acc_id;
  QLineEdit* ent_prefill;
  QLineEdit* ent_api_key;
  QPushButton* btn_process;
  QPlainTextEdit* log_text;

private:
  // The window, as the steps below build it.
  void build_window();
  void apply_style();
  QWidget* build_settings_frame();
  QWidget* build_generate_frame();
  QPlainTextEdit* build_log_pane();
  void flush_log();
  QLabel* link_label(const QString& text, const std::string& url);

  std::shared_ptr<CredentialStore> store_;
  Desktop desktop_;
  std::mutex log_mutex_;
  QString pending_lines_;     // logged, not yet in the pane
  bool flush_posted_ = false; // a flush_log task is on its way
};

} // namespace ravenquill::prefill
