#include "engine/video-containers/webm_work.h"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>

#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace zorvane {

platform::SerialQueue& webMWorkQueue() {
    static platform::SerialQueue queue("com.brimvaler.webm");
    return queue;
}

platform::SerialQueue& webMInspectionQueue() {
    static platform::SerialQueue queue("com.brimvaler.webm.inspection");
    return queue;
}

VideoInputSnapshot::VideoInputSnapshot(const std::filesystem::path& input)
    : directory_(std::make_unique<ScratchDirectory>(input, ScratchDirectory::Use::compression)),
      url_(directory_->url() / "input.bin") {
    // The folder's destructor removes a partial copy if anything below throws.
    const auto copy = platform::fs::copyToNewFile(input, url_);
    size_ = static_cast<std::size_t>(platform::fs::statDescriptor(copy.get()).size);
    if (size_ == 0) return;
    // Mapped only because the copy is our own file in a private folder: nobody else can shrink it.
    mapping_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, copy.get(), 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::system_error(errno, std::generic_category(), url_.string());
    }
}

VideoInputSnapshot::~VideoInputSnapshot() {
    // The mapping goes before the folder that holds the copy.
    if (mapping_) ::munmap(mapping_, size_);
    directory_.reset();
}

}  // namespace zorvane
