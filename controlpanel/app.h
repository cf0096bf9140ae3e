// CMVS5UIApp: the control panel program: the application, and its one dialog shown modally.
#pragma once

#include <QApplication>

class CMVS5UIApp {
 public:
  CMVS5UIApp(int& argc, char** argv);

  // Shows the dialog modally; the program ends when it closes. Returns the exit code.
  int InitInstance();

 private:
  QApplication app_;
};
