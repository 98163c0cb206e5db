#include "platform/text/canonical_form.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(CanonicalComposition, ComposesAndLeavesTheRestAlone) {
    EXPECT_EQ(canonicalComposition("plain-ascii:name"), "plain-ascii:name");
    EXPECT_EQ(canonicalComposition("e\xCC\x81t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    // The Angstrom sign's canonical form is the letter A with a ring.
    EXPECT_EQ(canonicalComposition("\xE2\x84\xAB"), "\xC3\x85");
    EXPECT_EQ(canonicalComposition("bad \xFF utf-8"), "bad \xFF utf-8");
}

}  // namespace
}  // namespace platform::text
