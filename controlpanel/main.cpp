// MVS5UI: the server's control panel.
#include "app.h"

int main(int argc, char** argv) {
  CMVS5UIApp app(argc, argv);
  return app.InitInstance();
}
