/*
 * Keeps decoded pictures in a store bound to the current task. within makes a store only when none
 * is bound, so nested scopes and tasks started inside share the outer one. Outside any scope, find
 * returns nothing and keep does nothing. The store is a mutex-guarded vector ordered from least to
 * most recently used, with at most two entries.
 */
#include "platform/image/decoded_frame_reuse.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/task_context.h"

namespace platform::image {

namespace {

// An original and its candidate; a third file pushes out the one used least recently, so a store
// never holds more than two pictures.
constexpr std::size_t storeCapacity = 2;

class Store {
public:
    std::shared_ptr<const DecodedFrame> find(const DecodedFrameReuse::Key& key) {
        std::lock_guard lock(mutex_);
        const auto at = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& entry) { return entry.key == key; });
        if (at == entries_.end()) return nullptr;
        // Used last, pushed out last.
        std::rotate(at, at + 1, entries_.end());
        return entries_.back().frame;
    }

    void keep(const DecodedFrameReuse::Key& key, std::shared_ptr<const DecodedFrame> frame) {
        std::lock_guard lock(mutex_);
        // Keeping a key again replaces its entry instead of adding a second one, and a full store
        // then drops its front. Keeping a and b, finding a, then keeping c leaves a and c.
        std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
        if (entries_.size() == storeCapacity) entries_.erase(entries_.begin());
        entries_.push_back({key, std::move(frame)});
    }

private:
    struct Entry {
        DecodedFrameReuse::Key key;
        std::shared_ptr<const DecodedFrame> frame;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

const TaskLocal<std::shared_ptr<Store>>& currentStore() {
    static const TaskLocal<std::shared_ptr<Store>> local{nullptr};
    return local;
}

}  // namespace

void DecodedFrameReuse::within(const std::function<void()>& body) {
    if (currentStore().get()) {
        body();
        return;
    }
    currentStore().withValue(std::make_shared<Store>(), body);
}

bool DecodedFrameReuse::active() {
    return currentStore().get() != nullptr;
}

std::shared_ptr<const DecodedFrame> DecodedFrameReuse::find(const Key& key) {
    const auto store = currentStore().get();
    return store ? store->find(key) : nullptr;
}

void DecodedFrameReuse::keep(const Key& key, std::shared_ptr<const DecodedFrame> frame) {
    if (const auto store = currentStore().get()) store->keep(key, std::move(frame));
}

}  // namespace platform::image
