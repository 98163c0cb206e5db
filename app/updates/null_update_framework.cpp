/*
 * Passes the automatic-download flag through to the shared Settings, which hold it; every other
 * framework operation is a no-op or a false answer declared in the header.
 */
#include "app/updates/null_update_framework.h"

namespace brimvaler {

NullUpdateFramework::NullUpdateFramework(std::shared_ptr<Settings> settings, QObject* parent)
    : UpdateFramework(parent), settings_(std::move(settings)) {
    // Forwards the setting's change signal, so a change written straight to Settings also notifies
    // the framework's observers.
    connect(settings_.get(), &Settings::automaticallyDownloadUpdatesChanged, this,
            &UpdateFramework::automaticallyDownloadsUpdatesChanged);
}

bool NullUpdateFramework::automaticallyDownloadsUpdates() const {
    return settings_->automaticallyDownloadUpdates();
}

void NullUpdateFramework::setAutomaticallyDownloadsUpdates(bool automatically) {
    settings_->setAutomaticallyDownloadUpdates(automatically);
}

}  // namespace brimvaler
