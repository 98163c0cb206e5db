#pragma once

// One process-wide book of the disk space that running video jobs have claimed on each volume. A
// job starts only when the volume's free space covers its own need plus everything already claimed
// there; it waits while other jobs hold the space, and fails at once when even an idle volume could
// not hold it. The book counts only this process's work.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zorvane {

class VideoDiskSpace {
public:
    struct Snapshot {
        std::string volume;  // identifies the volume
        // None when the file system counts no blocks (ramfs): it sets no limit to check.
        std::optional<std::int64_t> available;
    };
    // May throw; called with the folder the job writes into.
    using Inspect = std::function<Snapshot(const std::filesystem::path& folder)>;

    explicit VideoDiskSpace(Inspect inspect);
    VideoDiskSpace(const VideoDiskSpace&) = delete;
    VideoDiskSpace& operator=(const VideoDiskSpace&) = delete;

    // The process-wide book, made on first use with volumeSnapshot.
    static std::shared_ptr<VideoDiskSpace> shared();
    static std::shared_ptr<VideoDiskSpace> makeShared();

    // The folder's volume (its file system's number) and the bytes it offers, if it counts them.
    // Throws when either cannot be read.
    static Snapshot volumeSnapshot(const std::filesystem::path& folder);

    // What a job needs for a source of sourceSize bytes that writes copies extra copies of it besides
    // its output: the size, a margin (64 MiB below 1.25 GiB, else 5 %) and the copies, saturating at
    // the largest 64-bit value.
    static std::int64_t requiredBytes(std::int64_t sourceSize, std::int64_t copies);

    // Runs operation while the space it needs is claimed on the volume of destination's folder, and
    // returns what it returns; on a volume that sets no limit it runs at once, claiming nothing.
    // Before the operation: CompressionError unreadable (source without a size), workspaceUnavailable
    // (the volume cannot be asked) or insufficientDiskSpace; the source's status error; Cancelled.
    // The claim is released however the operation ends.
    template <class F>
    std::invoke_result_t<F&> withReservation(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, std::int64_t copies,
                                             F&& operation) {
        const Reservation reservation = reserve(source, destination, copies);
        return operation();
    }

    // Lowers the volume's claim by bytes, dropping the entry at zero.
    void releaseReservation(const std::string& volume, std::int64_t bytes);

    // The claims held at this moment, by volume.
    std::map<std::string, std::int64_t> reservations() const;

private:
    class Reservation {
    public:
        Reservation(VideoDiskSpace& book, std::string volume, std::int64_t bytes)
            : book_(book), volume_(std::move(volume)), bytes_(bytes) {}
        ~Reservation() { book_.releaseReservation(volume_, bytes_); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

    private:
        VideoDiskSpace& book_;
        std::string volume_;
        std::int64_t bytes_;
    };

    Reservation reserve(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::int64_t copies);

    Inspect inspect_;
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> reservations_;
};

}  // namespace zorvane
