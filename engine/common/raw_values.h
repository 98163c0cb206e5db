#pragma once

// Enumerations whose stored form is a word: one table per type maps each case to its raw value.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace zorvane {

template <class E, std::size_t N>
using RawValueTable = std::array<std::pair<E, std::string_view>, N>;

template <class E, std::size_t N>
constexpr std::string_view rawValueOf(const RawValueTable<E, N>& table, E value) {
    for (const auto& [e, raw] : table) {
        if (e == value) return raw;
    }
    return {};
}

// Exact, case-sensitive match.
template <class E, std::size_t N>
constexpr std::optional<E> caseForRawValue(const RawValueTable<E, N>& table, std::string_view raw) {
    for (const auto& [e, word] : table) {
        if (word == raw) return e;
    }
    return std::nullopt;
}

}  // namespace zorvane
