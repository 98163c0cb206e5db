#pragma once

// Receives the update framework's reports and turns them into two observable flags (an update
// downloads; a downloaded update waits to be installed) and the step that installs the waiting
// update at once. Used on the GUI thread. Assigning a flag the value it has notifies nobody.
//
// Installing relaunches the program, so the step never runs from here: installNow hands it to the
// quit request, whose quit path asks about running work first and runs the step once the quit goes
// ahead.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace brimvaler {

class UpdateDelegate : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(bool isReadyToInstall READ isReadyToInstall NOTIFY isReadyToInstallChanged)
public:
    // Installs the downloaded update and relaunches the program.
    using InstallStep = std::function<void()>;
    // Quits the program the way a user's quit does, then runs the step.
    using QuitRequest = std::function<void(InstallStep installStep)>;

    // Without a quit request a step that installNow takes is dropped unrun.
    explicit UpdateDelegate(QuitRequest quitRequest = {}, QObject* parent = nullptr);

    void setQuitRequest(QuitRequest quitRequest) { quitRequest_ = std::move(quitRequest); }

    bool isDownloading() const { return isDownloading_; }
    bool isReadyToInstall() const { return isReadyToInstall_; }
    bool hasInstallStep() const { return static_cast<bool>(immediateInstall_); }

    // The framework's reports.
    // The system-profile keys that may be sent with update checks: none.
    std::vector<QString> systemProfileKeys() const { return {}; }
    // Does not drop a kept step: a failed newer download leaves the older update installable.
    void downloadWillStart();
    void downloadDidFinish();
    // Keeps the step, replacing one kept before; answers that the program offers the install itself.
    bool installOnQuitOffered(InstallStep immediateInstall);
    void downloadDidFail(const QString& error);
    void downloadWasCancelled();
    void updateCycleDidFinish(const std::optional<QString>& error);

    // Takes the kept step, clears the ready flag and, when there was a step, hands it to the quit
    // request.
    Q_INVOKABLE void installNow();

signals:
    void isDownloadingChanged();
    void isReadyToInstallChanged();

private:
    void setDownloading(bool downloading);
    void setReadyToInstall(bool ready);

    QuitRequest quitRequest_;
    bool isDownloading_ = false;
    bool isReadyToInstall_ = false;
    InstallStep immediateInstall_;
};

}  // namespace brimvaler
