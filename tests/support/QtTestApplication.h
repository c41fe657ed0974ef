// One Qt application for a whole test run, made before the first test and destroyed after the
// last one, before the process's own static objects go (Qt's teardown needs them). Qt's
// offscreen platform unless the run names another (a real X server, say).
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace tal::testing {

class TQtTestApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        FApplication = std::make_unique<QApplication>(FArgc, FArgv);
    }
    void TearDown() override { FApplication.reset(); }

private:
    int FArgc = 1;
    char FName[9] = "qt_tests";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<QApplication> FApplication;
};

} // namespace tal::testing
