// The shared test main: the process's memory settings, as the application's main sets them,
// and an application object for the tests that touch Qt.
#include "history/ProcessMemory.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    tallio::configureProcessMemory();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
