#include "engine/files/recovery_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"
#include "engine/files/trash_disposer.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"
#include "platform/log/system_log.h"

namespace zorvane {
namespace {

namespace stdfs = std::filesystem;
using platform::fs::UniqueFd;
using Step = RecoveryJournal::Step;

constexpr std::string_view kLockName = "lock";
constexpr std::string_view kScratchKind = ".scratch";
constexpr std::string_view kCommitKind = ".commit";
// Records hold a few paths; anything longer is no record of ours.
constexpr std::size_t kMaximumRecordBytes = 1 << 16;

struct State {
    std::mutex mutex;
    bool opened = false;
    std::atomic<bool> active{false};
    stdfs::path folder;  // this process's
    std::function<void(Step)> atStep;
    std::uint64_t records = 0;
};

State& state() {
    static State instance;
    return instance;
}

thread_local RecoveryJournal::Commit* currentCommit = nullptr;

void reach(Step step) {
    auto& s = state();
    if (s.active.load(std::memory_order_acquire) && s.atStep) s.atStep(step);
}

// Values are written as one token per line: bytes outside printable ASCII, and "%", as %XX.
std::string encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : value) {
        if (c > 0x20 && c < 0x7F && c != '%') {
            text.push_back(static_cast<char>(c));
        } else {
            text += {'%', kHex[c >> 4], kHex[c & 0x0F]};
        }
    }
    return text;
}

std::optional<std::string> decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            value.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = digit(text[i + 1]);
        const int low = digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        value.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return value;
}

// Records outlive the process and its working folder.
stdfs::path absolutePath(const stdfs::path& path) {
    std::error_code ec;
    auto absolute = stdfs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal();
}

bool syncFolder(const stdfs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// A folder of ours that nobody else can enter, made 0700 with the folders above it when missing.
bool makePrivateFolder(const stdfs::path& folder) {
    std::vector<stdfs::path> missing;
    for (auto p = folder; !p.empty() && !platform::fs::tryStatNoFollow(p); p = p.parent_path()) {
        missing.push_back(p);
        if (!p.has_relative_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    const auto status = platform::fs::statDescriptor(fd.get());
    if (status.owner != ::geteuid()) return false;
    return (status.permissions & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

stdfs::path homeFolder() {
    if (const char* home = ::getenv("HOME"); home && *home) return home;
    if (auto* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

// ---- Replay

using Fields = std::map<std::string, std::string>;

// The complete lines of a record; a line cut short by the kill is left out.
std::optional<Fields> readRecord(int folderFd, const std::string& name) {
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    const auto status = platform::fs::statDescriptor(fd.get());
    if (!status.isRegular() || status.size < 0 ||
        static_cast<std::size_t>(status.size) > kMaximumRecordBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.size), '\0');
    text.resize(platform::fs::readUpTo(fd.get(), reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    Fields fields;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(text.data() + start, end - start);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (auto value = decode(line.substr(space + 1))) fields[std::string(line.substr(0, space))] = *value;
    }
    return fields;
}

std::string fieldOf(const Fields& fields, const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

bool somethingAt(const stdfs::path& path) {
    int error = 0;
    return platform::fs::tryStatNoFollow(path, &error) || error != ENOENT;
}

// Whether the info file holds what the record says this process was writing into it (or the
// beginning of it, when the kill came while it was being written): only then is it this process's.
bool infoFileIsOurs(const stdfs::path& infoFile, const std::string& content) {
    try {
        const auto bytes = platform::fs::readPrefix(infoFile, content.size() + 1);
        return bytes.size() <= content.size() && std::equal(bytes.begin(), bytes.end(), content.begin());
    } catch (const std::exception&) {
        return false;
    }
}

// Whether the folder that holds path can be reached now; one on a volume that is not mounted (or
// not answering) cannot, and what a record says of it waits for a later replay.
bool reachable(const stdfs::path& path) {
    if (path.empty()) return true;
    struct stat status {};
    return ::stat(path.parent_path().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether the record is done with: false while a place it names cannot be reached.
bool replayCommit(const Fields& fields) {
    const stdfs::path target = fieldOf(fields, "target");
    const std::string identity = fieldOf(fields, "identity");
    const stdfs::path infoFile = fieldOf(fields, "info");
    if (target.empty() || identity.empty()) return true;
    // A revert that got its original back is done, whatever it left in the Trash.
    const stdfs::path restored = fieldOf(fields, "restored");
    if (!restored.empty() && fileIdentityAt(restored) == fieldOf(fields, "restoredIdentity")) return true;
    stdfs::path trashed = fieldOf(fields, "trashed");
    if (trashed.empty() && !infoFile.empty()) trashed = platform::fs::trashedItemOfInfoFile(infoFile);
    if (!reachable(target) || !reachable(trashed) || !reachable(infoFile)) return false;

    if (!trashed.empty() && fileIdentityAt(trashed) == identity) {
        // A path that holds anything now keeps it; the original stays in the Trash.
        if (somethingAt(target)) return true;
        try {
            takeOutOfTrash(trashed, target);
            platform::log::write(platform::log::Level::notice, "recovery",
                                 "An original that an interrupted replacement had moved to the Trash "
                                 "was put back in its place");
        } catch (const std::exception&) {
        }
        return true;
    }
    if (infoFile.empty() || !somethingAt(infoFile)) return true;
    const auto described = platform::fs::trashedItemOfInfoFile(infoFile);
    if (described.empty() || somethingAt(described)) return true;
    if (infoFileIsOurs(infoFile, fieldOf(fields, "content"))) ::unlink(infoFile.c_str());
    return true;
}

// Whether the record is done with: false while its folder's place cannot be reached.
bool replayScratchFolder(const Fields& fields) {
    const stdfs::path folder = fieldOf(fields, "folder");
    if (!folder.is_absolute()) return true;
    if (!reachable(folder)) return false;
    // A folder still locked by someone stays, and so does its record.
    return ScratchDirectory::sweepIfAbandoned(folder, true);
}

// A record whose place stays out of reach this long (seconds) is given up.
constexpr double kUnreachableRecordAge = 30.0 * 24 * 3600;

bool expired(const platform::fs::FileStatus& record) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return platform::fs::secondsBetween(now, record.modified) > kUnreachableRecordAge;
}

std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Replays the journal of one process when its lock is free (the process is gone) and removes it.
void replayProcessFolder(int journalFd, const stdfs::path& folder) {
    const std::string name = folder.filename().string();
    UniqueFd folderFd(::openat(journalFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) return;
    UniqueFd lock(::openat(folderFd.get(), kLockName.data(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // Without a lock file the folder may be one that a live process is still setting up.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Another replay may have finished with this folder between the open and the lock.
    auto locked = platform::fs::statDescriptor(lock.get());
    auto current = platform::fs::tryStatAt(folderFd.get(), kLockName.data());
    if (!current || current->inode != locked.inode) return;

    const auto names = namesIn(folder);
    bool kept = false;
    for (std::string_view kind : {kCommitKind, kScratchKind}) {
        for (const auto& record : names) {
            if (!record.ends_with(kind)) continue;
            bool done = true;
            if (auto fields = readRecord(folderFd.get(), record)) {
                done = kind == kCommitKind ? replayCommit(*fields) : replayScratchFolder(*fields);
            }
            // Kept for a later replay (a volume not mounted now), until it is too old to matter.
            if (!done) {
                auto status = platform::fs::tryStatAt(folderFd.get(), record.c_str());
                if (status && !expired(*status)) {
                    kept = true;
                    continue;
                }
            }
            ::unlinkat(folderFd.get(), record.c_str(), 0);
        }
    }
    // The folder and its lock stay with what is kept: the next replay takes them up again.
    if (kept) return;
    ::unlinkat(folderFd.get(), kLockName.data(), 0);
    ::unlinkat(journalFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// ---- Records

RecoveryJournal::Record::Record(Record&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

RecoveryJournal::Record& RecoveryJournal::Record::operator=(Record&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RecoveryJournal::Record::~Record() {
    close();
}

void RecoveryJournal::Record::close() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

void RecoveryJournal::Record::add(
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    if (fd_ < 0) return;
    std::string lines;
    for (auto [key, value] : values) lines += std::string(key) + " " + encode(value) + "\n";
    bool written = true;
    try {
        const auto end = platform::fs::statDescriptor(fd_).size;
        platform::fs::writeAllAt(fd_, reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size(),
                                 static_cast<std::uint64_t>(end));
        written = ::fdatasync(fd_) == 0;
    } catch (const std::exception&) {
        written = false;
    }
    // A record that cannot be kept up to date would mislead a replay: drop it.
    if (!written) close();
}

RecoveryJournal::Record RecoveryJournal::makeRecord(std::string_view kind) {
    RecoveryJournal::Record record;
    auto& s = state();
    if (!s.active.load(std::memory_order_acquire)) return record;
    stdfs::path path;
    {
        std::lock_guard lock(s.mutex);
        path = s.folder / (std::to_string(++s.records) + std::string(kind));
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return record;
    if (!syncFolder(path.parent_path())) {
        ::unlink(path.c_str());
        return record;
    }
    return Record(std::move(path), fd.release());
}

// ---- The journal

stdfs::path RecoveryJournal::defaultDirectory() {
    if (const char* state = ::getenv("XDG_STATE_HOME"); state && *state == '/') {
        return stdfs::path(state) / "brimvaler";
    }
    return homeFolder() / ".local/state/brimvaler";
}

void RecoveryJournal::open(const Options& options) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.opened) return;
    s.opened = true;
    try {
        start(options);
    } catch (const std::exception&) {
        // No journal: the work goes on as it would without one.
    }
}

void RecoveryJournal::start(const Options& options) {
    auto& s = state();
    const auto directory = options.directory.empty() ? defaultDirectory() : options.directory;
    const auto journal = directory / "journal";
    // Without a home there is no place of the user's for it: no journal.
    if (!directory.is_absolute() || !makePrivateFolder(directory) || !makePrivateFolder(journal)) return;

    // Set up under a hidden name and renamed when locked, so a replay never meets a folder of a
    // live process without its lock.
    std::string pending = (journal / ".pending-XXXXXX").string();
    if (!::mkdtemp(pending.data())) return;
    const stdfs::path pendingFolder = pending;
    UniqueFd lockFd(::open((pendingFolder / kLockName).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const auto folder = journal / ("process-" + pendingFolder.filename().string().substr(9));
    if (!lockFd || ::flock(lockFd.get(), LOCK_EX) != 0 ||
        ::renameat2(AT_FDCWD, pendingFolder.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0 ||
        !syncFolder(journal)) {
        platform::fs::removeTree(pendingFolder);
        return;
    }
    // Held until the process ends: the mark that this journal is live.
    static_cast<void>(lockFd.release());
    s.folder = folder;
    s.atStep = options.atStep;
    s.active.store(true, std::memory_order_release);
}

void RecoveryJournal::replay(const stdfs::path& directory) {
    try {
        const auto journal = directory / "journal";
        UniqueFd journalFd(::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!journalFd) return;
        for (const auto& name : namesIn(journal)) {
            try {
                replayProcessFolder(journalFd.get(), journal / name);
            } catch (const std::exception&) {
                // What cannot be read now stays for a later replay.
            }
        }
    } catch (const std::exception&) {
    }
}

RecoveryJournal::Record RecoveryJournal::recordScratchFolder(const stdfs::path& folder) {
    auto record = makeRecord(kScratchKind);
    record.add({{"folder", absolutePath(folder).string()}});
    reach(Step::scratchFolderRecorded);
    return record;
}

// ---- Commits

class RecoveryJournal::Commit::Observer final : public platform::fs::TrashMoveObserver {
public:
    explicit Observer(Commit& commit) : commit_(commit) {}

    void reserving(const stdfs::path& infoFile, std::string_view content) override {
        commit_.record_.add({{"info", absolutePath(infoFile).string()}, {"content", content}});
        reach(Step::infoFileRecorded);
    }
    void reserved(const stdfs::path&) override { reach(Step::infoFileReserved); }
    void moved(const stdfs::path& trashed, const std::optional<platform::fs::FileStatus>& status) override {
        commit_.movedStatus_ = status;
        reach(Step::movedToTrash);
        commit_.recordTrashLocation(trashed);
    }

private:
    Commit& commit_;
};

RecoveryJournal::Commit::Commit(const stdfs::path& target, const std::string& originalIdentity)
    : target_(target),
      record_(makeRecord(kCommitKind)),
      observer_(std::make_unique<Observer>(*this)),
      previous_(std::exchange(currentCommit, this)) {
    record_.add({{"target", absolutePath(target).string()}, {"identity", originalIdentity}});
    reach(Step::commitRecorded);
}

RecoveryJournal::Commit::~Commit() {
    currentCommit = previous_;
}

void RecoveryJournal::Commit::recordTrashLocation(const stdfs::path& trashed) {
    if (trashed == trashed_) return;
    trashed_ = trashed;
    record_.add({{"trashed", absolutePath(trashed).string()}});
    reach(Step::trashLocationRecorded);
}

void RecoveryJournal::Commit::recordRestoring(const stdfs::path& restored, const std::string& identity) {
    record_.add({{"restored", absolutePath(restored).string()}, {"restoredIdentity", identity}});
}

void RecoveryJournal::Commit::restored() {
    reach(Step::originalRestored);
}

platform::fs::TrashMoveObserver* RecoveryJournal::trashObserverFor(const stdfs::path& item) {
    if (!currentCommit || currentCommit->target_ != item) return nullptr;
    return currentCommit->observer_.get();
}

void recoverInterruptedWork() {
    static std::once_flag once;
    std::call_once(once, [] {
        RecoveryJournal::open();
        RecoveryJournal::replay();
    });
}

}  // namespace zorvane
