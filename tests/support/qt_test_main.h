// Test entry points for tests that run under a Qt application: one with the
// posted messages delivered through the Qt loop, one for toolkit windows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>

#include <cstdlib>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/qt_message_bridge.h"

namespace test_support {

// Runs every test with posted messages and timers delivered by the Qt loop.
inline int run_tests_with_message_bridge(int argc, char** argv) {
  QApplication app(argc, argv);
  qt_message_bridge::attach();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  qt_message_bridge::detach();
  return rc;
}

// Runs every test under the toolkit, with skins read from the source tree
// (LUMO_SOURCE_DIR) when it is given.
inline int run_toolkit_tests(int argc, char** argv) {
  prepare_toolkit_application();
  QApplication app(argc, argv);
  if (const char* source = std::getenv("LUMO_SOURCE_DIR")) {
    CPaintManagerUI::SetResourcePath(QString::fromUtf8(source).toStdU16String());
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  CPaintManagerUI::Term();
  return rc;
}

}  // namespace test_support
