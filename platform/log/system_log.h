#pragma once

// Lines to the system log (syslog). A log has a subsystem, the ident its lines go under, and a
// category that begins each line. Messages name no user file: the system log is readable by more
// than the user.

#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

enum class Level { error, notice };

// The subsystem of a process that has no identifier of its own.
inline constexpr std::string_view productSubsystem = "Brimvaler";

class SystemLog {
public:
    SystemLog(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    // One line "category: message" at the level, under the subsystem. Never fails.
    void write(Level level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// A line of the product's own subsystem.
void write(Level level, std::string_view category, std::string_view message);

}  // namespace platform::log
