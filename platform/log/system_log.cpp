#include "platform/log/system_log.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace platform::log {

void write(Level level, std::string_view category, std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("Brimvaler", LOG_PID, LOG_USER); });
    const std::string text = std::string(category) + ": " + std::string(message);
    ::syslog(level == Level::error ? LOG_ERR : LOG_NOTICE, "%s", text.c_str());
}

}  // namespace platform::log
