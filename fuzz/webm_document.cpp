// The WebM document parser over bytes, as the file form runs it on its snapshot, then every Cluster
// and block read as the writer and the signature read them, the frame interval and the Tracks
// rewritten in the signature's form.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video-containers/webm_ids.h"

namespace {

template <class Body>
void tolerate(Body&& body) {
    try {
        body();
    } catch (const zorvane::WebMFailure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    tolerate([&] {
        const auto document = WebMDocument::parse(std::span(data, size));
        for (const auto& element : document.top) {
            if (element.id != WebMID::cluster) {
                tolerate([&] { (void)document.rewriteTracks(element, std::nullopt, true); });
                continue;
            }
            tolerate([&] {
                const auto cluster = document.readCluster(element);
                for (const auto& child : cluster.children) {
                    tolerate([&] { (void)document.readBlock(child, cluster.timecode); });
                }
            });
        }
        tolerate([&] { (void)document.firstVideoBlock(); });
        tolerate([&] { (void)document.frameInterval(); });
    });
    return 0;
}
