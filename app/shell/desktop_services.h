#pragma once

// What the application asks of the desktop around it.

#include <QDBusConnection>

#include <filesystem>
#include <functional>
#include <vector>

namespace brimvaler {

// Selects the files in the file manager, through its FileManager1 service on the session bus, or
// else opens the first file's folder. Reports nothing.
void revealFilesInFinder(const std::vector<std::filesystem::path>& urls);

// The same on the given bus, with the given fallback.
void revealFiles(const std::vector<std::filesystem::path>& urls, const QDBusConnection& bus,
                 std::function<void(const std::filesystem::path& folder)> openFolder);

// A local path as a file URI, every byte outside the unreserved set percent-encoded.
QString fileUri(const std::filesystem::path& path);

}  // namespace brimvaler
