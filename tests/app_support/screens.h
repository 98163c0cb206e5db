#pragma once

#include <QString>

namespace testing_support {

// Where tests save screens for a person to look at: the build folder's screens/ (made on first use).
QString screensDirectory();

}  // namespace testing_support
