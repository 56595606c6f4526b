// A 100,000-row run through the desktop app (offscreen) against the sandbox, beside the
// command line on the same file: total time, and the longest the UI thread went without
// turning its event loop during the run (a 10 ms heartbeat timer measures it).
// Usage: app_run_timing [rows]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "child_program.hpp"
#include "field_options_dialog.hpp"
#include "prefill_app.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"
#include "ravenquill_sheets/xlsx_writer.hpp"

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Builds the sheet both programs read. The cells of a row must follow the order of the labels,
// eight of each.
Table make_table(std::size_t rows) {
  Table table;
  for (const char* label : {"First name", "Last name", "Email", "Date of birth", "Team",
                            "Newsletter", "Ville de résidence", "Member number"})
    table.labels.emplace_back(std::string(label));
  // Values are derived from the row index, so each run gets the same sheet. Row 1000 has
  // "Lefèvre-23" (1000 % 977), "no" as it is even, "Ville 67" (1000 % 311) and member number
  // 101000. The birth date and member number are typed cells, the others text.
  for (std::size_t i = 0; i < rows; ++i)
    table.rows.push_back({"Zoé " + std::to_string(i), "Lefèvre-" + std::to_string(i % 977),
                          "person" + std::to_string(i) + "@example.org",
                          CellDate{CellDate::Kind::date, 1990y / May / 17, {}}, std::string("Blue"),
                          std::string(i % 2 ? "yes" : "no"), "Ville " + std::to_string(i % 311),
                          static_cast<double>(100000 + i)});
  return table;
}

// Blocks until the command line exits, so the time includes starting the process and reading the
// workbook, not just the run.
double run_cli(const std::string& cli, const fs::path& sheet, const std::string& service) {
  const auto start = steady_clock::now();
  rqtest::ChildProgram::Setup run;
  run.arguments = {cli,           sheet.string(), "--form", "signup",        "--account-id",
                   "RQA-1000001", "--readonly",   "Email",  "--service-url", service};
  run.output = rqtest::ChildProgram::Output::discarded;
  rqtest::ChildProgram(std::move(run)).wait();
  return duration<double>(steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this has to be set first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  // The same two keys are given to the sandbox below and typed into the app's fields, so all sides
  // agree.
  setenv("RAVENQUILL_API_KEY", "bench-api", 1);
  setenv("RAVENQUILL_PREFILL_KEY", "bench-prefill", 1);
  const auto issuer = ravenquill::default_settings().issuer;
  ravenquill::sandbox::SandboxService service({"RQA-1000001", "bench-api", "bench-prefill"},
                                              issuer);
  service.add_form("signup", ravenquill::sandbox::SandboxService::demo_form_fields());
  // Has to follow the sandbox's construction, which supplies the address, and uses the issuer the
  // sandbox was given.
  ravenquill::configure({service.base_url(), issuer});
  const auto dir = fs::temp_directory_path() / ("rq-app-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto sheet = dir / "people.xlsx";
  write_workbook(make_table(rows), sheet);
  // The path starts from this program's own binary, not the working directory, so it can be
  // started from anywhere.
  const auto cli = (fs::canonical("/proc/self/exe").parent_path() /
                    "../ravenquill_prefill_app/ravenquill-prefill")
                       .string();
  const double cli_seconds = run_cli(cli, sheet, service.base_url());

  Desktop desktop = Desktop::system();
  // The file chooser and message boxes are replaced so that nothing waits for a person: the
  // chooser returns the workbook and messages go to standard error.
  desktop.choose_file = [&](QWidget*, const QString&) {
    return QString::fromStdString(sheet.string());
  };
  desktop.show_message = [](QWidget*, Desktop::Message, const QString& title, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
  };
  QMainWindow root;
  RavenquillPrefillApp app(&root, std::make_shared<MemoryCredentialStore>(), desktop);
  app.ent_form_url->setText("signup");
  app.ent_acc_id->setText("RQA-1000001");
  app.ent_api_key->setText("bench-api");
  app.ent_prefill->setText("bench-prefill");
  root.show();

  QElapsedTimer clock;
  // All four are milliseconds on the one clock, which starts inside the event loop.
  qint64 last_beat = 0, longest_gap = 0, started = 0, finished = 0;
  bool running = false;
  QTimer heartbeat;
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const auto now = clock.elapsed();
    // A blocked UI thread delays the timer, so the distance between beats shows the blockage:
    // beats at 100, 110 and 190 give a longest gap of 80.
    if (running)
      longest_gap = std::max(longest_gap, now - last_beat);
    last_beat = now;
    // The process button being enabled again is taken as the end of the run. It is looked at once
    // per beat, so the finish is read to about 10 ms.
    if (running && app.btn_process->isEnabled()) {
      finished = now;
      QApplication::quit();
    }
  });
  // Queued so that it runs once exec() has started the event loop; quit() has no effect before
  // that.
  QTimer::singleShot(0, [&] {
    clock.start();
    heartbeat.start(10);
    app.btn_process->click(); // loads the sheet on the UI thread, then opens the dialog
    // The app hands out no pointer to its dialog here, so it is looked for among the visible
    // top-level windows.
    for (auto* widget : QApplication::topLevelWidgets())
      if (auto* dialog = dynamic_cast<FieldOptionsDialog*>(widget); dialog && dialog->isVisible()) {
        started = clock.elapsed();
        // Resetting the beat keeps the sheet's loading out of the gap. After a load of 900 ms, the
        // first beat would otherwise count all of it.
        last_beat = started;
        running = true;
        dialog->confirm_button()->click(); // the run starts here
      }
  });
  QApplication::exec();
  // Drops the kept connections while the sandbox, a local of this function, still exists.
  ravenquill::request().close_idle_connections();
  // With a start at 1200 ms and a finish at 5200 ms, the load is 1.2 s and the run 4.0 s. The
  // total of 5.2 s is what is set against the command line, which also reads the sheet itself.
  const double app_seconds = static_cast<double>(finished - started) / 1000.0;
  const double load_seconds = static_cast<double>(started) / 1000.0;
  std::printf("%zu rows: command line %.3f s; app: load %.3f s (UI thread, before the dialog) + "
              "run %.3f s = %.3f s, %.2fx the command line\n",
              rows, cli_seconds, load_seconds, app_seconds, load_seconds + app_seconds,
              (load_seconds + app_seconds) / cli_seconds);
  std::printf("longest UI-thread gap during the run: %lld ms; log pane: %d lines\n",
              static_cast<long long>(longest_gap), app.log_text->blockCount());
  fs::remove_all(dir);
  return 0;
}
