#pragma once

#include "app/views/file_manager_integration.h"

namespace testing_support {

// The file manager's extension as the window sees it, without a file manager: the tests set whether
// it is on and count how often the window asked and opened its settings.
class FakeFileManagerIntegration final : public brimvaler::FileManagerIntegration {
public:
    FakeFileManagerIntegration() : FileManagerIntegration("/nowhere") {}
    bool isEnabled() const override {
        ++reads;
        return enabled;
    }
    void openSettings(QWindow* over) override {
        ++settingsOpened;
        openedOver = over;
    }

    bool enabled = false;
    mutable int reads = 0;
    int settingsOpened = 0;
    QWindow* openedOver = nullptr;
};

}  // namespace testing_support
