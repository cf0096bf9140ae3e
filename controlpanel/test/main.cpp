// The control panel's tests run their dialogs on Qt's offscreen platform, one application for
// the whole program.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName("MVS5UI");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
