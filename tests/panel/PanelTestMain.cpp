// The main of the panel's widget tests: the process's memory settings, as the application's
// main sets them, and an offscreen application with the panel's fonts.
#include "history/ProcessMemory.h"
#include "panel/PanelStyle.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    tallio::configureProcessMemory();
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (!tallio::loadPanelFonts()) {
        std::fprintf(stderr, "the panel's fonts could not be loaded\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
