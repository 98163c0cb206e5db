#pragma once

// The values a property list holds: dictionaries with text keys, arrays, strings (UTF-8), integers,
// reals, Booleans, dates and data.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/plist/plist_error.h"

namespace platform::plist {

class Value;

using Array = std::vector<Value>;
// Keyed by the UTF-8 bytes; a later duplicate key replaces an earlier one, as other readers do.
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;

// A moment as the format stores it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    double sinceReferenceDate = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

class Value {
public:
    using Storage = std::variant<bool, std::int64_t, double, Date, std::string, Data, Array, Dictionary>;

    Value() : storage_(false) {}
    Value(bool value) : storage_(value) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T value) : storage_(toInteger(value)) {}
    Value(double value) : storage_(value) {}
    Value(Date value) : storage_(value) {}
    Value(std::string value) : storage_(std::move(value)) {}
    Value(std::string_view value) : storage_(std::string(value)) {}
    Value(const char* value) : storage_(std::string(value)) {}
    Value(Data value) : storage_(std::move(value)) {}
    Value(Array value) : storage_(std::move(value)) {}
    Value(Dictionary value) : storage_(std::move(value)) {}
    // Out of line: g++ 12 warns falsely about uninitialised alternatives when it inlines these.
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    // The held value when it is a T, else null.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(storage_);
    }
    const Storage& storage() const { return storage_; }

    friend bool operator==(const Value&, const Value&) = default;

private:
    template <class T>
    static std::int64_t toInteger(T value) {
        if constexpr (std::unsigned_integral<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
                throw PlistError("integer " + std::to_string(value) + " does not fit in 64 signed bits");
        }
        return static_cast<std::int64_t>(value);
    }

    Storage storage_;
};

}  // namespace platform::plist
