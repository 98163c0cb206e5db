/*
 * Turns the framework's reports into two flags and one kept install step; each flag setter returns
 * before emitting when the value is unchanged, and installNow empties the step before handing it
 * on.
 */
#include "app/updates/update_delegate.h"

#include <utility>

namespace brimvaler {

UpdateDelegate::UpdateDelegate(QuitRequest quitRequest, QObject* parent)
    : QObject(parent), quitRequest_(std::move(quitRequest)) {}

void UpdateDelegate::setDownloading(bool downloading) {
    if (downloading == isDownloading_) return;
    isDownloading_ = downloading;
    emit isDownloadingChanged();
}

void UpdateDelegate::setReadyToInstall(bool ready) {
    if (ready == isReadyToInstall_) return;
    isReadyToInstall_ = ready;
    emit isReadyToInstallChanged();
}

void UpdateDelegate::downloadWillStart() {
    setDownloading(true);
    setReadyToInstall(false);
}

void UpdateDelegate::downloadDidFinish() {
    setDownloading(false);
}

bool UpdateDelegate::installOnQuitOffered(InstallStep immediateInstall) {
    // Downloading clears before ready is set, so an observer woken by the ready signal already
    // reads downloading as false.
    setDownloading(false);
    immediateInstall_ = std::move(immediateInstall);
    setReadyToInstall(true);
    return true;
}

void UpdateDelegate::downloadDidFail(const QString&) {
    setDownloading(false);
}

void UpdateDelegate::downloadWasCancelled() {
    setDownloading(false);
}

void UpdateDelegate::updateCycleDidFinish(const std::optional<QString>&) {
    setDownloading(false);
}

void UpdateDelegate::installNow() {
    // exchange leaves the member empty, so a second call finds no step and hands nothing on; the
    // ready flag clears either way, with or without a step.
    InstallStep step = std::exchange(immediateInstall_, nullptr);
    setReadyToInstall(false);
    if (step && quitRequest_) quitRequest_(std::move(step));
}

}  // namespace brimvaler
