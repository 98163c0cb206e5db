/*
 * Runs one in-place compression from precheck to swap. run refuses unsuitable originals, snapshots
 * the original's version, attributes and Office fingerprint, has the encoder write a candidate
 * into a scratch folder, then measures and checks it and hands the commit to a coordinated write.
 * commit claims the file's run, re-proves the original unchanged, moves it to the Trash under a
 * recovery journal and places the candidate, putting the original back where it can when a step
 * fails. The FileVersion captured at the start is the baseline for every later unchanged-proof in
 * both methods.
 */
#include "engine/files/file_replacer.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/files/coordinated_write.h"
#include "engine/files/file_replacer_detail.h"
#include "engine/files/file_run.h"
#include "engine/files/recovery_journal.h"
#include "engine/files/revert.h"
#include "engine/files/scratch_directory.h"
#include "engine/formats/documents/office_container.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using namespace detail;

using Path = std::filesystem::path;
using Replacement = FileReplacer::Replacement;

CodecOutput runEncoder(const FileReplacer::Encode& encode, const Path& candidate, const Path& url,
                       const MediaFormat& format) {
    // Cancelled and CompressionError pass through as they are. A missing helper becomes
    // installationIncomplete naming the helper's path. Anything else, including the logic_error
    // for an empty encoder, becomes encoderFailure for url and format. The catch-all must stay
    // last so it does not swallow the specific cases.
    try {
        if (!encode) throw std::logic_error("No encoder was given");
        return encode(candidate);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const CompressionError&) {
        throw;
    } catch (const platform::MissingHelper& missing) {
        throw CompressionError::installationIncomplete(url, missing.path().string());
    } catch (...) {
        throw encoderFailure(url, format, describeCurrentException());
    }
}

bool itemExists(const Path& path) {
    return platform::fs::tryStatNoFollow(path).has_value();
}

// Whether the exception being handled says that an item was not there (ENOENT).
bool isMissingItemError() {
    // Rethrowing the active exception is how its type is tested; with no exception being handled,
    // throw; would call std::terminate, so this is called only from a catch block.
    try {
        throw;
    } catch (const std::system_error& error) {
        return error.code() == std::errc::no_such_file_or_directory;
    } catch (...) {
        return false;
    }
}

// What now lies in the Trash: for a regular file, the status its move read through the trash
// folder's descriptor; otherwise (a package, or a disposer that does not say) read by path.
std::optional<FileStamp> trashedStamp(const RecoveryJournal::Commit& journaled, const Path& trashed) {
    if (const auto& status = journaled.movedStatus(); status && status->isRegular()) {
        return FileStamp{fileIdentity(*status), status->size, status->modified};
    }
    return captureFileStamp(trashed);
}

std::string preservedAt(const Path& trashed, const std::string& description) {
    return "The original is preserved at " + trashed.string() + ". " + description;
}

// Ends the committing state of the run's folder whether the commit returned or threw.
class CommittingScope {
public:
    explicit CommittingScope(ScratchDirectory& folder) : folder_(folder) {}
    // run builds this only after beginCommitting succeeded, so endCommitting always pairs with a
    // successful begin.
    ~CommittingScope() { folder_.endCommitting(); }
    CommittingScope(const CommittingScope&) = delete;
    CommittingScope& operator=(const CommittingScope&) = delete;

private:
    ScratchDirectory& folder_;
};

}  // namespace

Replacement Replacement::replaced(std::int64_t originalBytes, std::int64_t newBytes, bool pixelsUntouched,
                                  std::optional<double> quality, std::optional<RevertTicket> revert) {
    Replacement r(Case::replaced);
    r.originalBytes_ = originalBytes;
    r.newBytes_ = newBytes;
    r.pixelsUntouched_ = pixelsUntouched;
    r.quality_ = quality;
    r.revert_ = std::move(revert);
    return r;
}

Replacement Replacement::keptOriginal(std::int64_t bytes, KeptReason reason, bool pixelsUntouched,
                                      std::optional<double> quality) {
    Replacement r(Case::keptOriginal);
    r.originalBytes_ = bytes;
    r.reason_ = reason;
    r.pixelsUntouched_ = pixelsUntouched;
    r.quality_ = quality;
    return r;
}

Replacement Replacement::wouldReplace(std::int64_t originalBytes, std::int64_t newBytes, bool pixelsUntouched,
                                      std::optional<double> quality) {
    Replacement r(Case::wouldReplace);
    r.originalBytes_ = originalBytes;
    r.newBytes_ = newBytes;
    r.pixelsUntouched_ = pixelsUntouched;
    r.quality_ = quality;
    return r;
}

FileReplacer::FileReplacer(std::shared_ptr<const ImageInspecting> inspector,
                           std::shared_ptr<OriginalDisposing> disposer, bool commits,
                           ReplacementChecks checks, Place place, OfficeValidator officeValidator)
    : inspector_(std::move(inspector)),
      disposer_(std::move(disposer)),
      place_(std::move(place)),
      commits_(commits),
      officeValidator_(std::move(officeValidator)),
      checks_(std::move(checks)) {
    // Checked here because run and commit call through disposer_ without testing it.
    if (!disposer_) throw std::invalid_argument("A file replacer needs a disposer");
    if (!place_) place_ = [](const Path& from, const Path& to) { moveItemExclusively(from, to); };
}

PackageFingerprint FileReplacer::packageFingerprint() const {
    // The lambda captures this, so it must not outlive the replacer; each call looks up
    // checks_.inspectOffice again and keeps only the fingerprint.
    return [this](const Path& package, OfficeFormat format) {
        return required(checks_.inspectOffice, kOfficeChecksUnavailable)(package, format).fingerprint;
    };
}

Replacement FileReplacer::run(const Path& url, const MediaFormat& format, CompressionLevel level,
                              const Steps& steps, const Encode& encode) const {
    // These three refusals come before any snapshot, scratch folder or encoding, so a refused
    // original costs only these checks.
    if (disposer_->isInTrash(url)) throw CompressionError::alreadyInTrash(url);
    // Gone for a moment (another program's save): nothing blocks the file, it changed.
    if (int error = 0; !platform::fs::tryStatNoFollow(url, &error) && error == ENOENT)
        throw CompressionError::sourceChanged(url);
    if (auto blocker = detectReplaceBlocker(url)) throw CompressionError::cannotReplace(url, *blocker);

    const auto fingerprint = packageFingerprint();
    // Must be taken before encoding so that a change made while the encoder runs is caught by the
    // proofs below and in commit.
    const FileVersion originalVersion = FileVersion::capture(url, fingerprint);
    const std::int64_t originalBytes =
        fileSize(url, [&](const std::string& reason) { return CompressionError::unreadable(url, reason); });
    try {
        // A declined inspection keeps the original before any scratch folder exists, with
        // pixelsUntouched false and no quality, since nothing was encoded.
        steps.inspectOriginal(url);
    } catch (const OriginalDeclined& declined) {
        return Replacement::keptOriginal(originalBytes, KeptReason::codecDeclined(declined.reason), false,
                                         std::nullopt);
    }

    const std::optional<OfficeFormat> officeFormat =
        format.kind() == MediaFormat::Kind::office ? format.officeFormat() : std::nullopt;
    std::optional<std::string> officeFingerprint;
    if (officeFormat) {
        // Without a fingerprint the candidate is refused after encoding; the encoder still runs.
        try {
            officeFingerprint =
                required(checks_.inspectOffice, kOfficeChecksUnavailable)(url, *officeFormat).fingerprint;
        } catch (...) {
        }
    }
    // Read from the original before encoding; commit later carries these onto the candidate.
    const FileAttributes attributes = FileAttributes::capture(url);

    std::optional<ScratchDirectory> scratch;
    try {
        // Any failure to prepare the folder, whatever its type, is reported as
        // workspaceUnavailable with its description.
        scratch.emplace(url, ScratchDirectory::Use::compression);
    } catch (...) {
        throw CompressionError::workspaceUnavailable(url, describeCurrentException());
    }
    // From here every exit removes the folder with whatever the encoder left in it.
    const Path candidate = scratch->itemURL(url.filename());

    const CodecOutput output = runEncoder(encode, candidate, url, format);
    const std::optional<CodecOutput::Written> written = output.written();
    // An encoder that wrote nothing is not an error: the original is kept with the codec's reason.
    if (!written) {
        return Replacement::keptOriginal(originalBytes, KeptReason::codecDeclined(*output.reason()), false,
                                         std::nullopt);
    }

    // Any failure to size the candidate means resultMissing, whatever its description; a size of
    // zero means resultEmpty.
    const std::int64_t newBytes =
        fileSize(candidate, [&](const std::string&) { return CompressionError::resultMissing(url); });
    if (newBytes <= 0) throw CompressionError::resultEmpty(url);

    if (officeFormat) {
        if (!officeFingerprint)
            throw CompressionError::resultDocumentChanged(url, kSourceChangedWhileCompressing);
        // Fingerprints url, not the candidate: a different value means the original document
        // changed while it was being encoded.
        const auto fresh =
            required(checks_.inspectOffice, kOfficeChecksUnavailable)(url, *officeFormat).fingerprint;
        if (fresh != *officeFingerprint) {
            throw CompressionError::resultDocumentChanged(url, kSourceChangedWhileCompressing);
        }
    }
    // Proven before the result checks and again after them, because the checks can take long
    // enough for another save to land.
    FileVersion::ensureUnchanged(url, originalVersion, fingerprint);
    steps.checkResult(candidate, level);
    // The optional second check runs only after the first one passed.
    if (steps.checkResultAsync) steps.checkResultAsync(candidate, level);
    if (officeFormat) {
        required(checks_.verifyOfficeUnchanged, kOfficeChecksUnavailable)(url, *officeFormat,
                                                                          officeFingerprint);
    }
    FileVersion::ensureUnchanged(url, originalVersion, fingerprint);

    // Exactly 0.98 of the original is not worth it.
    if (!(static_cast<double>(originalBytes) * worthItRatio > static_cast<double>(newBytes))) {
        // For 1000 original bytes the bar is 980: a 979-byte candidate goes on, while a 980-byte
        // one lands here with its size as the reason.
        return Replacement::keptOriginal(originalBytes, KeptReason::notWorthIt(newBytes),
                                         written->pixelsUntouched, written->quality);
    }
    // A replacer built without commits stops here with both sizes, after every check the commit
    // would have needed.
    if (!commits_) {
        return Replacement::wouldReplace(originalBytes, newBytes, written->pixelsUntouched, written->quality);
    }

    // A sweep discarded the folder meanwhile (the user stopped or quit): move nothing.
    if (!scratch->beginCommitting()) throw platform::Cancelled();
    CommittingScope committing(*scratch);
    // Captures locals by reference, so it must not be kept past run's return.
    auto body = [&](const Path& target) {
        return commit(target, originalVersion, url, candidate, attributes, originalBytes, newBytes,
                      written->pixelsUntouched, written->quality);
    };
    // Office documents take the path that re-checks the fingerprint under the write claim; every
    // other kind goes straight to coordinatedWrite.
    if (officeFormat) return commitOfficeDocument(url, *officeFormat, officeFingerprint, body);
    return coordinatedWrite(url, body);
}

Replacement FileReplacer::commit(const Path& target, const FileVersion& originalVersion, const Path& url,
                                 const Path& candidate, const FileAttributes& attributes,
                                 std::int64_t originalBytes, std::int64_t newBytes, bool pixelsUntouched,
                                 std::optional<double> quality) const {
    // A stopped file never writes; once claimed, a stop no longer settles the file.
    if (auto run = FileRun::current().get()) {
        if (!run->claimCommit()) throw platform::Cancelled();
    } else {
        // Without a run, the task's cancellation is the only stop left to honour.
        platform::checkCancellation();
    }

    const auto fingerprint = packageFingerprint();
    // Proven on target, the coordinator's granted path, which may differ from url.
    FileVersion::ensureUnchanged(target, originalVersion, fingerprint);
    // Refused before anything moves, so the original is untouched when this throws.
    if (!volumeSupportsExclusiveRenaming(target)) {
        throw CompressionError::disposalFailed(url, "This volume cannot replace files safely");
    }
    // Flushed before attributes are carried and before the original leaves for the Trash.
    FileVersion::synchronize(candidate);
    try {
        // Any failure here leaves the original in place and reports unreadable, whatever the
        // cause.
        attributes.copyAndVerify(target, candidate);
    } catch (...) {
        throw CompressionError::unreadable(
            url, "The file attributes could not be preserved. The original was kept");
    }
    // Taken before the last proof, so that it describes the version proven unchanged.
    const auto checked = captureFileStamp(target);
    // Carrying the attributes took time.
    FileVersion::ensureUnchanged(target, originalVersion, fingerprint);

    // From here until the commit ends, a process killed midway leaves a record from which the next
    // one puts the original back.
    RecoveryJournal::Commit journaled(target, originalVersion.identity);
    std::optional<Path> trashed;
    try {
        // dispose may return no location; the journal then gets no Trash path, and there will be
        // neither a put-back after a failed place nor a revert ticket.
        trashed = disposer_->dispose(target);
        if (trashed) journaled.recordTrashLocation(*trashed);
    } catch (...) {
        // The description is taken first. The original still at target means disposal failed;
        // ENOENT means it left on its own; any other failure is reported as the original having
        // reached the Trash before the candidate was saved.
        const std::string description = describeCurrentException();
        if (itemExists(target)) throw CompressionError::disposalFailed(url, description);
        // The file left on its own (another program's save): this process moved nothing.
        if (isMissingItemError()) throw CompressionError::sourceChanged(url);
        throw CompressionError::replacementFailed(
            url, std::nullopt,
            "The original was moved to the Trash before the compressed file could be saved. " + description);
    }
    if (auto found = fileIdentityAt(target)) {
        // Another program saved the file after the original left for the Trash: its save stays at
        // the path, the older version in the Trash, and nothing failed to be written.
        if (*found != originalVersion.identity) throw CompressionError::sourceChanged(url);
        // The same identity means dispose returned yet the original never left the path.
        throw CompressionError::disposalFailed(
            url, platform::fs::FileError(platform::fs::FileError::Code::fileWriteUnknown).what());
    }
    // A save by another program that landed after the last proof went to the Trash in the
    // original's place: it goes back, and the file is left to that program.
    if (const auto moved = trashed ? trashedStamp(journaled, *trashed) : std::nullopt;
        moved && !(checked && *moved == *checked)) {
        // Also taken when checked could not be read, since the trashed stamp is then never proven
        // equal; a checked size of 500 against 520 in the Trash puts the file back.
        try {
            takeOutOfTrash(*trashed, target);
        } catch (...) {
            throw CompressionError::replacementFailed(url, trashed,
                                                      preservedAt(*trashed, describeCurrentException()));
        }
        throw CompressionError::sourceChanged(url);
    }

    // Taken before placing so that, after a failed place, a candidate already at target is not
    // mistaken for another program's save.
    const auto candidateIdentity = fileIdentityAt(candidate);
    try {
        place_(candidate, target);
    } catch (...) {
        const std::string placing = describeCurrentException();
        // A save by another program landed between the check above and the placing: the same
        // race, one step later.
        if (const auto found = fileIdentityAt(target);
            found && *found != originalVersion.identity && found != candidateIdentity) {
            throw CompressionError::sourceChanged(url);
        }
        // Without the Trash path the original cannot be put back, so the error only says where it
        // went.
        if (!trashed)
            throw CompressionError::replacementFailed(url, std::nullopt,
                                                      "The original is in the Trash. " + placing);
        try {
            takeOutOfTrash(*trashed, target);
        } catch (...) {
            throw CompressionError::replacementFailed(url, trashed,
                                                      preservedAt(*trashed, describeCurrentException()));
        }
        // The restored original gets the hidden flag re-applied, as after a successful place,
        // before the placing error is raised.
        if (attributes.hidden) FileAttributes::applyHiddenFlag(*attributes.hidden, target);
        throw CompressionError::disposalFailed(url, placing);
    }

    // Applied to the placed candidate and, when its location is known, to the trashed original as
    // well.
    if (attributes.hidden) {
        FileAttributes::applyHiddenFlag(*attributes.hidden, target);
        if (trashed) FileAttributes::applyHiddenFlag(*attributes.hidden, *trashed);
    }

    std::optional<RevertTicket> ticket;
    // A ticket needs the Trash path and readable stamps of both files; if either stamp fails, the
    // file is still replaced, only without a ticket.
    if (trashed) {
        auto trashedStamp = captureFileStamp(*trashed);
        auto currentStamp = captureFileStamp(url);
        if (trashedStamp && currentStamp) {
            ticket = RevertTicket{url, url, *trashed, std::move(*trashedStamp), std::move(*currentStamp)};
        }
    }
    return Replacement::replaced(originalBytes, newBytes, pixelsUntouched, quality, std::move(ticket));
}

Replacement FileReplacer::commitOfficeDocument(const Path& url, OfficeFormat format,
                                               const std::optional<std::string>& fingerprint,
                                               const CommitBody& body) const {
    bool ran = false;
    std::optional<Replacement> result;
    std::exception_ptr failure;
    std::optional<std::string> error;
    // The coordinator may never call the closure; ran tells that case apart from a closure that
    // ran and failed.
    platform::fs::environment().coordinator().coordinateWritingForReplacing(
        url,
        [&](const Path& granted) {
            ran = true;
            // Exceptions are caught inside the closure and rethrown after the coordinator returns,
            // so none crosses the coordinator; result is set exactly when the closure ran without
            // failing.
            try {
                required(checks_.verifyOfficeUnchanged, kOfficeChecksUnavailable)(granted, format,
                                                                                  fingerprint);
                result.emplace(body(granted));
            } catch (...) {
                failure = std::current_exception();
            }
        },
        error);
    if (!ran) throw CompressionError::unreadable(url, error.value_or("The document could not be accessed"));
    if (failure) std::rethrow_exception(failure);
    // Reached only when the closure ran and did not fail, so result holds a value.
    return std::move(*result);
}

std::int64_t FileReplacer::fileSize(const Path& url, const ErrorMaker& makeError) {
    std::string failure;
    try {
        // statNoFollow measures a symlink itself, not its target; a folder's own size is never
        // counted.
        const auto status = platform::fs::statNoFollow(url);
        if (!status.isDirectory()) return status.size;
        // A package: its members as the container lists them (with its limits), sized by their own
        // status, never read.
        const auto container = OfficeContainer::open(url);
        std::int64_t total = 0;
        // For members of 10 and 20 bytes the package counts 30; each member is statted without
        // following links.
        for (const auto& name : container.names()) total += platform::fs::statNoFollow(url / name).size;
        return total;
    } catch (...) {
        failure = describeCurrentException();
    }
    // Thrown after the try block, so the error from makeError is not caught and described again by
    // the catch-all.
    throw makeError(failure);
}

}  // namespace zorvane
