#pragma once

// The framework this program ships with: updates come from the package manager, so it never
// checks, downloads or runs anything. It only keeps the automatic-download setting, in the saved
// settings.

#include <memory>

#include "app/model/settings.h"
#include "app/updates/update_framework.h"

namespace brimvaler {

class NullUpdateFramework final : public UpdateFramework {
    Q_OBJECT
public:
    explicit NullUpdateFramework(std::shared_ptr<Settings> settings, QObject* parent = nullptr);

    void start(UpdateDelegate&) override {}
    bool hasUpdateChannel() const override { return false; }
    void checkForUpdates() override {}
    bool canCheckForUpdates() const override { return false; }
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool automatically) override;

private:
    std::shared_ptr<Settings> settings_;
};

}  // namespace brimvaler
