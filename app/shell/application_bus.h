#pragma once

// The application on the session bus: it owns the well-known name "com.quendalworks.brimvaler" (no
// queueing), so a second start finds the first and hands it its files; it exports Open(as) and
// Activate() on "/com/quendalworks/brimvaler", each also with the desktop's platform data (a{sv}:
// "activation-token", "desktop-startup-id") that lets the window come forward; and it hears the payload-free
// RequestPosted signal of the same interface from any sender. Without a session bus none of this happens and
// the application runs alone.

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <vector>

#include "app/shell/window_activation.h"

namespace brimvaler {

class ApplicationBus final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quendalworks.brimvaler")
public:
    static const QString serviceName;
    static const QString objectPath;
    static const QString interfaceName;

    struct Handlers {
        // Files opened from another start, absolute paths in their order.
        std::function<void(const std::vector<std::filesystem::path>& paths, const ActivationToken& token)>
            open;
        // Another start without files: show the application.
        std::function<void(const ActivationToken& token)> activate;
        // A request was left in the request folder.
        std::function<void()> requestPosted;
    };

    explicit ApplicationBus(QDBusConnection bus, QObject* parent = nullptr);
    ~ApplicationBus() override;

    enum class Claim {
        owned,        // this process is the application's one instance
        alreadyRuns,  // another process owns the name
        noBus,        // no session bus, or the name could not be asked for: run alone
    };
    // Exports the two methods and listens for RequestPosted, then asks for the name without
    // queueing, so a call to the name finds the methods in place. Unless the name is owned,
    // nothing stays exported.
    Claim start(Handlers handlers);

    // From a second start: hands the running instance the files, or asks it to show itself when
    // there are none. False when the call did not go through.
    static bool forward(const QDBusConnection& bus, const std::vector<std::filesystem::path>& paths,
                        const ActivationToken& token = {});

    // The platform data that carries a token, and back.
    static QVariantMap platformData(const ActivationToken& token);
    static ActivationToken tokenOf(const QVariantMap& platformData);

public slots:
    // Paths that are not absolute are dropped: they would be read against another process's
    // current folder.
    Q_SCRIPTABLE void Open(const QStringList& paths);
    Q_SCRIPTABLE void Open(const QStringList& paths, const QVariantMap& platformData);
    Q_SCRIPTABLE void Activate();
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);

private slots:
    void requestPosted();

private:
    void stopServing();

    QDBusConnection bus_;
    Handlers handlers_;
    bool owned_ = false;
    bool serving_ = false;
};

}  // namespace brimvaler
