#pragma once

namespace testing_support {

// GoogleTest marks every test of a suite whose SetUpTestSuite failed as skipped, and CTest counts a
// test whose output shows "[  SKIPPED ]" as skipped whatever its exit status: a broken fixture would
// pass silently. Installed in a test program's main, this reports such a test as failed instead (the
// program already exits with failure), and closes a run where a test truly skipped, and nothing
// failed, with a line "BRIMVALER_SKIPPED: Suite.Test: reason" that scripts/test lists at the end.
void installSkipReport();

}  // namespace testing_support
