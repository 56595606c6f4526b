// The desktop application: one main window until it is closed.

#include <QApplication>
#include <QMainWindow>

#include "prefill_app.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Ties the window to its menu entry (installed as ravenquill-prefill-app.desktop).
  QGuiApplication::setDesktopFileName("ravenquill-prefill-app");
  QMainWindow root;
  ravenquill::prefill::RavenquillPrefillApp app(&root);
  ravenquill::prefill::run_until_closed(root);
}
