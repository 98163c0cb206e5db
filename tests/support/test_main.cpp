// The main of every test program that needs no Qt.

#include <gtest/gtest.h>

#include "tests/support/mount_namespace.h"
#include "tests/support/skip_report.h"

int main(int argc, char** argv) {
    testing_support::enterPrivateMountNamespace();
    testing::InitGoogleTest(&argc, argv);
    testing_support::installSkipReport();
    return RUN_ALL_TESTS();
}
