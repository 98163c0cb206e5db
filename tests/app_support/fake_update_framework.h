#pragma once

// An update framework the test drives: it records what the program asked of it, and its can-check
// flag and automatic-download setting are plain values that signal their changes.

#include "app/updates/update_delegate.h"
#include "app/updates/update_framework.h"

namespace testing_support {

class FakeUpdateFramework final : public brimvaler::UpdateFramework {
public:
    void start(brimvaler::UpdateDelegate& delegate) override {
        ++starts;
        started = &delegate;
    }
    bool hasUpdateChannel() const override { return channel; }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyDownloadsUpdates() const override { return automatic; }
    void setAutomaticallyDownloadsUpdates(bool automatically) override {
        ++writes;
        if (automatically == automatic) return;
        automatic = automatically;
        emit automaticallyDownloadsUpdatesChanged();
    }

    void setCanCheck(bool can) {
        canCheck = can;
        emit canCheckForUpdatesChanged();
    }

    int starts = 0;
    int checks = 0;
    int writes = 0;
    bool channel = true;
    bool canCheck = false;
    bool automatic = false;
    brimvaler::UpdateDelegate* started = nullptr;
};

}  // namespace testing_support
