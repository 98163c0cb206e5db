/*
 * Implements the shared test helpers: self-removing temporary folders, scoped environment
 * variables, byte files, tree listings, the source and build folders, a latch, a resident-memory
 * measure and FakeEnvironment. Each FakeEnvironment override copies the answer a test set while
 * holding mutex_, and falls back to SystemEnvironment's answer when none is set. Waiting on the
 * download latch and running test callbacks happen after the lock is released, so a test can still
 * call the setters from inside them.
 */
#include "tests/support/test_support.h"

#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testing_support {

// mkdtemp swaps the six X's in the string's own buffer for a unique suffix and creates the folder;
// on failure errno becomes a system_error.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvaler-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Undo permissions a test may have taken away so the folder can go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Only real folders get owner rights back, since removing an entry needs write and search
        // rights on its folder; a symlink is skipped, so nothing it points at is changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // Every error lands in ec, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

// previous_ stays empty when the variable was unset, so the destructor unsets it instead of
// setting it to an empty string.
ScopedEnvVar::ScopedEnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnvVar::~ScopedEnvVar() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// folder_ is declared before variable_, so it exists when TMPDIR takes its path; mode 01777 is
// world-writable with the sticky bit, so another user can create entries but remove only its own.
ChildTemporaryFolder::ChildTemporaryFolder() : variable_("TMPDIR", folder_.path().string()) {
    ::chmod(folder_.path().c_str(), 01777);
}

// dir_ is declared first, so its path exists before the three variables read it.
IsolatedHome::IsolatedHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      state_("XDG_STATE_HOME", (dir_.path() / ".local/state").string()) {
    // Only .local/share is created; .local/state is left for the code under test to make.
    std::filesystem::create_directories(dir_.path() / ".local/share");
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    // trunc drops any earlier content of an existing file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
    writeFile(path, bytesOf(text));
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // istreambuf_iterator reads raw bytes without skipping whitespace.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> treeOf(const std::filesystem::path& folder) {
    std::set<std::string> items;
    std::error_code error;
    struct stat top {};
    // stat follows a symlinked folder, so top.st_dev is the device of the listed folder itself; a
    // missing folder gives an empty set.
    if (::stat(folder.c_str(), &top) != 0) return items;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        // folder/x/y.txt becomes "x/y.txt".
        auto name = it->path().lexically_relative(folder).string();
        struct stat item {};
        // lstat does not follow links, so a symlink to a folder is listed without "/".
        const bool isFolder = ::lstat(it->path().c_str(), &item) == 0 && S_ISDIR(item.st_mode);
        if (isFolder) name += "/";
        items.insert(name);
        // A folder on another device than the top is a mount point: it is listed, but its contents
        // are not entered.
        if (isFolder && item.st_dev != top.st_dev) it.disable_recursion_pending();
    }
    return items;
}

Bytes ftypBox(std::string_view major, std::string_view compatible) {
    // Size is four big-endian bytes: 4 size + 4 "ftyp" + 4 major + 4 minor = 16, plus compatible;
    // "mif1heic" gives 24. Only the low byte is set, so the whole box must stay under 256 bytes.
    Bytes box{0, 0, 0, static_cast<std::uint8_t>(16 + compatible.size())};
    // The explicit length is needed: a view of the bare literal would stop at its first NUL and be
    // empty.
    for (auto part : {std::string_view("ftyp"), major, std::string_view("\0\0\0\0", 4), compatible})
        box.insert(box.end(), part.begin(), part.end());
    return box;
}

std::filesystem::path sourceFolder() {
    const char* root = ::getenv("BRIMVALER_SOURCE_DIR");
    // Unset, the path is "." and resolves against the working folder.
    return std::filesystem::path(root ? root : ".");
}

std::filesystem::path buildFolder() {
    std::error_code error;
    // On Linux, /proc/self/exe links to the running executable.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::system_error(error, "cannot find this test program");
    // For build/tests/foo, build/tests is checked first, then build.
    for (auto folder = self.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "CMakeCache.txt", error)) return folder;
        // The parent of the root is the root itself, so without this check the loop would never
        // end.
        if (folder == folder.root_path()) break;
    }
    throw std::runtime_error("no CMakeCache.txt above " + self.string());
}

std::filesystem::path builtFile(std::string_view relative) {
    // Folds "." and ".." in relative, so "tests/../bin/x" becomes build/bin/x.
    return (buildFolder() / relative).lexically_normal();
}

bool runningUnderCI() {
    const char* ci = ::getenv("CI");
    // Only the exact value "true" counts; "1" or "TRUE" do not.
    return ci && std::string_view(ci) == "true";
}

void Latch::open() {
    std::lock_guard lock(mutex_);
    // open_ is set under the lock before notifying, so a waiter cannot miss it; the latch never
    // closes again.
    open_ = true;
    opened_.notify_all();
}

void Latch::wait() {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups and returns at once if the latch is already open.
    opened_.wait(lock, [&] { return open_; });
}

bool Latch::isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
}

namespace {
std::string keyOf(const std::filesystem::path& path) {
    // Lexical only: "a/./b" and "a/b" share a key, but symlinks and relative versus absolute forms
    // are not resolved.
    return path.lexically_normal().string();
}
}  // namespace

void FakeEnvironment::markPlaceholder(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    placeholders_.insert(keyOf(path));
}

int FakeEnvironment::downloadsStarted() const {
    std::lock_guard lock(mutex_);
    return downloadsStarted_;
}

void FakeEnvironment::setHidden(const std::filesystem::path& path, bool hidden) {
    std::lock_guard lock(mutex_);
    hidden_[keyOf(path)] = hidden;
}

int FakeEnvironment::hiddenFlagWrites() const {
    std::lock_guard lock(mutex_);
    return hiddenWrites_;
}

void FakeEnvironment::setExclusiveRenaming(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    exclusive_ = answer;
}

void FakeEnvironment::setItemReplacementDirectory(
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> f) {
    std::lock_guard lock(mutex_);
    replacementDirectory_ = std::move(f);
}

void FakeEnvironment::refuseCoordination(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refuse_ = true;
    refusing_.error = std::move(error);
}

bool FakeEnvironment::isCloudPlaceholder(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return placeholders_.count(keyOf(path)) > 0;
}

void FakeEnvironment::downloadPlaceholder(const std::filesystem::path& path) {
    Download behaviour;
    {
        std::lock_guard lock(mutex_);
        // Counted before any wait, so a test can see that a download began while it is still
        // blocked on the latch.
        ++downloadsStarted_;
        behaviour = download_;
    }
    // After the latch opens, a waiting download goes on as a successful one.
    if (behaviour == Download::waitForLatch) downloadLatch_.wait();
    if (behaviour == Download::fail) {
        throw std::system_error(EIO, std::generic_category(), "download " + path.string());
    }
    SystemEnvironment::downloadPlaceholder(path);
}

std::optional<bool> FakeEnvironment::hiddenFlag(const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        auto it = hidden_.find(keyOf(path));
        if (it != hidden_.end()) {
            // A recorded flag is reported only while the system itself answers for the path;
            // otherwise there is no answer.
            if (!SystemEnvironment::hiddenFlag(path)) return std::nullopt;
            return it->second;
        }
    }
    return SystemEnvironment::hiddenFlag(path);
}

void FakeEnvironment::setHiddenFlag(const std::filesystem::path& path, bool hidden) {
    // Only paths the system has a flag for are written; the new value lives in memory, and the
    // file on disk is never changed.
    if (!SystemEnvironment::hiddenFlag(path)) return;
    std::lock_guard lock(mutex_);
    hidden_[keyOf(path)] = hidden;
    ++hiddenWrites_;
}

bool FakeEnvironment::volumeSupportsExclusiveRenaming(const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        // A set answer is used whatever the path is.
        if (exclusive_) return *exclusive_;
    }
    return SystemEnvironment::volumeSupportsExclusiveRenaming(path);
}

void FakeEnvironment::setCanChangeOwners(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    chown_ = answer;
}

bool FakeEnvironment::canChangeOwners() {
    {
        std::lock_guard lock(mutex_);
        if (chown_) return *chown_;
    }
    return SystemEnvironment::canChangeOwners();
}

void FakeEnvironment::setRenaming(Renaming renaming) {
    std::lock_guard lock(mutex_);
    renaming_ = renaming;
}

void FakeEnvironment::setBeforeHardLink(std::function<void(const std::filesystem::path&)> f) {
    std::lock_guard lock(mutex_);
    beforeHardLink_ = std::move(f);
}

int FakeEnvironment::renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    Renaming renaming;
    {
        std::lock_guard lock(mutex_);
        renaming = renaming_;
    }
    if (renaming == Renaming::system) return SystemEnvironment::renameNoReplace(from, to);
    // The kernel itself refuses a taken name before the drive is asked.
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling symlink at to counts as taken;
    // nothing is ever renamed in the refusing modes.
    if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found)
        return EEXIST;
    return EINVAL;
}

int FakeEnvironment::makeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
    Renaming renaming;
    std::function<void(const std::filesystem::path&)> before;
    {
        std::lock_guard lock(mutex_);
        renaming = renaming_;
        before = beforeHardLink_;
    }
    if (renaming == Renaming::refusesFlagAndLinks) {
        // The kernel refuses a taken name first; the file appears only after the drive's refusal,
        // just before the move makes the name in another way.
        std::error_code ec;
        if (std::filesystem::symlink_status(link, ec).type() != std::filesystem::file_type::not_found)
            return EEXIST;
        // Runs after the EEXIST check, so a file the callback creates gets EPERM rather than
        // EEXIST.
        if (before) before(link);
        return EPERM;
    }
    if (before) before(link);
    // In every other mode the callback runs just before the real link is made.
    return SystemEnvironment::makeHardLink(existing, link);
}

std::optional<std::filesystem::path> FakeEnvironment::itemReplacementDirectory(
    const std::filesystem::path& target) {
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> f;
    {
        std::lock_guard lock(mutex_);
        f = replacementDirectory_;
    }
    // A set function decides alone, even when it returns no folder.
    if (f) return f(target);
    return SystemEnvironment::itemReplacementDirectory(target);
}

platform::fs::FileCoordinator& FakeEnvironment::coordinator() {
    std::lock_guard lock(mutex_);
    // refuse_ is never reset, so once set every later call gets the refusing coordinator, which
    // lives as long as this object.
    if (refuse_) return refusing_;
    return SystemEnvironment::coordinator();
}

}  // namespace testing_support

namespace testing_support {
namespace {

// kB from /proc/self/status.
long statusValue(const std::string& key) {
    // Returns 0 when the key is missing or the file cannot be read.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a prefix test; stol skips the tab before the number and stops at
        // " kB".
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return 0;
}

}  // namespace

std::int64_t peakResidentGrowth(const std::function<void()>& work) {
    // Heap freed by earlier work would be taken again without a new page: given back first, every
    // page of this work counts.
    ::malloc_trim(0);
    // Writing 5 to clear_refs resets the peak VmHWM to the current resident size, so VmHWM read
    // after work is the peak during it.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusValue("VmRSS:");
    work();
    // Values are in kB: going from 10240 kB before to a 30720 kB peak gives 20480 × 1024 =
    // 20971520 bytes.
    return (static_cast<std::int64_t>(statusValue("VmHWM:")) - before) * 1024;
}

}  // namespace testing_support
