#include "engine/media/asset.h"

#include <gtest/gtest.h>

namespace zorvane::media {
namespace {

TEST(AssetDebug, Opens) {
    const char* path = std::getenv("ASSET_DEBUG");
    if (path == nullptr) GTEST_SKIP();
    try {
        const auto asset = Asset::open(path);
        for (const auto& track : asset.tracks()) {
            std::printf("%u %s %f %f rate %f\n", track.trackID, track.mediaType.c_str(), track.naturalSize.width,
                        track.naturalSize.height, track.nominalFrameRate);
        }
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
}

}  // namespace
}  // namespace zorvane::media
