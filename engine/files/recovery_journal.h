#pragma once

// A small per-user journal of the work that can leave something behind in a user's folders when
// the process is killed: scratch folders, and commits between the original's move to the Trash and
// the new file's placing (a revert is such a commit too, with the roles swapped). Each record is written and
// flushed to stable storage before the step it guards, and removed when that work ends either way. A later
// process replays what a dead one left: its scratch folders go, an original still in the Trash returns to its
// place when that place is empty, and an info file that names nothing goes. Nothing else is touched.
//
// Each process keeps its records in a folder of its own, locked (flock) for as long as it lives, so
// a replay tells the records of a live process apart by the lock, never by a process id.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/trash.h"

namespace zorvane {

class RecoveryJournal {
public:
    // The points at which records are made, for tests that kill a process there.
    enum class Step {
        scratchFolderRecorded,  // before the scratch folder is made
        commitRecorded,         // before the original goes to the Trash
        infoFileRecorded,       // before the Trash's info file is reserved
        infoFileReserved,       // before the original is renamed into the Trash
        movedToTrash,           // the original is in the Trash, its location not yet recorded
        trashLocationRecorded,  // before the new file is placed
        originalRestored,       // a revert put its original back; its record is not yet removed
    };

    struct Options {
        // Where the journal lives; empty: defaultDirectory().
        std::filesystem::path directory;
        // Called on the working thread at each step (a test kills the process there); none in
        // production.
        std::function<void(Step)> atStep;
    };

    // $XDG_STATE_HOME/brimvaler when XDG_STATE_HOME is absolute, else ~/.local/state/brimvaler.
    static std::filesystem::path defaultDirectory();

    // Starts this process's journal: makes the folders (0700) and takes the lock that marks it live
    // until the process ends. Once per process; later calls do nothing. When the folders cannot be
    // made, nothing is recorded and the work goes on as before.
    static void open(const Options& options = {});

    // Puts right what the processes whose journals are no longer locked left behind, and removes
    // their journals. Never throws.
    static void replay(const std::filesystem::path& directory = defaultDirectory());

    // One record; removed with the object. Empty (recording nothing) while no journal is open, or
    // once a write to it failed.
    class Record {
    public:
        Record() = default;
        Record(Record&& other) noexcept;
        Record& operator=(Record&& other) noexcept;
        ~Record();
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

        // Appends the values and flushes them to stable storage before returning.
        void add(std::initializer_list<std::pair<std::string_view, std::string_view>> values);

    private:
        friend class RecoveryJournal;
        Record(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
        void close() noexcept;

        std::filesystem::path path_;
        int fd_ = -1;
    };

    // Records a scratch folder about to be made.
    static Record recordScratchFolder(const std::filesystem::path& folder);

    // The record of one commit, from before the original leaves until the commit ends. While it
    // lives, the Trash move of target on this thread records its info file and its location.
    class Commit {
    public:
        Commit(const std::filesystem::path& target, const std::string& originalIdentity);
        ~Commit();
        Commit(const Commit&) = delete;
        Commit& operator=(const Commit&) = delete;

        // Where the original went, as the disposer reports it.
        void recordTrashLocation(const std::filesystem::path& trashed);
        // The commit puts another item back at restored (a revert): once restored holds the item
        // of that identity, the commit is finished and a replay undoes nothing.
        void recordRestoring(const std::filesystem::path& restored, const std::string& identity);
        // The restoring move is done.
        void restored();
        // What the Trash move of target on this thread put in the Trash, read through the trash
        // folder's descriptor right after the rename; none when no such move was seen.
        const std::optional<platform::fs::FileStatus>& movedStatus() const { return movedStatus_; }

    private:
        friend class RecoveryJournal;
        class Observer;
        std::filesystem::path target_;
        Record record_;
        std::filesystem::path trashed_;
        std::optional<platform::fs::FileStatus> movedStatus_;
        std::unique_ptr<Observer> observer_;
        Commit* previous_;
    };

    // The observer for a Trash move of item: the current commit's on this thread when item is its
    // target, else none.
    static platform::fs::TrashMoveObserver* trashObserverFor(const std::filesystem::path& item);

private:
    // Makes the folders and takes the lock; called by open under the journal's mutex.
    static void start(const Options& options);
    // A new, empty record of the kind in this process's journal; empty while none is open.
    static Record makeRecord(std::string_view kind);
};

// Opens this process's journal and replays what earlier processes left, once per process. The
// service's factory calls it before its first batch.
void recoverInterruptedWork();

}  // namespace zorvane
