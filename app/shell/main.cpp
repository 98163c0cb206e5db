/*
 * Hands the command line to `BrimvalerApp::main` and returns its exit code.
 */
#include "app/shell/brimvaler_app.h"

int main(int argc, char** argv) {
    return brimvaler::BrimvalerApp::main(argc, argv);
}
