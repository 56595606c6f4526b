// The desktop window, offscreen: its look, saved credentials against a store that fails where
// the test says, the field options dialog, and a whole run against the service simulator.

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QUrl>

#include <qt6keychain/keychain.h>

#include "field_options_dialog.hpp"
#include "prefill_app.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "support.hpp"

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;

namespace {

// A store in memory that fails at the n-th call (counting from 1; 0 never).
class FakeStore : public MemoryCredentialStore {
public:
  // Compared with the running count, so 2 fails the second call alone and a third would succeed
  // again. At 0 nothing fails, since the count is already 1 at the first comparison.
  int fail_at = 0;
  // Carried by the thrown error. It decides whether the window shows the store's bare text or puts
  // advice in front of it.
  CredentialStoreError::Reason reason = CredentialStoreError::Reason::refused;
  // Reads and writes share this count, and it also takes in the reads the window makes while it is
  // being built.
  int calls = 0;

  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    // Must come before the base class stores anything: a write that fails then leaves `values` as
    // it was, which the failure cases compare exactly.
    fail_if_due();
    MemoryCredentialStore::write(service, account, value);
  }
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    fail_if_due();
    return MemoryCredentialStore::read(service, account);
  }

private:
  void fail_if_due() {
    if (++calls == fail_at)
      throw CredentialStoreError("the secret service is locked", reason);
  }
};

// One message box as the user would have seen it. The kind, error or information, is not kept;
// tests tell them apart by title.
struct Shown {
  QString title;
  QString text;
};

// The window with a fake store and a desktop that records instead of showing.
struct Window {
  // Shared with the app, so a test can change the failure settings and look into `values` while
  // the app is using the store.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::vector<Shown> messages;
  std::vector<QUrl> opened;
  // The answer to the next file dialog. Left empty, it counts as a cancelled choice.
  QString next_file;
  // Declared before `app` and so destroyed after it: the app holds a bare pointer to this window
  // and to widgets inside it.
  QMainWindow root;
  std::unique_ptr<RavenquillPrefillApp> app;

  // `prepare` has to run before the app exists, because the app's constructor reads the saved
  // credentials at once. Values put into the store later would not reach the entries.
  explicit Window(const std::function<void(FakeStore&)>& prepare = {}) {
    if (prepare)
      prepare(*store);
    Desktop desktop;
    // These functions capture `this`, so a Window has to stay at one address. Its QMainWindow
    // member already rules out copying and moving.
    desktop.show_message = [this](QWidget*, Desktop::Message, const QString& title,
                                  const QString& text) {
      messages.push_back({title, text});
    };
    desktop.choose_file = [this](QWidget*, const QString&) { return next_file; };
    desktop.open_url = [this](const QUrl& url) { opened.push_back(url); };
    app = std::make_unique<RavenquillPrefillApp>(&root, store, desktop);
  }
};

// Searches at any depth and compares the text exactly as it was set. Returns null when nothing
// matches, so callers check the result or rely on an earlier check.
QLabel* label_with_text(QWidget& root, const QString& text) {
  for (auto* label : root.findChildren<QLabel*>())
    if (label->text() == text)
      return label;
  return nullptr;
}

// The app creates its dialog itself and hands out no pointer, so it is looked up among the
// top-level widgets. The visibility test passes over a closed dialog that still exists, which
// matters when one test opens two in turn.
FieldOptionsDialog* open_dialog() {
  for (auto* widget : QApplication::topLevelWidgets())
    if (auto* dialog = dynamic_cast<FieldOptionsDialog*>(widget); dialog && dialog->isVisible())
      return dialog;
  return nullptr;
}

} // namespace

// Qt Test calls each private slot as a test of its own. A failed check returns from that slot
// only, and the Window objects are local, so no entries, messages or stored values carry over from
// one test to the next.
class AppTest : public QObject {
  Q_OBJECT

private slots:
  void window_looks_as_it_should() {
    Window window;
    auto& app = *window.app;
    QCOMPARE(window.root.windowTitle(), QString("Ravenquill Prefilled Form URL Generator"));
    // The size asked for; a window system gives more where the content needs it (wide fonts).
    QCOMPARE(window.root.size(), QSize(600, 650));
    QStringList frames;
    // As shown: "&&" is how Qt writes one "&" that marks no shortcut.
    for (auto* frame : window.root.findChildren<QGroupBox*>())
      frames << frame->title().replace("&&", "&");
    // The order counts too: children are listed as they were added to the window's layout,
    // settings first.
    QCOMPARE(frames, QStringList({"Configuration & Credentials", "Generate URLs"}));
    // The example link carries the default short-link host. A build that defines
    // RAVENQUILL_SHORT_LINK_HOST differently would not match the first text.
    for (const char* text : {"Form URL (e.g. https://ravenquill.com/xyz):", "Account ID:",
                             "Pre-fill Key:", "API Key (Session Only):"})
      QVERIFY2(label_with_text(window.root, text), text);
    QCOMPARE(app.ent_prefill->echoMode(), QLineEdit::Password);
    QCOMPARE(app.ent_api_key->echoMode(), QLineEdit::Password);
    QCOMPARE(app.ent_form_url->echoMode(), QLineEdit::Normal);
    // The character comes from the application's style sheet, so the entry is passed along:
    // without a widget the style has no rule to look up.
    QCOMPARE(app.ent_prefill->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                 app.ent_prefill),
             int('*'));
    const int char_width = app.ent_form_url->fontMetrics().horizontalAdvance('0');
    // Equal minimum and maximum mean a fixed width. The window sets 35 characters plus 12 pixels:
    // at 8 pixels a character that is 292, between the bounds of 280 and 300 checked here.
    for (auto* entry : {app.ent_form_url, app.ent_acc_id, app.ent_prefill, app.ent_api_key}) {
      QCOMPARE(entry->minimumWidth(), entry->maximumWidth());
      QVERIFY2(entry->minimumWidth() >= 35 * char_width,
               qPrintable(QString("%1 < 35 x %2").arg(entry->minimumWidth()).arg(char_width)));
      QVERIFY(entry->minimumWidth() <= 36 * char_width + 12);
      QVERIFY(entry->text().isEmpty());
    }
    QCOMPARE(app.btn_process->text(), QString("Select Spreadsheet && Set Field Options"));
    QVERIFY(app.btn_process->isEnabled());
    QVERIFY(app.log_text->isReadOnly());
    // The pane uses Consolas where it is installed and the system's fixed font elsewhere. Either
    // the requested font or the one actually found may be the one that reports a fixed pitch.
    QVERIFY(app.log_text->font().fixedPitch() || app.log_text->font().family() == "Consolas" ||
            QFontInfo(app.log_text->font()).fixedPitch());
    // A lower bound only, as the pane adds its document margin and frame to the twelve lines.
    QVERIFY(app.log_text->minimumHeight() >= 12 * app.log_text->fontMetrics().lineSpacing());

    // The link labels open the account pages.
    QTest::mouseClick(label_with_text(window.root, "Account ID:"), Qt::LeftButton);
    QTest::mouseClick(label_with_text(window.root, "Pre-fill Key:"), Qt::LeftButton);
    // A click is a press and a release, but the labels act on the press alone, so two clicks must
    // give exactly two URLs.
    QCOMPARE(window.opened.size(), std::size_t{2});
    QCOMPARE(window.opened[0].toString().toStdString(),
             ravenquill::settings().base_url + "/account/view#overview");
    QCOMPARE(window.opened[1].toString().toStdString(),
             ravenquill::settings().base_url + "/account/view#security-settings");
    QCOMPARE(label_with_text(window.root, "Account ID:")->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(label_with_text(window.root, "Account ID:")->font().underline());
    // The app's own icon, drawn at the sizes a desktop asks for.
    const QIcon icon = window.root.windowIcon();
    QVERIFY(!icon.isNull());
    // Qt does not enlarge an icon beyond its largest file, so each size must be among the files
    // added, and the drawn image must come out at exactly that size.
    for (const int size : {16, 32, 48, 256}) {
      QVERIFY(icon.availableSizes().contains(QSize(size, size)));
      const QImage drawn = icon.pixmap(size, size).toImage();
      QCOMPARE(drawn.size(), QSize(size, size));
      QCOMPARE(drawn.pixelColor(size / 2, size / 2).alpha(), 255); // drawn, not a blank file
    }
  }

  // Each case types two values, saves once, then compares the whole store, the single message and
  // the untouched entry.
  void saves_credentials_and_reports_each_failure() {
    struct Case {
      const char* name;
      QString account, key;
      // Counted from the save's own first write: 1 is the account ID, 2 the pre-fill key.
      int fail_at;
      // Everything the store holds afterwards, not just what this save added.
      std::map<std::string, std::string> stored;
      QString title, text;
      // Last and with a default, so that cases where it makes no difference can leave it out.
      CredentialStoreError::Reason reason = CredentialStoreError::Reason::refused;
    };
    // The memory store's map is keyed by service name, a slash and the entry's name.
    const std::string account = "ravenquill_prefill_app/account_id";
    const std::string key = "ravenquill_prefill_app/prefill_key";
    // A key of three spaces counts as missing, since values are trimmed before the check. When the
    // second write fails the account ID stays stored: the save writes one value after the other
    // and takes nothing back.
    const std::vector<Case> cases = {
        {"saved, trimmed",
         "  RQA-1 ",
         " secret ",
         0,
         {{account, "RQA-1"}, {key, "secret"}},
         "Success",
         "Credentials saved securely."},
        {"key missing",
         "RQA-1",
         "   ",
         0,
         {},
         "Error",
         "Account ID and Pre-fill Key are required."},
        {"account missing",
         "",
         "secret",
         0,
         {},
         "Error",
         "Account ID and Pre-fill Key are required."},
        {"first write fails",
         "RQA-1",
         "secret",
         1,
         {},
         "Error",
         "Keyring error: the secret service is locked"},
        {"second write fails",
         "RQA-1",
         "secret",
         2,
         {{account, "RQA-1"}},
         "Error",
         "Keyring error: the secret service is locked"},
        {"no store running: said in plain words, the store's text after them",
         "RQA-1",
         "secret",
         1,
         {},
         "Error",
         "Keyring error: no credential store is running, so nothing can be saved. Install one "
         "that speaks the Secret Service (such as gnome-keyring), start it with your desktop "
         "session, then save again. (the secret service is locked)",
         CredentialStoreError::Reason::unavailable},
        {"keyring prompt dismissed: said in plain words, the store's text after them",
         "RQA-1",
         "secret",
         1,
         {},
         "Error",
         "Keyring error: the keyring was not unlocked or created, so nothing was saved. Save "
         "again and unlock the keyring, or create it, when your desktop asks. (the secret "
         "service is locked)",
         CredentialStoreError::Reason::not_unlocked},
    };
    for (const auto& c : cases) {
      Window window;
      // Building the window has already made two reads. Without this reset the writes would be
      // calls 3 and 4, and a `fail_at` of 1 or 2 would never be reached.
      window.store->calls = 0;
      window.store->fail_at = c.fail_at == 0 ? 0 : c.fail_at;
      window.store->reason = c.reason;
      window.app->ent_acc_id->setText(c.account);
      window.app->ent_prefill->setText(c.key);
      window.app->save_credentials();
      QVERIFY2(window.store->values == c.stored, c.name);
      // One message per save, whether it succeeded, was refused for an empty entry or failed in
      // the store.
      QCOMPARE(window.messages.size(), std::size_t{1});
      QCOMPARE(window.messages[0].title, c.title);
      QCOMPARE(window.messages[0].text, c.text);
      QCOMPARE(window.app->ent_acc_id->text(), c.account); // the entry keeps what was typed
    }
  }

  // What the keychain said, told apart: a dismissed prompt, no store at all, or a refusal.
  void keychain_failures_are_told_apart() {
    using Reason = CredentialStoreError::Reason;
    // The code alone does not settle the reason: OtherError appears here with all three, and only
    // the text tells those rows apart.
    const struct {
      int code;
      const char* text;
      Reason reason;
    } cases[] = {
        {QKeychain::OtherError,
         "Object does not exist at path \"/org/freedesktop/secrets/collection/login\"",
         Reason::not_unlocked},
        {QKeychain::AccessDeniedByUser, "Prompt dismissed", Reason::not_unlocked},
        {QKeychain::NoBackendAvailable, "No keychain service available", Reason::unavailable},
        {QKeychain::OtherError, "Cannot autolaunch D-Bus without X11 $DISPLAY",
         Reason::unavailable},
        {QKeychain::OtherError,
         "The name org.freedesktop.secrets was not provided by any .service files",
         Reason::unavailable},
        {QKeychain::OtherError, "Unknown error", Reason::refused},
    };
    for (const auto& c : cases) {
      const auto error = keychain_error(c.code, c.text);
      QVERIFY2(error.reason() == c.reason, c.text);
      // The text must come through unchanged, as the window shows it to the user, alone or in
      // brackets after the advice.
      QCOMPARE(QString(error.what()), QString(c.text));
    }
  }

  // Loading happens in the window's constructor, account ID first, so building a Window is the
  // whole action under test.
  void loads_credentials_until_the_store_fails() {
    struct Case {
      const char* name;
      std::map<std::string, std::string> stored;
      int fail_at;
      QString account, key;
    };
    const std::string account = "ravenquill_prefill_app/account_id";
    const std::string key = "ravenquill_prefill_app/prefill_key";
    // A missing or empty account ID does not stop the key from being read. A failure ends the
    // loading there but keeps what was already filled in: with `fail_at` 2 the account ID shows
    // and the key stays empty.
    const std::vector<Case> cases = {
        {"both", {{account, "RQA-7"}, {key, "k"}}, 0, "RQA-7", "k"},
        {"only the key", {{key, "k"}}, 0, "", "k"},
        {"an empty value", {{account, ""}, {key, "k"}}, 0, "", "k"},
        {"first read fails", {{account, "RQA-7"}, {key, "k"}}, 1, "", ""},
        {"second read fails", {{account, "RQA-7"}, {key, "k"}}, 2, "RQA-7", ""},
    };
    for (const auto& c : cases) {
      // No reset of the call count is needed here: the constructor's reads are the first calls the
      // store gets.
      Window window([&](FakeStore& store) {
        store.values = c.stored;
        store.fail_at = c.fail_at;
      });
      QCOMPARE(window.app->ent_acc_id->text(), c.account);
      QCOMPARE(window.app->ent_prefill->text(), c.key);
      // The API key is for the session only, so no stored value may ever turn up in its entry.
      QVERIFY(window.app->ent_api_key->text().isEmpty());
      // Even a failing store must cause no message box at start-up.
      QVERIFY2(window.messages.empty(), c.name);
    }
  }

  void logs_in_call_order_from_any_thread() {
    Window window;
    std::thread worker([&] {
      for (int i = 0; i < 200; ++i)
        window.app->log("line " + std::to_string(i));
    });
    // No events are handled while this thread waits, so all 200 lines gather in the app's buffer
    // and a single posted task has to deliver them.
    worker.join();
    // Waits with the event loop running, which the posted task needs. The count also catches a
    // stray newline: if the last one were not cut off before appending, the pane would hold 201
    // paragraphs.
    QTRY_COMPARE(window.app->log_text->blockCount(), 200); // one paragraph per line
    const auto lines = window.app->log_text->toPlainText().split('\n');
    for (int i = 0; i < 200; ++i)
      QCOMPARE(lines[i], QString("line %1").arg(i));
  }

  void dialog_is_centred_and_fixed() {
    // 10 + 300 - 200 = 110 across, with the odd width of 601 halved to 300, and 20 + 325 - 250 =
    // 95 down.
    QCOMPARE(FieldOptionsDialog::centred_position({10, 20}, {601, 650}, {400, 500}),
             QPoint(110, 95));
    // A window smaller than the dialog gives a negative corner, which is kept and not moved to 0:
    // 150 - 200 = -50 and 150 - 250 = -100.
    QCOMPARE(FieldOptionsDialog::centred_position({0, 0}, {300, 301}, {400, 500}),
             QPoint(-50, -100));
    Window window;
    window.root.show();
    bool confirmed = false;
    auto* dialog = new FieldOptionsDialog(&window.root, {"Name", "Email"},
                                          [&](const ReadonlyMapping&) { confirmed = true; });
    dialog->show();
    QCOMPARE(dialog->windowTitle(), QString("Field Options"));
    // Equal minimum and maximum sizes keep the user from resizing the dialog.
    QCOMPARE(dialog->minimumSize(), QSize(400, 500));
    QCOMPARE(dialog->maximumSize(), QSize(400, 500));
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(dialog->parentWidget(), &window.root);
    QVERIFY(label_with_text(*dialog, "Select fields to be Read-Only in the form:")->font().bold());
    // Closed with the window's own control: nothing starts.
    dialog->close();
    // Lets work posted by the close run first, so that a late confirmation would be noticed too.
    QCoreApplication::processEvents();
    QVERIFY(!confirmed);
    // Once no modal widget is left, the main window takes input again.
    QVERIFY(!QApplication::activeModalWidget());
  }

  void confirming_with_nothing_ticked_locks_nothing() {
    Window window;
    ReadonlyMapping received;
    // Counted, not just flagged, so that a second call for one confirmation would show.
    int calls = 0;
    auto* dialog = new FieldOptionsDialog(&window.root, {"Name", "Email", "R&D"},
                                          [&](ReadonlyMapping mapping) {
                                            received = std::move(mapping);
                                            ++calls;
                                          });
    dialog->show();
    QCOMPARE(dialog->check_boxes().size(), std::size_t{3});
    // "&" in a label is shown as written, not taken as a keyboard shortcut.
    QCOMPARE(dialog->check_boxes()[2]->text(), QString("R&&D"));
    // With a single "&" the label would claim Alt+D as its shortcut.
    QVERIFY(QKeySequence::mnemonic(dialog->check_boxes()[2]->text()).isEmpty());
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    // Checked without running the event loop: the callback has to be called within the click
    // itself.
    QCOMPARE(calls, 1);
    // The keys are the column names as given, "R&D" and not the label's "R&&D", and unticked
    // columns are present with false. The extra parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    QVERIFY((received == ReadonlyMapping{{"Name", false}, {"Email", false}, {"R&D", false}}));
    QVERIFY(!dialog->isVisible());
  }

  void refuses_missing_configuration_and_bad_files() {
    rqtest::TempDir dir;
    Window window;
    auto& app = *window.app;
    // Called directly with all entries empty. The refusal comes before the button is disabled and
    // before a thread starts, so the button must still be enabled.
    app.start_run(Table{}, "x.csv", {});
    QCOMPARE(window.messages.back().text, QString("Missing configuration."));
    QVERIFY(app.btn_process->isEnabled());

    // The content cannot be loaded as a spreadsheet, so the loader throws and the message has to
    // name the file.
    window.next_file = QString::fromStdString(dir.write("damaged.xlsx", "PK\x03\x04 no").string());
    QTest::mouseClick(app.btn_process, Qt::LeftButton);
    QCOMPARE(window.messages.back().title, QString("Error"));
    QVERIFY(window.messages.back().text.contains("damaged.xlsx"));
    // Both header cells are empty, so no column can be offered although there is a row of data.
    window.next_file = QString::fromStdString(dir.write("unnamed.csv", ",\n1,2\n").string());
    QTest::mouseClick(app.btn_process, Qt::LeftButton);
    QCOMPARE(window.messages.back().text, QString("No valid headers found."));
    window.next_file.clear(); // cancelled
    // Earlier messages are still in the list, so a cancelled choice is recognised by the count not
    // growing.
    const auto shown = window.messages.size();
    QTest::mouseClick(app.btn_process, Qt::LeftButton);
    QCOMPARE(window.messages.size(), shown);
    QVERIFY(!open_dialog());
    QVERIFY(app.log_text->toPlainText().isEmpty());
  }

  // 40 columns, the last one's label 200 characters long: tabbing to the last box keeps it and
  // its neighbours in view, and the long label is elided with its whole text as the tooltip.
  void long_labels_are_elided_and_tabbing_keeps_boxes_in_view() {
    Window window;
    window.root.show();
    std::vector<std::string> headers;
    // 39 short names, with the long one added after them as the 40th.
    for (int column = 1; column < 40; ++column)
      headers.push_back("Column number " + std::to_string(column));
    const std::string long_label = "Long " + std::string(190, 'x') + " label";
    headers.push_back(long_label);
    auto* dialog = new FieldOptionsDialog(&window.root, headers, [](const ReadonlyMapping&) {});
    dialog->show();
    dialog->activateWindow();
    // Keyboard focus needs an active window. Without this wait `focusWidget()` could be null when
    // the first Tab is sent.
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    auto* list = dialog->findChild<QScrollArea*>();
    QVERIFY(list);

    const auto& boxes = dialog->check_boxes();
    boxes.front()->setFocus();
    // 39 presses lead from the first box to the 40th, so one other widget taking focus along the
    // way would make the next check fail.
    for (std::size_t box = 1; box < boxes.size(); ++box)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), boxes.back());
    QCoreApplication::processEvents();
    // Saves a picture for viewing only when the variable names a folder; the test's result does
    // not depend on it.
    if (const char* folder = std::getenv("RAVENQUILL_SCREENSHOTS"))
      dialog->grab().save(QString(folder) + "/field-options-long-labels.png");

    // Bringing the long label's box into view must scroll the list down only, not sideways.
    QCOMPARE(list->horizontalScrollBar()->value(), 0);
    const QRect viewport = list->viewport()->rect();
    for (const auto* shown : {boxes[boxes.size() - 2], boxes.back()}) {
      // The box's place in the viewport's own coordinates: one scrolled out of view, even in part,
      // reaches beyond the viewport's rectangle.
      const QRect where(shown->mapTo(list->viewport(), QPoint(0, 0)), shown->size());
      QVERIFY2(viewport.contains(where), qPrintable(shown->toolTip() + shown->text()));
    }
    QCOMPARE(boxes.back()->toolTip(), QString::fromStdString(long_label));
    // The cut is made in the middle, so both the start and the end of the column name stay
    // readable.
    QVERIFY(boxes.back()->text().startsWith("Long xx"));
    QVERIFY(boxes.back()->text().endsWith("x label"));
    QVERIFY(boxes.back()->text().contains(QChar(0x2026))); // the ellipsis
    QVERIFY(boxes.front()->toolTip().isEmpty());           // a label that fits is shown whole
    QCOMPARE(boxes.front()->text(), QString("Column number 1"));
    dialog->close();
  }

  void runs_through_the_dialog_against_the_service() {
    // The same account ID and keys are typed into the window below; the service and the entries
    // have to agree for the run to succeed.
    ravenquill::sandbox::SandboxService service({"RQA-77", "api-key", "prefill-key"},
                                                "sandbox.test");
    service.add_form("guiform", ravenquill::sandbox::SandboxService::demo_form_fields());
    // Comes before the window, whose link labels take the base URL from the settings as they are
    // built.
    rqtest::ScopedSettings settings(service.base_url(), "sandbox.test");
    rqtest::TempDir dir;
    std::string sheet = "First name,Email\n";
    for (int i = 0; i < 12; ++i)
      sheet += "Person " + std::to_string(i) + ",p" + std::to_string(i) + "@example.org\n";
    const auto input = dir.write("people.csv", sheet);

    Window window;
    auto& app = *window.app;
    window.root.show();
    // The form ID is taken from a full link with a trailing slash, and its capitals differ from
    // the "guiform" the service was given. The run has to succeed all the same.
    app.ent_form_url->setText("https://ravenquill.com/form/GuiForm/");
    app.ent_acc_id->setText("RQA-77");
    app.ent_api_key->setText("api-key");
    app.ent_prefill->setText("prefill-key");
    window.next_file = QString::fromStdString(input.string());

    // What the pane holds when the button comes back on.
    QString log_when_enabled;
    // Records the pane's text at the moment the button is enabled again. The worker posts its log
    // lines before the enabling, so a user who sees the button come back must already see the
    // complete log.
    struct Watcher : QObject {
      QString* seen;
      QPlainTextEdit* pane;
      bool eventFilter(QObject* object, QEvent* event) override {
        // The event arrives after the state has changed, so this test leaves out the disabling at
        // the start of the run.
        if (event->type() == QEvent::EnabledChange && static_cast<QWidget*>(object)->isEnabled())
          *seen = pane->toPlainText();
        // False passes the event on, so the button still reacts to it as usual.
        return false;
      }
    } watcher;
    watcher.seen = &log_when_enabled;
    watcher.pane = app.log_text;
    // The watcher is declared after the window and so goes first; Qt drops the filter of a
    // destroyed object by itself.
    app.btn_process->installEventFilter(&watcher);

    QTest::mouseClick(app.btn_process, Qt::LeftButton);
    // Loading the file and showing the dialog both happen within the click, so there is nothing to
    // wait for.
    auto* dialog = open_dialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->check_boxes().size(), std::size_t{2});
    dialog->check_boxes()[1]->setChecked(true); // Email read-only
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    // Holds even if the worker has already finished: the button is enabled by a posted call, which
    // cannot run before the event loop does.
    QVERIFY(!app.btn_process->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(app.btn_process->isEnabled(), 20000);

    const auto output = dir.path() / "people_urls.xlsx";
    // With 12 rows, progress is logged at 5, at 10 and at the last row. The result goes next to
    // the input, with "_urls" added to its name.
    const QStringList expected = {
        QString::fromStdString("--- Processing " + input.string() + " ---"), "Row 5/12...",
        "Row 10/12...", "Row 12/12...",
        QString::fromStdString("Success! File created: " + output.string())};
    QCOMPARE(app.log_text->toPlainText().split('\n'), expected);
    QCOMPARE(log_when_enabled, expected.join('\n'));
    const auto table = smart_load_spreadsheet(output);
    QCOMPARE(table.row_count(), std::size_t{12});
    // Index 2 is the column added after "First name" and "Email", holding the generated URL. The
    // "&" on both sides makes this match a whole parameter, not the beginning of a longer value.
    QVERIFY(QString::fromStdString(text_form(table.rows[0][2])).contains("&pf_ro3=1&"));

    // A link copied with its query names no form: after the error, the log says what to do.
    app.log_text->clear();
    // The query stays part of the extracted form ID, "GuiForm?lang=fr", which the service does not
    // know.
    app.ent_form_url->setText("https://ravenquill.com/form/GuiForm?lang=fr");
    QTest::mouseClick(app.btn_process, Qt::LeftButton);
    dialog = open_dialog();
    QVERIFY(dialog);
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    // Cannot pass too early, because confirming disables the button before the click returns.
    QTRY_VERIFY_WITH_TIMEOUT(app.btn_process->isEnabled(), 20000);
    const QStringList failed = app.log_text->toPlainText().split('\n');
    // The error is the last line but one, since the advice is logged after it.
    QVERIFY(failed.at(failed.size() - 2).startsWith("Error: "));
    QCOMPARE(failed.back(), QString("No form 'GuiForm?lang=fr' in account RQA-77: copy the form's "
                                    "link without what follows \"?\"."));
    // Done while the service is still running; it is destroyed only when this test returns.
    ravenquill::request().close_idle_connections();
  }
};

// Creates the QApplication the widgets need and runs the test slots in the order they are
// declared. The include after it brings in the generated meta-object code, needed here because a
// class with Q_OBJECT is defined in a source file.
QTEST_MAIN(AppTest)
#include "app_test.moc"
