// The main of the panel's widget tests: an offscreen application with the panel's fonts.
#include "panel/PanelStyle.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (!tallio::loadPanelFonts()) {
        std::fprintf(stderr, "the panel's fonts could not be loaded\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
