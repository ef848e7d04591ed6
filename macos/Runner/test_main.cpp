// Test entry: one QGuiApplication for the whole program, headless.
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Offscreen, with a screen larger than the main window.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", ZORVIK_TEST_PLATFORM);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
