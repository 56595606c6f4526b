// Drives the window against the desktop's real credential store, for keyring_test.sh:
//   keyring_check save ACCOUNT_ID PREFILL_KEY   prints the message box shown
//   keyring_check load                          prints the two entries as restored

#include <iostream>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>

#include "prefill_app.hpp"

using namespace ravenquill::prefill;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QStringList arguments = QApplication::arguments();
  Desktop desktop = Desktop::system();
  desktop.show_message = [](QWidget*, Desktop::Message, const QString& title, const QString& text) {
    std::cout << title.toStdString() << ": " << text.toStdString() << std::endl;
  };
  QMainWindow root;
  RavenquillPrefillApp app(&root, system_credential_store(), desktop);
  if (arguments.size() == 4 && arguments[1] == "save") {
    app.ent_acc_id->setText(arguments[2]);
    app.ent_prefill->setText(arguments[3]);
    app.save_credentials();
    return 0;
  }
  if (arguments.size() == 2 && arguments[1] == "load") {
    std::cout << "account_id=[" << app.ent_acc_id->text().toStdString() << "] prefill_key=["
              << app.ent_prefill->text().toStdString() << "]" << std::endl;
    return 0;
  }
  std::cerr << "usage: keyring_check save ACCOUNT_ID PREFILL_KEY | load\n";
  return 2;
}
