/*
 * Checks the data-reference rewrite against inputs built by hand. Proto writes protocol-buffer
 * fields directly, object lays out one stream object, and metadata and stream assemble a package
 * metadata message and a three-object stream around it. The tests compare the results of encode,
 * rewriteDataInfo, parseFields, decode and sha1Digest with inputs built the same way from the
 * expected values. One result is also cross-checked with protoc --decode_raw run through a shell.
 * Failure cases assert the DocumentZIP::Failure case reported by failureOf, and cancellation is
 * driven by a stop token placed in scope.
 */
#include "engine/formats/documents/iwork_data_references.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "engine/formats/documents/archive_test_tools.h"
#include "platform/crypto/digest.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using archive_test::put;
using Bytes = std::vector<std::uint8_t>;
using Case = DocumentZIP::Failure::Case;
using IWorkArchive::Resources;

// A protocol-buffer message written field by field, independently of the code under test.
struct Proto {
    Bytes bytes;

    Proto& key(std::uint64_t field, int wire) {
        // The key is the field number shifted left by three, with the wire type in the low bits.
        return raw(IWorkArchive::encodeVarint(field << 3 | static_cast<std::uint64_t>(wire)));
    }
    Proto& varint(std::uint64_t field, std::uint64_t value) {
        key(field, 0);
        return raw(IWorkArchive::encodeVarint(value));
    }
    Proto& data(std::uint64_t field, std::span<const std::uint8_t> payload) {
        key(field, 2);
        raw(IWorkArchive::encodeVarint(payload.size()));
        return raw(payload);
    }
    Proto& text(std::uint64_t field, std::string_view payload) {
        return data(field, testing_support::bytesOf(payload));
    }
    Proto& message(std::uint64_t field, const Proto& inner) { return data(field, inner.bytes); }
    Proto& fixed32(std::uint64_t field, std::uint32_t value) {
        key(field, 5);
        put(bytes, value, 4);
        return *this;
    }
    Proto& raw(std::span<const std::uint8_t> more) {
        put(bytes, more);
        return *this;
    }
};

// One object of the stream: its header (an identifier and one message info per payload), then the
// payloads.
Bytes object(std::uint64_t identifier, const std::vector<std::pair<std::uint64_t, Bytes>>& messages) {
    Proto header;
    header.varint(1, identifier);
    for (const auto& [type, payload] : messages)
        header.message(2, Proto().varint(1, type).varint(2, 1).varint(3, payload.size()));
    Bytes out = IWorkArchive::encodeVarint(header.bytes.size());
    put(out, header.bytes);
    for (const auto& message : messages) put(out, message.second);
    return out;
}

Bytes sha1(std::string_view text) {
    const auto digest = platform::crypto::Sha1::of(testing_support::bytesOf(text));
    return Bytes(digest.begin(), digest.end());
}

const std::string photoBefore = "the photo as it was";
const std::string photoAfter = "smaller";

struct EntryValues {
    // The defaults describe photoBefore: its digest and its length of 19 bytes.
    Bytes digest = sha1(photoBefore);
    std::uint64_t size = photoBefore.size();
};

Proto photoEntry(const EntryValues& v = {}) {
    // Field 4 names the entry, so it is looked up as Data/photo.jpg and field 3 goes unused.
    // Fields 1 and 5 must come through the rewrite unchanged.
    return Proto()
        .varint(1, 101)
        .data(2, v.digest)
        .text(3, "IMG_0001.jpg")
        .text(4, "photo.jpg")
        .fixed32(5, 7)
        .varint(18, v.size);
}

// A package metadata message: the photo, a movie, an entry named only by field 3 and one without
// a size, around fields the rewrite must carry over.
Bytes metadata(const Proto& photo, const Proto& chart, const Proto& noSize) {
    return Proto()
        .varint(1, 7)
        .message(4, photo)
        .message(4, Proto().data(2, sha1("movie")).text(4, "movie.mov").varint(18, 5))
        .message(4, chart)
        .message(4, noSize)
        .text(6, "misc")
        .bytes;
}

Proto chartEntry(const Bytes& digest = sha1("chart")) {
    // The entry is named only by field 3, so the fallback name is what matches Data/chart.png.
    return Proto().data(2, digest).text(3, "chart.png").varint(18, 5);
}

Proto noSizeEntry(const Bytes& digest = sha1("icon")) {
    // The name comes before the digest and field 18 is absent, which shows that field order is
    // kept and no size is added.
    return Proto().text(4, "icon.png").data(2, digest);
}

// A stream with the metadata in its second object; the first and the last objects hold a photo
// entry in messages of other types, and the last is long enough to need a second chunk.
Bytes stream(const Bytes& metadataPayload) {
    Bytes filler;
    // 9000 copies of a 12-byte string make 108000 bytes of filler.
    for (int i = 0; i < 9000; ++i) put(filler, std::string_view("filler text "));
    // The photo entries in message types 10000 and 201 look like metadata entries. They must be
    // left alone, because their type is not packageMetadataType.
    Bytes out = object(1, {{10000, Proto().message(4, photoEntry()).bytes}});
    put(out, object(2, {{IWorkArchive::packageMetadataType, metadataPayload}}));
    put(out, object(3, {{200, filler}, {201, Proto().message(4, photoEntry()).bytes}}));
    return out;
}

Bytes originalStream() {
    return stream(metadata(photoEntry(), chartEntry(), noSizeEntry()));
}

std::string decodeRaw(const Bytes& message) {
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "message", message);
    // The message reaches protoc through a file named by $1, so the shell never parses its bytes.
    // If protoc cannot run, the exit-status check fails.
    EXPECT_EQ(
        archive_test::run({"sh", "-c", "protoc --decode_raw < \"$1\"", "sh", (dir / "message").string()},
                          dir / "text"),
        0);
    const Bytes text = testing_support::readFile(dir / "text");
    return std::string(text.begin(), text.end());
}

TEST(IWorkDataReferences, RewritesTheDigestAndSizeOfAReplacedFile) {
    const Bytes iwa = IWorkArchive::compress(originalStream());
    // Data/unused.png names no entry in the stream, so it must not show up in members.
    const Resources resources{
        {"Data/photo.jpg", IWorkArchive::sha1Digest(testing_support::bytesOf(photoBefore),
                                                    testing_support::bytesOf(photoAfter))},
        {"Data/unused.png", IWorkArchive::sha1Digest(Bytes{1}, Bytes{2})}};
    const auto rewrite = IWorkArchive::encode(iwa, resources);
    EXPECT_EQ(rewrite.members, std::set<std::string>{"Data/photo.jpg"});

    // photoAfter is 7 bytes against 19 before. Both sizes are one-byte varints and both digests
    // are 20 bytes, so the stream keeps its layout.
    const EntryValues after{sha1(photoAfter), photoAfter.size()};
    const Bytes expectedMetadata = metadata(photoEntry(after), chartEntry(), noSizeEntry());
    const Bytes result = IWorkArchive::decompress(rewrite.bytes);
    EXPECT_TRUE(result == stream(expectedMetadata)) << "only the photo's entry and its info's length changed";
    // Recompressing the expected plain stream must give exactly the returned bytes.
    EXPECT_TRUE(rewrite.bytes == IWorkArchive::compress(result));

    // An independent reader sees the new digest and size and every other field as before.
    const Bytes before = metadata(photoEntry(), chartEntry(), noSizeEntry());
    // The metadata object starts right after the first object, whose size is recomputed here, and
    // its payload follows its header.
    const auto at = object(1, {{10000, Proto().message(4, photoEntry()).bytes}}).size();
    std::size_t cursor = at;
    const auto headerLength = IWorkArchive::readVarint(result, cursor);
    const Bytes payload(
        result.begin() + static_cast<std::ptrdiff_t>(cursor + headerLength),
        result.begin() + static_cast<std::ptrdiff_t>(cursor + headerLength + expectedMetadata.size()));
    const std::string text = decodeRaw(payload);
    EXPECT_EQ(text, decodeRaw(expectedMetadata));
    EXPECT_NE(text, decodeRaw(before));
    // The rewritten photo entry's field 18 must read 7, the length of photoAfter.
    EXPECT_NE(text.find("18: 7\n"), std::string::npos) << text;
}

TEST(IWorkDataReferences, EntryVariants) {
    const Bytes chartBefore = testing_support::bytesOf("chart");
    const Bytes iconBefore = testing_support::bytesOf("icon");
    const Resources resources{{"Data/chart.png", IWorkArchive::sha1Digest(chartBefore, Bytes{9, 9})},
                              {"Data/icon.png", IWorkArchive::sha1Digest(iconBefore, Bytes{8})}};
    const auto rewrite =
        IWorkArchive::rewriteDataInfo(metadata(photoEntry(), chartEntry(), noSizeEntry()), resources);
    EXPECT_EQ(rewrite.members, (std::set<std::string>{"Data/chart.png", "Data/icon.png"}));
    // Only replacementDigest is used, so the empty originals here do not matter.
    const Bytes digest99 = IWorkArchive::sha1Digest(Bytes{}, Bytes{9, 9}).replacementDigest;
    const Bytes digest8 = IWorkArchive::sha1Digest(Bytes{}, Bytes{8}).replacementDigest;
    // The chart's size of 2 is the length of {9, 9}. The icon entry gets only a new digest.
    const Bytes expected =
        metadata(photoEntry(), Proto().data(2, digest99).text(3, "chart.png").varint(18, 2),
                 Proto().text(4, "icon.png").data(2, digest8));
    EXPECT_EQ(rewrite.bytes, expected) << "a name in field 3 matches; no size field is added";
}

TEST(IWorkDataReferences, MismatchesAreRefused) {
    const auto resource = IWorkArchive::sha1Digest(testing_support::bytesOf(photoBefore), Bytes{1});
    const auto rewriting = [&](const Proto& photo) {
        return failureOf([&] {
            IWorkArchive::rewriteDataInfo(metadata(photo, chartEntry(), noSizeEntry()),
                                          {{"Data/photo.jpg", resource}});
        });
    };
    // Each case changes one thing in the photo entry against a resource made from photoBefore: a
    // different digest, a size one too large, a second digest, a second size, a length-delimited
    // size, or no digest.
    EXPECT_EQ(rewriting(photoEntry({sha1("something else"), photoBefore.size()})), Case::unsupported);
    EXPECT_EQ(rewriting(photoEntry({sha1(photoBefore), photoBefore.size() + 1})), Case::unsupported);
    EXPECT_EQ(rewriting(Proto(photoEntry()).data(2, sha1(photoBefore))), Case::unsupported) << "two digests";
    EXPECT_EQ(rewriting(Proto(photoEntry()).varint(18, photoBefore.size())), Case::unsupported)
        << "two sizes";
    EXPECT_EQ(rewriting(Proto().data(2, sha1(photoBefore)).text(4, "photo.jpg").text(18, "19")),
              Case::unsupported)
        << "a size that is no varint";
    EXPECT_EQ(rewriting(Proto().text(4, "photo.jpg").varint(18, photoBefore.size())), Case::unsupported)
        << "no digest";
    // The matching entry rewrites without any failure.
    EXPECT_EQ(rewriting(photoEntry()), std::nullopt);
}

TEST(IWorkDataReferences, NothingToRewriteGivesBackTheInputBuffer) {
    Bytes iwa = IWorkArchive::compress(originalStream());
    // The data pointer is kept to show that the buffer itself is moved back rather than copied.
    const auto* data = iwa.data();
    const Bytes copy = iwa;
    const auto rewrite =
        IWorkArchive::encode(std::move(iwa), {{"Data/other.jpg", IWorkArchive::sha1Digest({}, {})}});
    EXPECT_TRUE(rewrite.members.empty());
    EXPECT_EQ(rewrite.bytes.data(), data);
    EXPECT_EQ(rewrite.bytes, copy);
    // An empty input gives back empty bytes, whereas decode of an empty input is malformed.
    EXPECT_TRUE(IWorkArchive::encode(Bytes(), {}).bytes.empty());
}

TEST(IWorkDataReferences, MalformedHeadersAndMessages) {
    const Bytes payload = metadata(photoEntry(), chartEntry(), noSizeEntry());
    const auto withInfo = [&](const Proto& info) {
        // This builds one object whose single info describes payload; only the info varies between
        // cases.
        Proto header;
        header.varint(1, 1).message(2, info);
        Bytes out = IWorkArchive::encodeVarint(header.bytes.size());
        put(out, header.bytes);
        put(out, payload);
        return IWorkArchive::compress(out);
    };
    const Resources resources{
        {"Data/photo.jpg", IWorkArchive::sha1Digest(testing_support::bytesOf(photoBefore), Bytes{1})}};
    const auto encoding = [&](const Bytes& iwa) {
        return failureOf([&] { IWorkArchive::encode(iwa, resources); });
    };
    const std::uint64_t type = IWorkArchive::packageMetadataType;
    // A correct length passes, and the photo entry is rewritten.
    EXPECT_EQ(encoding(withInfo(Proto().varint(1, type).varint(3, payload.size()))), std::nullopt);
    EXPECT_EQ(encoding(withInfo(Proto().varint(1, type))), Case::malformed) << "no length";
    EXPECT_EQ(encoding(withInfo(Proto().varint(1, type).text(3, "12"))), Case::malformed)
        << "a length-delimited length";
    EXPECT_EQ(encoding(withInfo(Proto())), Case::malformed) << "an info without fields";
    // A length one past the remaining bytes is malformed.
    EXPECT_EQ(encoding(withInfo(Proto().varint(1, type).varint(3, payload.size() + 1))), Case::malformed);

    const Bytes group{0x0B, 0x0C};  // field 1 as a start and an end group
    EXPECT_EQ(failureOf([&] { IWorkArchive::parseFields(group); }), Case::unsupported);
    // Group wire types are refused as unsupported, also when they sit in a metadata message next
    // to an entry.
    EXPECT_EQ(failureOf([&] {
                  IWorkArchive::rewriteDataInfo(Proto(Proto().raw(group)).message(4, photoEntry()).bytes, {});
              }),
              Case::unsupported);
    EXPECT_EQ(failureOf([&] {
                  IWorkArchive::parseFields(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2});
              }),
              Case::malformed)
        << "a ten-byte key whose last byte is 2";
    // Each of these must fail: a zero key, key 6 with field number 0, wire type 7, a 64-bit field
    // with 2 of 8 bytes, a 32-bit field with 1 of 4, a payload of length 3 with 2 bytes, and a
    // varint key with no value.
    for (const Bytes& bad : {Bytes{0x00, 0x00}, Bytes{0x06}, Bytes{0x0F}, Bytes{0x09, 1, 2}, Bytes{0x0D, 1},
                             Bytes{0x0A, 3, 1, 2}, Bytes{0x08}}) {
        const auto failure = failureOf([&] { IWorkArchive::parseFields(bad); });
        EXPECT_TRUE(failure) << bad.size();
    }
}

TEST(IWorkDataReferences, ParseFieldsKeepsEveryEncoding) {
    const Bytes message = Proto()
                              .varint(1, 300)
                              .fixed32(2, 0x01020304)
                              .text(3, "ab")
                              .raw(Bytes{0x21, 1, 2, 3, 4, 5, 6, 7, 8})
                              .bytes;
    const auto fields = IWorkArchive::parseFields(message);
    ASSERT_EQ(fields.size(), 4u);
    // 300 is written 0xAC 0x02, and the fixed32 value comes back little-endian as 4, 3, 2, 1. 0x21
    // is field 4 with wire type 1, so eight bytes follow.
    EXPECT_EQ(fields[0], (IWorkArchive::Field{1, 0, {0x08, 0xAC, 0x02}, {}, 300}));
    EXPECT_EQ(fields[1], (IWorkArchive::Field{2, 5, {0x15, 4, 3, 2, 1}, {4, 3, 2, 1}, std::nullopt}));
    EXPECT_EQ(fields[2], (IWorkArchive::Field{3, 2, {0x1A, 2, 'a', 'b'}, {'a', 'b'}, std::nullopt}));
    EXPECT_EQ(fields[3].value, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // Key 18 * 8 + 2 = 146 encodes as 0x92 0x01, followed by length 1 and the payload.
    EXPECT_EQ(IWorkArchive::lengthDelimitedField(18, Bytes{7}), (Bytes{0x92, 0x01, 1, 7}));
}

TEST(IWorkDataReferences, AtMostAMillionFields) {
    Bytes message;
    // Each pair is field 1 as varint 0, so the message holds exactly maximumFields fields and one
    // more is malformed.
    for (int i = 0; i < 1'000'000; ++i) message.insert(message.end(), {0x08, 0x00});
    EXPECT_EQ(IWorkArchive::parseFields(message).size(), 1'000'000u);
    message.insert(message.end(), {0x08, 0x00});
    EXPECT_EQ(failureOf([&] { IWorkArchive::parseFields(message); }), Case::malformed);
}

TEST(IWorkDataReferences, DecodeReadsTheFirstMessageType) {
    const auto decoded = [](const Bytes& stream) {
        return IWorkArchive::decode(IWorkArchive::compress(stream));
    };
    // The type 10000 of the first info is returned, and the original stream also begins with that
    // type.
    EXPECT_EQ(decoded(object(1, {{10000, Bytes{0x08, 0x01}}})), 10000u);
    EXPECT_EQ(decoded(originalStream()), 10000u);
    const auto headerOnly = [](const Proto& header) {
        Bytes out = IWorkArchive::encodeVarint(header.bytes.size());
        put(out, header.bytes);
        return out;
    };
    // Each header-only stream has no payloads, so the header alone decides, and every case yields
    // none.
    EXPECT_EQ(decoded(headerOnly(Proto().varint(1, 5))), std::nullopt) << "no field 2";
    EXPECT_EQ(decoded(headerOnly(Proto().varint(2, 5))), std::nullopt) << "a field 2 that is no message";
    EXPECT_EQ(decoded(headerOnly(Proto().message(2, Proto().varint(3, 0)))), std::nullopt) << "no field 1";
    EXPECT_EQ(decoded(headerOnly(Proto().message(2, Proto().text(1, "x").varint(1, 3)))), std::nullopt)
        << "a first field 1 that is no varint";
    EXPECT_EQ(failureOf([] { IWorkArchive::decode(Bytes()); }), Case::malformed);
    // A header length of 5 with one byte left runs past the end.
    EXPECT_EQ(failureOf([&] { decoded(Bytes{5, 0x08}); }), Case::malformed) << "a header past the end";
}

TEST(IWorkDataReferences, Sha1Digests) {
    const auto empty = IWorkArchive::sha1Digest({}, {});
    // The empty inputs give equal 20-byte digests and zero counts.
    EXPECT_EQ(empty.originalDigest.size(), 20u);
    EXPECT_EQ(empty.originalDigest, empty.replacementDigest);
    EXPECT_EQ(empty.originalCount, 0);
    EXPECT_EQ(empty.replacementCount, 0);
    const auto abc = IWorkArchive::sha1Digest(testing_support::bytesOf("abc"), Bytes(10, 0));
    // The digest is compared against a fixed expected value, and the counts are the input lengths
    // 3 and 10.
    EXPECT_EQ(abc.originalDigest, (Bytes{0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                         0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D}));
    EXPECT_EQ(abc.originalCount, 3);
    EXPECT_EQ(abc.replacementCount, 10);
}

TEST(IWorkDataReferences, EveryTruncationFails) {
    Bytes small = object(1, {{10000, Proto().message(4, photoEntry()).bytes}});
    put(small, object(2, {{IWorkArchive::packageMetadataType,
                           metadata(photoEntry(), chartEntry(), noSizeEntry())}}));
    const Bytes iwa = IWorkArchive::compress(small);
    const Resources resources{
        {"Data/photo.jpg", IWorkArchive::sha1Digest(testing_support::bytesOf(photoBefore), Bytes{1})}};
    // This guards that the full input does rewrite something, so each failure below comes from the
    // cut.
    ASSERT_FALSE(IWorkArchive::encode(iwa, resources).members.empty());
    // Every proper prefix of the compressed file must fail decode. Encode skips length 0, because
    // an empty input is accepted and returns empty.
    for (std::size_t length = 0; length < iwa.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(iwa.begin(), iwa.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_TRUE(failureOf([&] { IWorkArchive::decode(cut); }));
        if (length > 0) {
            EXPECT_TRUE(failureOf([&] { IWorkArchive::encode(cut, resources); }));
        }
    }
}

TEST(IWorkDataReferences, EncodeTestsForCancellationPerObject) {
    const Bytes iwa = IWorkArchive::compress(originalStream());
    std::stop_source stop;
    // The stop is requested before the call and its token is scoped around it, so the check before
    // the first object throws Cancelled.
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(IWorkArchive::encode(iwa, {}), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
