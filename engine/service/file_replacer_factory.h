#pragma once

// The production file replacer: the file-safety pipeline wired to the checks of the image,
// document, video and audio work, which the file-safety layer cannot reach itself.

#include <memory>

#include "engine/files/file_replacer.h"
#include "engine/files/replacement_checks.h"
#include "engine/files/trash_disposer.h"
#include "engine/vocabulary/codec.h"

namespace zorvane {

// The checks of the media work: validateImageResult, the PDF, SVG and Office inspectors, the video
// inspector with its change explanation, and the audio candidate validation.
ReplacementChecks productionReplacementChecks();

// A replacer that places with moveItemExclusively and validates Office results with
// OfficeInspector::validate. Null arguments stand for ImageIOInspector and TrashDisposer.
FileReplacer makeFileReplacer(std::shared_ptr<const ImageInspecting> inspector = nullptr,
                              std::shared_ptr<OriginalDisposing> disposer = nullptr, bool commits = true);

}  // namespace zorvane
