#include "prefill_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "field_options_dialog.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

#ifndef RAVENQUILL_SHORT_LINK_HOST
#define RAVENQUILL_SHORT_LINK_HOST "ravenquill.com"
#endif

namespace ravenquill::prefill {
namespace {

std::string trimmed(const QString& text) {
  return text.trimmed().toStdString();
}

// What follows "Keyring error: ": in plain words when no credential store runs at all or the
// keyring was not unlocked, with the store's own text after it for whoever needs the detail.
std::string keyring_advice(const std::exception& error) {
  const auto* store_error = dynamic_cast<const CredentialStoreError*>(&error);
  const auto reason = store_error ? store_error->reason() : CredentialStoreError::Reason::refused;
  switch (reason) {
  case CredentialStoreError::Reason::refused:
    break;
  case CredentialStoreError::Reason::unavailable:
    return std::string("no credential store is running, so nothing can be saved. Install one "
                       "that speaks the Secret Service (such as gnome-keyring), start it with "
                       "your desktop session, then save again. (") +
           error.what() + ")";
  case CredentialStoreError::Reason::not_unlocked:
    return std::string("the keyring was not unlocked or created, so nothing was saved. Save "
                       "again and unlock the keyring, or create it, when your desktop asks. (") +
           error.what() + ")";
  }
  return error.what();
}

// The app's icon at each size it is drawn in (the build makes them from one SVG).
QIcon app_icon() {
  QIcon icon;
  // One folder per size ("16x16", ...), as the build drew them: their list is the build's.
  const QString theme = ":/icons/hicolor/";
  for (const auto& size : QDir(theme).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    icon.addFile(theme + size + "/apps/ravenquill-prefill-app.png");
  return icon;
}

// A label that opens a URL when pressed with the primary button.
class LinkLabel : public QLabel {
public:
  LinkLabel(const QString& text, std::function<void()> on_press)
      : QLabel(text), on_press_(std::move(on_press)) {}

protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton)
      on_press_();
    QLabel::mousePressEvent(event);
  }

private:
  std::function<void()> on_press_;
};

} // namespace

Desktop Desktop::system() {
  Desktop desktop;
  desktop.show_message = [](QWidget* parent, Message kind, const QString& title,
                            const QString& text) {
    if (kind == Message::error)
      QMessageBox::critical(parent, title, text);
    else
      QMessageBox::information(parent, title, text);
  };
  desktop.choose_file = [](QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
  };
  desktop.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  return desktop;
}

void run_until_closed(QMainWindow& root) {
  root.show();
  const int status = QApplication::exec();
  sheets::remove_unfinished_outputs();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string RavenquillPrefillApp::URL_ACCOUNT_OVERVIEW() {
  return settings().base_url + "/account/view#overview";
}

std::string RavenquillPrefillApp::URL_SECURITY_SETTINGS() {
  return settings().base_url + "/account/view#security-settings";
}

std::string RavenquillPrefillApp::extract_form_id(const std::string& url_text) {
  return prefill::extract_form_id(url_text);
}

RavenquillPrefillApp::RavenquillPrefillApp(QMainWindow* root_window,
                                           std::shared_ptr<CredentialStore> store, Desktop desktop)
    : root(root_window), store_(std::move(store)), desktop_(std::move(desktop)) {
  build_window();
  load_credentials();
}

QLabel* RavenquillPrefillApp::link_label(const QString& text, const std::string& url) {
  auto* label =
      new LinkLabel(text, [this, url] { desktop_.open_url(QUrl(QString::fromStdString(url))); });
  label->setObjectName("link");
  label->setCursor(Qt::PointingHandCursor);
  QFont font = QApplication::font();
  font.setPointSize(9);
  font.setUnderline(true);
  label->setFont(font);
  return label;
}

void RavenquillPrefillApp::build_window() {
  apply_style();
  root->setWindowTitle(APP_NAME);
  root->setWindowIcon(app_icon());
  root->resize(600, 650);

  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(10, 0, 10, 0);
  column->setSpacing(0);
  column->addSpacing(10);
  column->addWidget(build_settings_frame());
  column->addSpacing(10 + 5);
  column->addWidget(build_generate_frame(), 1);
  column->addSpacing(5);
  root->setCentralWidget(central);
}

void RavenquillPrefillApp::apply_style() {
  // The application-wide look: 6 pixels inside every button, 5 around every label's text,
  // and the link look on top of the label's.
  // Masked entries show every character as "*" (42).
  qApp->setStyleSheet("QPushButton { padding: 6px; } QLabel { padding: 5px; } "
                      "QLabel#link { color: blue; } "
                      "QLineEdit { lineedit-password-character: 42; }");
}

// The four settings, each with its label, and "Save Settings" below them.
QWidget* RavenquillPrefillApp::build_settings_frame() {
  // "&&" shows one "&": a single one would mark a keyboard shortcut.
  auto* frame = new QGroupBox("Configuration && Credentials");
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(15, 15, 15, 15);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  const auto entry = [](QLineEdit::EchoMode mode) {
    auto* line = new QLineEdit;
    line->setEchoMode(mode);
    // 35 characters of the entry's font wide, plus its frame and text margins.
    line->ensurePolished();
    line->setFixedWidth(35 * line->fontMetrics().horizontalAdvance(QChar('0')) + 12);
    return line;
  };
  ent_form_url = entry(QLineEdit::Normal);
  ent_acc_id = entry(QLineEdit::Normal);
  ent_prefill = entry(QLineEdit::Password);
  ent_api_key = entry(QLineEdit::Password);
  const QString example =
      QString("Form URL (e.g. https://%1/xyz):").arg(RAVENQUILL_SHORT_LINK_HOST);
  QLabel* labels[] = {new QLabel(example), link_label("Account ID:", URL_ACCOUNT_OVERVIEW()),
                      link_label("Pre-fill Key:", URL_SECURITY_SETTINGS()),
                      new QLabel("API Key (Session Only):")};
  QLineEdit* entries[] = {ent_form_url, ent_acc_id, ent_prefill, ent_api_key};
  for (int row = 0; row < 4; ++row) {
    grid->addWidget(labels[row], row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* cell = new QWidget;
    auto* cell_layout = new QVBoxLayout(cell);
    cell_layout->setContentsMargins(0, 5, 0, 5);
    cell_layout->addWidget(entries[row]);
    grid->addWidget(cell, row, 1, Qt::AlignLeft);
  }
  auto* save = new QPushButton("Save Settings");
  auto* save_cell = new QWidget;
  auto* save_layout = new QVBoxLayout(save_cell);
  save_layout->setContentsMargins(0, 10, 0, 10);
  save_layout->addWidget(save);
  grid->addWidget(save_cell, 4, 1, Qt::AlignLeft);
  QObject::connect(save, &QPushButton::clicked, root, [this] { save_credentials(); });
  return frame;
}

// The button that starts a run, and the log pane under it.
QWidget* RavenquillPrefillApp::build_generate_frame() {
  auto* frame = new QGroupBox("Generate URLs");
  auto* generate = new QVBoxLayout(frame);
  generate->setContentsMargins(15, 15, 15, 15);
  generate->setSpacing(0);
  btn_process = new QPushButton("Select Spreadsheet && Set Field Options");
  QObject::connect(btn_process, &QPushButton::clicked, root,
                   [this] { initiate_file_processing(); });
  generate->addSpacing(10);
  generate->addWidget(btn_process, 0, Qt::AlignHCenter);
  generate->addSpacing(10);
  generate->addSpacing(5);
  generate->addWidget(build_log_pane(), 1);
  generate->addSpacing(5);
  return frame;
}

// Read-only, in a fixed-width font, twelve lines high at least.
QPlainTextEdit* RavenquillPrefillApp::build_log_pane() {
  log_text = new QPlainTextEdit;
  log_text->setReadOnly(true);
  log_text->setUndoRedoEnabled(false);
  QFont log_font("Consolas", 9);
  if (!QFontInfo(log_font).exactMatch()) {
    log_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    log_font.setPointSize(9);
  }
  log_text->setFont(log_font);
  const int twelve_lines = log_text->fontMetrics().lineSpacing() * 12 +
                           2 * static_cast<int>(log_text->document()->documentMargin()) +
                           2 * log_text->frameWidth();
  log_text->setMinimumHeight(twelve_lines);
  return log_text;
}

void RavenquillPrefillApp::log(const std::string& message) {
  // Lines wait in order in `pending_lines_`; one posted task appends all that have come by the
  // time it runs. A run's 20,000 lines thus reach the pane in a few appends instead of
  // 20,000 events that would hold the UI thread for a second.
  {
    const std::lock_guard lock(log_mutex_);
    pending_lines_ += QString::fromStdString(message);
    pending_lines_ += '\n';
    if (flush_posted_)
      return;
    flush_posted_ = true;
  }
  QMetaObject::invokeMethod(
      log_text, [this] { flush_log(); }, Qt::QueuedConnection);
}

void RavenquillPrefillApp::flush_log() {
  QString lines;
  {
    const std::lock_guard lock(log_mutex_);
    lines.swap(pending_lines_);
    flush_posted_ = false;
  }
  lines.chop(1); // appendPlainText starts a new paragraph per call
  log_text->appendPlainText(lines);
  log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void RavenquillPrefillApp::save_credentials() {
  const auto account_id = trimmed(ent_acc_id->text());
  const auto prefill_key = trimmed(ent_prefill->text());
  if (account_id.empty() || prefill_key.empty()) {
    desktop_.show_message(root, Desktop::Message::error, "Error",
                          "Account ID and Pre-fill Key are required.");
    return;
  }
  try {
    store_->write(KEYRING_SERVICE, "account_id", account_id);
    store_->write(KEYRING_SERVICE, "prefill_key", prefill_key);
    desktop_.show_message(root, Desktop::Message::information, "Success",
                          "Credentials saved securely.");
  } catch (const std::exception& error) {
    desktop_.show_message(root, Desktop::Message::error, "Error",
                          QString("Keyring error: ") +
                              QString::fromStdString(keyring_advice(error)));
  }
}

void RavenquillPrefillApp::load_credentials() {
  try {
    if (const auto account_id = store_->read(KEYRING_SERVICE, "account_id");
        account_id && !account_id->empty())
      ent_acc_id->setText(QString::fromStdString(*account_id));
    if (const auto prefill_key = store_->read(KEYRING_SERVICE, "prefill_key");
        prefill_key && !prefill_key->empty())
      ent_prefill->setText(QString::fromStdString(*prefill_key));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // A store that fails at start-up is passed over in silence.
  }
}

void RavenquillPrefillApp::initiate_file_processing() {
  const QString path = desktop_.choose_file(root, "Spreadsheets (*.xlsx *.xls *.csv)");
  if (path.isEmpty())
    return;
  sheets::Table table;
  try {
    table = sheets::smart_load_spreadsheet(path.toStdString());
  } catch (const std::exception& error) {
    // Said out loud: after a silent failure the button just seems to do nothing.
    desktop_.show_message(
        root, Desktop::Message::error, "Error",
        QString("Cannot read %1: %2").arg(path, QString::fromStdString(error.what())));
    return;
  }
  sheets::fill_missing_cells(table);
  const auto headers = sheets::offered_columns(table);
  if (headers.empty()) {
    desktop_.show_message(root, Desktop::Message::error, "Error", "No valid headers found.");
    return;
  }
  show_readonly_dialog(std::move(table), path.toStdString(), headers);
}

void RavenquillPrefillApp::show_readonly_dialog(sheets::Table table, const std::string& path,
                                                const std::vector<std::string>& headers) {
  auto shared_table = std::make_shared<sheets::Table>(std::move(table));
  auto* dialog =
      new FieldOptionsDialog(root, headers, [this, shared_table, path](ReadonlyMapping mapping) {
        start_run(std::move(*shared_table), path, std::move(mapping));
      });
  dialog->show();
}

void RavenquillPrefillApp::start_run(sheets::Table table, const std::string& path,
                                     ReadonlyMapping readonly_mapping) {
  RunSettings run_settings{extract_form_id(ent_form_url->text().toStdString()),
                           trimmed(ent_acc_id->text()),
                           trimmed(ent_api_key->text()),
                           trimmed(ent_prefill->text()),
                           {}};
  if (!run_settings.complete()) {
    desktop_.show_message(root, Desktop::Message::error, "Error", "Missing configuration.");
    return;
  }
  btn_process->setEnabled(false);
  // The run owns its inputs; it touches no widget and reports through posted work only.
  // Detached: closing the main window ends the process at once, run or not.
  std::thread([this, table = std::move(table), path, mapping = std::move(readonly_mapping),
               run_settings = std::move(run_settings)] {
    const auto log_line = [this](const std::string& line) { log(line); };
    // A link copied with its query names no form: the log says so after the error.
    const auto advise = [&](const std::exception& error) {
      const auto* refused = dynamic_cast<const APIRequestError*>(&error);
      if (refused != nullptr && refused->status() == 404 && form_link_advice(run_settings.form_id))
        log_line(no_such_form(run_settings.form_id, run_settings.account_id, ""));
    };
    generate_urls(table, path, mapping, run_settings, log_line, {}, advise);
    QMetaObject::invokeMethod(
        btn_process, [button = btn_process] { button->setEnabled(true); }, Qt::QueuedConnection);
  }).detach();
}

} // namespace ravenquill::prefill
