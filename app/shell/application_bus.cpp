/*
 * Claims the application's name on a D-Bus session bus and exports this object's scriptable slots
 * at a fixed path, so that a later start can reach the first one. start() registers the object and
 * subscribes to the RequestPosted signal first, then asks for the name without queuing or
 * replacement. If the name is not granted, both steps are undone, and the result tells an already
 * running instance apart from a missing bus. forward() is the caller's side: an Open call with
 * paths or an Activate call without them, each carrying a platform-data map that tokenOf filters
 * on arrival.
 */
#include "app/shell/application_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include "app/model/application_id.h"

namespace brimvaler {

const QString ApplicationBus::serviceName = QString::fromLatin1(applicationId);
const QString ApplicationBus::objectPath = QString::fromLatin1(applicationObjectPath);
const QString ApplicationBus::interfaceName = QString::fromLatin1(applicationId);

ApplicationBus::ApplicationBus(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

ApplicationBus::~ApplicationBus() {
    stopServing();
    // The name is released only when this instance was granted it, so a failed claim never removes
    // another process's ownership.
    if (owned_ && bus_.isConnected()) bus_.interface()->unregisterService(serviceName);
}

ApplicationBus::Claim ApplicationBus::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    if (!bus_.isConnected() || !bus_.interface()) return Claim::noBus;
    serving_ = bus_.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    // From any sender: the signal carries nothing, and all it can do is make us look at a folder
    // only the user can write to.
    bus_.connect(QString(), objectPath, interfaceName, QStringLiteral("RequestPosted"), this,
                 SLOT(requestPosted()));
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        owned_ = true;
        return Claim::owned;
    }
    stopServing();
    // A valid reply other than ServiceRegistered means another process holds the name. An invalid
    // reply is treated as having no bus.
    return reply.isValid() ? Claim::alreadyRuns : Claim::noBus;
}

void ApplicationBus::stopServing() {
    bus_.disconnect(QString(), objectPath, interfaceName, QStringLiteral("RequestPosted"), this,
                    SLOT(requestPosted()));
    if (serving_) bus_.unregisterObject(objectPath);
    serving_ = false;
}

bool ApplicationBus::forward(const QDBusConnection& bus, const std::vector<std::filesystem::path>& paths,
                             const ActivationToken& token) {
    // An empty list sends Activate; otherwise the paths go out as Open with a string list. The
    // platform map is appended last in both cases, matching the two-argument slots. The call
    // blocks until a reply arrives, and only a method-return reply counts as success; an error
    // reply or an absent service gives false.
    QDBusMessage call;
    if (paths.empty()) {
        call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName,
                                              QStringLiteral("Activate"));
    } else {
        QStringList list;
        for (const auto& path : paths) list << QString::fromStdString(path.string());
        call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("Open"));
        call << list;
    }
    call << platformData(token);
    const QDBusMessage reply = bus.call(call);
    return reply.type() == QDBusMessage::ReplyMessage;
}

QVariantMap ApplicationBus::platformData(const ActivationToken& token) {
    QVariantMap data;
    if (!token.activationToken.isEmpty())
        data.insert(QStringLiteral("activation-token"), token.activationToken);
    if (!token.startupId.isEmpty()) data.insert(QStringLiteral("desktop-startup-id"), token.startupId);
    return data;
}

ActivationToken ApplicationBus::tokenOf(const QVariantMap& platformData) {
    // A token is an opaque word the desktop made; anything else is dropped.
    const auto word = [&platformData](const QString& key) {
        // A value is dropped to an empty string if it is not a string, is longer than 512
        // characters, or holds any character at or below space or at or above DEL. For example,
        // "abc def" is dropped because of its space.
        const QVariant value = platformData.value(key);
        if (value.typeId() != QMetaType::QString) return QString();
        const QString text = value.toString();
        if (text.size() > 512) return QString();
        for (const QChar c : text) {
            if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return QString();
        }
        return text;
    };
    return {word(QStringLiteral("activation-token")), word(QStringLiteral("desktop-startup-id"))};
}

void ApplicationBus::Open(const QStringList& paths) {
    // Callers that send no platform data get an empty map, so the token passed to the handler is
    // empty.
    Open(paths, {});
}

void ApplicationBus::Open(const QStringList& paths, const QVariantMap& platformData) {
    std::vector<std::filesystem::path> absolute;
    // Only paths starting with '/' pass. The handler is still called when none remain, so an Open
    // with only relative paths reaches it with an empty list.
    for (const QString& path : paths) {
        if (path.startsWith(QLatin1Char('/'))) absolute.emplace_back(path.toStdString());
    }
    if (handlers_.open) handlers_.open(absolute, tokenOf(platformData));
}

void ApplicationBus::Activate() {
    Activate({});
}

void ApplicationBus::Activate(const QVariantMap& platformData) {
    if (handlers_.activate) handlers_.activate(tokenOf(platformData));
}

void ApplicationBus::requestPosted() {
    if (handlers_.requestPosted) handlers_.requestPosted();
}

}  // namespace brimvaler
