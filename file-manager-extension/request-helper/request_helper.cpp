/*
 * Turns the file manager's command line into a compress or export request, writes it into the
 * request folder and brings the application to it over the session bus. run parses the arguments,
 * finds the folder and hands on to send, which writes the file and calls reachApplication. When
 * the name has an owner, that owner is sent Activate and then the RequestPosted signal; otherwise
 * the program is started detached and, if the name appears within the launch wait, hears only the
 * signal. A missing folder, a failed write or a failed start all go through fail, which removes
 * any written file, shows the alert and returns the failed exit code.
 */
#include "file-manager-extension/request-helper/request_helper.h"

#include <unistd.h>

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include <cstdio>

#include "app/model/application_id.h"

namespace brimvaler {

namespace {

// The bus name and the interface name are the same application id.
const QString serviceName = QString::fromLatin1(applicationId);
const QString objectPath = QString::fromLatin1(applicationObjectPath);
const QString interfaceName = QString::fromLatin1(applicationId);

}  // namespace

RequestHelper::Alert RequestHelper::couldNotOpenAlert() {
    return {QApplication::translate("RequestHelper", "Couldn’t open Brimvaler"),
            QApplication::translate("RequestHelper", "Open Brimvaler, then try again from the file manager."),
            QApplication::translate("RequestHelper", "OK")};
}

// The box uses the title both as its window title and as its main text; main makes a QApplication
// only when a display variable is set.
void RequestHelper::presentAlert(const Alert& alert) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMessageBox box(QMessageBox::Warning, alert.title, alert.title);
        box.setInformativeText(alert.message);
        box.addButton(alert.button, QMessageBox::AcceptRole);
        box.exec();
        return;
    }
    std::fprintf(stderr, "%s\n%s\n", qPrintable(alert.title), qPrintable(alert.message));
}

RequestHelper::RequestHelper(QDBusConnection bus, Launch launch, AlertPresenter alert)
    : bus_(std::move(bus)), launch_(std::move(launch)), alert_(std::move(alert)) {}

// Example: {"export", "exportM4A", "--", "/a.flac"} finds the format, sets next to 2, sees "--" at
// index 2 and takes the paths from index 3. {"compress", "--"} fails the size check, since "--"
// must be followed by at least one path. An unknown key, any relative path or any other first word
// gives no request.
std::optional<FinderRequests::Request> RequestHelper::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    std::size_t next = 1;
    std::optional<zorvane::ExportFormat> format;
    if (arguments[0] == "export") {
        if (arguments.size() < 2) return std::nullopt;
        for (const auto& key : FinderRequests::exportKeys()) {
            if (arguments[1] == key.key) format = key.format;
        }
        if (!format) return std::nullopt;
        next = 2;
    } else if (arguments[0] != "compress") {
        return std::nullopt;
    }
    if (arguments.size() <= next + 1 || arguments[next] != "--") return std::nullopt;
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = next + 1; i < arguments.size(); ++i) {
        if (!arguments[i].starts_with('/')) return std::nullopt;
        paths.emplace_back(arguments[i]);
    }
    return format ? FinderRequests::Request::exportFiles(*format, std::move(paths))
                  : FinderRequests::Request::compress(std::move(paths));
}

int RequestHelper::run(const std::vector<std::string>& arguments) {
    const auto request = parse(arguments);
    if (!request) return badArguments;
    const auto folder = FinderRequests::folder();
    if (!folder) return fail(nullptr);
    return send(*request, *folder);
}

int RequestHelper::send(const FinderRequests::Request& request, const std::filesystem::path& folder) {
    const auto written = FinderRequests::writeRequest(request, folder);
    if (!written) return fail(nullptr);
    return reachApplication(*written);
}

int RequestHelper::reachApplication(const std::filesystem::path& written) {
    const bool hasBus = bus_.isConnected() && bus_.interface();
    if (hasBus && nameOwned()) {
        post(true);
        return sent;
    }
    QProcess application;
    application.setProgram(QString::fromStdString(launch_.application.string()));
    application.setStandardInputFile(QProcess::nullDevice());
    // A failed start removes the request just written, so no request is left waiting in the
    // folder.
    if (!application.startDetached()) return fail(&written);
    // Without a bus the application drains the folder once it has launched.
    if (hasBus && waitForName()) post(false);
    return sent;
}

bool RequestHelper::nameOwned() const {
    const auto reply = bus_.interface()->isServiceRegistered(serviceName);
    return reply.isValid() && reply.value();
}

bool RequestHelper::waitForName() {
    QDBusServiceWatcher watcher(serviceName, bus_, QDBusServiceWatcher::WatchForRegistration);
    // The loop ends with 1 when the name registers and with 0 when the wait runs out. After a
    // timeout, a final look still counts a name that came just before the timer fired.
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, [&loop] { loop.exit(1); });
    QTimer::singleShot(launch_.nameWait, &loop, [&loop] { loop.exit(0); });
    // The name may have come between the first look and the watcher's start.
    if (nameOwned()) return true;
    return loop.exec() == 1 || nameOwned();
}

void RequestHelper::post(bool activate) {
    if (activate) {
        QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName,
                                                           QStringLiteral("Activate"));
        // The call goes only to an owner that is already running; the bus is not asked to start
        // one for it.
        call.setAutoStartService(false);
        bus_.send(call);
    }
    bus_.send(QDBusMessage::createSignal(objectPath, interfaceName, QStringLiteral("RequestPosted")));
    // A round trip to the bus returns only after what was sent before it has gone out.
    nameOwned();
}

int RequestHelper::fail(const std::filesystem::path* written) {
    if (written) ::unlink(written->c_str());
    alert_(couldNotOpenAlert());
    return failed;
}

}  // namespace brimvaler
