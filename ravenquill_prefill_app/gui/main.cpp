// The desktop application: one main window until it is closed.

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QMainWindow>

#include "prefill_app.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow root;
  ravenquill::prefill::RavenquillPrefillApp app(&root);
  root.show();
  const int status = QApplication::exec();
  // A run still under way must not keep the process, nor run on into destroyed widgets.
  std::fflush(nullptr);
  std::_Exit(status);
}
