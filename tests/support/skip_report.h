#pragma once

namespace testing_support {

// GoogleTest marks every test of a suite whose SetUpTestSuite failed as skipped, and CTest's usual
// pattern would count such a test as skipped, not failed. This listener prints the line CTest's skip
// pattern looks for ("BRIMVALER_SKIPPED: Suite.Test: reason") only for a test that skipped while
// nothing in the program failed; a failed set-up leaves a failing exit status and no such line.
void installSkipReport();

}  // namespace testing_support
