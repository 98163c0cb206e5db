#pragma once

// The structure and drawing checks of an SVG document and its cleaned copy.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zorvane {

class SVGInspector {
public:
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t { unreadable, changed };

        static Failure unreadable() { return Failure(Case::unreadable); }
        static Failure changed() { return Failure(Case::changed); }

        Case kind() const { return kind_; }
        const char* what() const noexcept override {
            return kind_ == Case::unreadable ? "unreadable" : "changed";
        }
        bool operator==(const Failure& other) const { return kind_ == other.kind_; }

    private:
        explicit Failure(Case kind) : kind_(kind) {}
        Case kind_;
    };

    // The structure log of an SVG document. Throws Failure unreadable when it does not parse or its
    // root element is not "svg".
    static std::vector<std::string> readStructure(std::span<const std::uint8_t> bytes);

    // Reads both files and compares their structure logs, then their drawings. Throws Failure
    // changed when they differ; read and parse errors pass through; Cancelled when stopped.
    static void compare(const std::filesystem::path& original, const std::filesystem::path& candidate);
};

}  // namespace zorvane
