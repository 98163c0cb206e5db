/*
 * Gives each OfficeFailure case a fixed English message for what(). The switch has no default, so
 * the final return covers a kind_ outside the enumeration.
 */
#include "engine/formats/documents/office_failure.h"

namespace zorvane {

const char* OfficeFailure::what() const noexcept {
    switch (kind_) {
        case Case::protectedDocument:
            return "The document is protected by a password";
        case Case::signedDocument:
            return "The document is digitally signed";
        case Case::unsupported:
            return "The document is not supported";
        case Case::changed:
            return "The document changed";
        case Case::invalidMedia:
            return "A picture or video of the document no longer matches its original";
    }
    return "The document is not supported";
}

}  // namespace zorvane
