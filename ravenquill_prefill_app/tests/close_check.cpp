// Starts a run far longer than a moment, then closes the main window 200 ms in; the process
// must end with the window, before the run writes its workbook. close_check DIRECTORY

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

#include "prefill_app.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"

using namespace ravenquill::prefill;
using namespace ravenquill::sheets;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2)
    return 2;
  ravenquill::sandbox::SandboxService service({"RQA-5", "api", "prefill"}, "sandbox.test");
  service.add_form("long", ravenquill::sandbox::SandboxService::demo_form_fields());
  ravenquill::configure({service.base_url(), "sandbox.test"});
  Table table;
  table.labels = {std::string("First name"), std::string("Email")};
  for (int row = 0; row < 400'000; ++row)
    table.rows.push_back({"Person " + std::to_string(row), "p@example.org"});

  QMainWindow root;
  RavenquillPrefillApp app(&root, std::make_shared<MemoryCredentialStore>(), Desktop::system());
  app.ent_form_url->setText("long");
  app.ent_acc_id->setText("RQA-5");
  app.ent_api_key->setText("api");
  app.ent_prefill->setText("prefill");
  QTimer::singleShot(0, [&] {
    app.start_run(std::move(table), std::string(argv[1]) + "/people.csv",
                  {{"First name", false}, {"Email", true}});
    QTimer::singleShot(200, &root, &QMainWindow::close);
  });
  run_until_closed(root);
}
