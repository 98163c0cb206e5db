/*
 * Writes one syslog line per call under a single lock. The process-wide openlog ident is switched
 * only when a different subsystem writes.
 */
#include "platform/log/system_log.h"

#include <syslog.h>

#include <mutex>
#include <set>
#include <string>

namespace platform::log {
namespace {

std::mutex logLock;
// openlog keeps the ident's pointer, so every ident used stays alive for the process.
std::set<std::string>& idents() {
    static std::set<std::string> kept;
    return kept;
}
const std::string* openIdent = nullptr;

}  // namespace

void SystemLog::write(Level level, std::string_view message) const {
    const std::string text = category_ + ": " + std::string(message);
    std::lock_guard lock(logLock);
    // The set keeps one copy of each subsystem name, so its c_str() stays valid for openlog for as
    // long as the process runs.
    const std::string& ident = *idents().insert(subsystem_).first;
    // Compares addresses: the ident is reopened only after another subsystem has written.
    if (openIdent != &ident) {
        ::openlog(ident.c_str(), LOG_PID, LOG_USER);
        openIdent = &ident;
    }
    ::syslog(level == Level::error ? LOG_ERR : LOG_NOTICE, "%s", text.c_str());
}

void write(Level level, std::string_view category, std::string_view message) {
    SystemLog(std::string(productSubsystem), std::string(category)).write(level, message);
}

}  // namespace platform::log
