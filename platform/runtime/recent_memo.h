#pragma once

// A bounded map that threads share and that forgets its oldest entries first: for what a check of
// some bytes found, kept by the digest of those bytes, so that the same bytes are not checked again.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace platform {

template <typename Key, typename Value = std::monostate>
class RecentMemo {
public:
    explicit RecentMemo(std::size_t capacity) : capacity_(capacity) {}

    std::optional<Value> find(const Key& key) const {
        std::lock_guard lock(mutex_);
        const auto found = known_.find(key);
        if (found == known_.end()) return std::nullopt;
        return found->second;
    }

    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return known_.contains(key);
    }

    // A key already known keeps its value and its place.
    void insert(const Key& key, const Value& value = {}) {
        std::lock_guard lock(mutex_);
        if (!known_.emplace(key, value).second) return;
        order_.push_back(key);
        if (order_.size() > capacity_) {
            known_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<Key, Value> known_;
    std::deque<Key> order_;
};

}  // namespace platform
