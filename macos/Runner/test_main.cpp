// Test entry: one QApplication for the whole program, headless.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Offscreen, with a screen larger than the main window.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", ZORVIK_TEST_PLATFORM);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
