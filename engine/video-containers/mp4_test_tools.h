#pragma once

// Box editing for the tests of the MP4 document and its fragment reader: a file split into its
// top-level boxes, a box found along a path of types and changed, everything encoded again.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane::mp4_test {

using Bytes = std::vector<std::uint8_t>;
using Atom = ISOBaseMedia::Atom;
using Atoms = std::vector<Atom>;

// Bytes in front of the child boxes of a box of this type.
inline std::size_t prefixOf(const std::string& type) {
    if (type == "stsd" || type == "dref") return 8;
    if (type == "vp09" || type == "av01") return 78;
    if (type == "meta") return 4;
    return 0;
}

inline Bytes join(const Atoms& atoms) {
    Bytes out;
    for (const auto& atom : atoms) {
        const auto encoded = atom.encoded();
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    const auto encoded = encodeBigEndianUInt32(value);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

inline std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(readBigEndianInteger(bytes, static_cast<std::int64_t>(at), 4));
}

// A step of a path: a type and which of the children of that type (0 the first).
struct Step {
    std::string type;
    int index = 0;
};

// Changes the children (or, with an empty path left, the atom itself) along path.
inline void editAtoms(Atoms& atoms, std::vector<Step> path, const std::function<void(Atoms&)>& changeChildren,
                      const std::function<void(Atom&)>& changeAtom = {}) {
    ASSERT_FALSE(path.empty());
    const Step step = path.front();
    path.erase(path.begin());
    int seen = 0;
    for (auto& atom : atoms) {
        if (atom.type != step.type || seen++ != step.index) continue;
        if (path.empty() && changeAtom) {
            changeAtom(atom);
            return;
        }
        const std::size_t prefix = prefixOf(atom.type);
        Bytes head(atom.payload.begin(), atom.payload.begin() + static_cast<std::ptrdiff_t>(prefix));
        auto children = ISOBaseMedia::parseAtoms(std::span(atom.payload).subspan(prefix));
        if (path.empty()) {
            changeChildren(children);
        } else {
            editAtoms(children, path, changeChildren, changeAtom);
        }
        const auto body = join(children);
        head.insert(head.end(), body.begin(), body.end());
        atom.payload = std::move(head);
        return;
    }
    FAIL() << "no " << step.type << " #" << step.index;
}

inline Bytes editFile(const Bytes& file, const std::vector<Step>& path,
                      const std::function<void(Atom&)>& change) {
    auto top = ISOBaseMedia::parseAtoms(file);
    editAtoms(top, path, {}, change);
    return join(top);
}

inline Bytes editChildren(const Bytes& file, const std::vector<Step>& path,
                          const std::function<void(Atoms&)>& change) {
    auto top = ISOBaseMedia::parseAtoms(file);
    editAtoms(top, path, change);
    return join(top);
}

inline const Atom& childOf(const Atoms& atoms, const std::string& type) {
    return ISOBaseMedia::findAtom(atoms, type);
}

// The failure body throws as "case" or "unsupported: reason"; "none" when it throws none.
template <class Body>
std::string failureOf(Body&& body) {
    try {
        body();
    } catch (const WebMFailure& failure) {
        return failure.what();
    } catch (const ISOBaseMedia::Failure& failure) {
        return std::string("iso ") + failure.what();
    }
    return "none";
}

// A one-second 64×64 clip at 10 fps made by ffmpeg the first time a test of the process asks for it:
// "vp9", "av1", "hevc", each with "-sound" (an AAC track), the VP9 ones also "-frag" (a fragment per
// key frame, with an mfra) and "-sidx" (fragmented with a global sidx per track). A key frame every
// third frame; "-g5" for one every fifth.
inline std::filesystem::path clipFixture(const std::string& name) {
    static testing_support::TempDir dir;
    static std::map<std::string, std::filesystem::path> made;
    if (const auto found = made.find(name); found != made.end()) return found->second;
    std::string options;
    if (name.find("-sound") != std::string::npos)
        options += "-f lavfi -i sine=frequency=440:duration=1 -c:a aac ";
    const std::string gop = name.find("-g5") != std::string::npos ? " -g 5" : " -g 3";
    if (name.starts_with("vp9")) options += "-c:v libvpx-vp9 -deadline realtime" + gop;
    if (name.starts_with("av1")) options += "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0" + gop;
    if (name.starts_with("hevc"))
        options += "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none" + gop;
    if (name.find("-frag") != std::string::npos)
        options += " -movflags +frag_keyframe+empty_moov+default_base_moof";
    if (name.find("-sidx") != std::string::npos) {
        options += " -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx";
    }
    const auto path = dir.path() / (name + ".mp4");
    EXPECT_TRUE(testing_support::makeClip(path, options + " -f mp4")) << name;
    made[name] = path;
    return path;
}

}  // namespace zorvane::mp4_test
