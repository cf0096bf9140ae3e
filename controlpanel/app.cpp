/*
 * Runs the main dialog modally, passing it the program's own file path.
 */
#include "app.h"

#include "main_dialog.h"
#include "platform/module.h"

CMVS5UIApp::CMVS5UIApp(int& argc, char** argv) : app_(argc, argv) {}

int CMVS5UIApp::InitInstance() {
  CMVCPMainDlg dialog(QString::fromStdString(platform::ModuleFileName()));
  dialog.DoModal();
  return 0;
}
