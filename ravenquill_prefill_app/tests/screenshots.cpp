// Renders the main window and the field options dialog to PNG files, for looking at them and
// for the README: screenshots DIRECTORY (run with QT_QPA_PLATFORM=offscreen or under Xvfb).

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTimer>

#include "field_options_dialog.hpp"
#include "prefill_app.hpp"

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;

// Fills the main window with sample entries, opens the dialog over it, and lets a timer save both
// pictures and end the program. The directory defaults to the current one.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QDir directory(argc > 1 ? argv[1] : ".");
  QMainWindow root;
  // Credentials are kept in memory, so a run doesn't depend on the desktop's own store.
  RavenquillPrefillApp app(&root, std::make_shared<MemoryCredentialStore>(), Desktop::system());
  app.ent_form_url->setText("https://ravenquill.com/form/signup");
  app.ent_acc_id->setText("RQA-1000001");
  app.ent_prefill->setText("a pre-fill key");
  app.ent_api_key->setText("an API key");
  // These lines are written straight into the log box; no spreadsheet is read and no URL is made.
  for (const char* line : {"--- Processing /home/ann/people.xlsx ---", "Row 4/4...",
                           "Success! File created: /home/ann/people_urls.xlsx"})
    app.log_text->appendPlainText(line);
  root.show();
  // Seventeen columns, one with an accented letter, give the dialog a long list to show.
  std::vector<std::string> headers = {"First name",
                                      "Last name",
                                      "Email",
                                      "Date of birth",
                                      "Team",
                                      "Newsletter",
                                      "Ville de résidence",
                                      "Member number",
                                      "Favourite colour",
                                      "Phone",
                                      "Street",
                                      "City",
                                      "Country",
                                      "Company",
                                      "Job title",
                                      "Notes",
                                      "Referral code"};
  // The callback does nothing, since the dialog is only pictured and its choices are not used.
  auto* dialog = new FieldOptionsDialog(&root, headers, [](const ReadonlyMapping&) {});
  dialog->show();
  // The timer can only fire once exec() below runs the event loop, which leaves 200 ms for both
  // windows to be laid out and painted. Capturing by reference is sound because main's locals
  // outlive exec(), and quit() is what makes it return.
  QTimer::singleShot(200, [&] {
    root.grab().save(directory.filePath("main-window.png"));
    dialog->grab().save(directory.filePath("field-options.png"));
    QApplication::quit();
  });
  return QApplication::exec();
}
