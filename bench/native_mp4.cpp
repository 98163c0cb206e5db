// What the MP4 packet document's budgets cost: parsing a progressive movie of 5,000,000 samples and
// a fragmented file of 100,000 runs, both put together here with zeroed media bytes. The peak
// resident memory of the process after each run is reported beside the time.
//
// What the native MP4 writer costs: its throughput over a 1 GiB file put together here, progressive
// and fragmented, measuring and writing, with a codec that copies every packet, so that only the
// container work is timed; and the real recompression of a 10 s 320×240 VP9 MP4 at each level, with
// the signature of the same file, made by ffmpeg.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/scratch_folder.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "platform/runtime/transcode_cancellation.h"

namespace {

using zorvane::MP4PacketDocument;
using Atom = zorvane::ISOBaseMedia::Atom;
using Bytes = std::vector<std::uint8_t>;

void put(Bytes& bytes, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes box(const std::string& type, const Bytes& payload) { return Atom{type, payload}.encoded(); }

Bytes boxes(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes fullBox(const std::string& type, std::uint32_t versionFlags, const std::vector<std::uint64_t>& words) {
    Bytes payload;
    put(payload, versionFlags, 4);
    for (const auto word : words) put(payload, word, 4);
    return box(type, payload);
}

Bytes fileType() { return box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'}); }

// One vp09 track whose sample tables are given; a fragmented movie passes empty ones.
Bytes movie(const Bytes& tables, std::uint64_t duration, bool fragmented) {
    Bytes mvhd(100, 0);
    mvhd[15] = 100;  // timescale 100
    for (int i = 0; i < 4; ++i) mvhd[16 + i] = static_cast<std::uint8_t>(duration >> (24 - 8 * i));
    Bytes tkhd(84, 0);
    tkhd[15] = 1;  // track 1
    Bytes mdhd(24, 0);
    mdhd[15] = 100;
    Bytes hdlr(25, 0);
    std::copy_n("vide", 4, hdlr.begin() + 8);
    Bytes entry(78, 0);
    entry[7] = 1;   // data reference 1
    entry[25] = 64;  // 64 × 64
    entry[27] = 64;
    Bytes stsd;
    put(stsd, 0, 4);
    put(stsd, 1, 4);
    // An 8-bit profile 0 configuration, as the writer's colour check asks.
    const Bytes vpcC{1, 0, 0, 0, 0, 10, 0x80, 1, 1, 1, 0, 0};
    const auto configuration = box("vpcC", vpcC);
    entry.insert(entry.end(), configuration.begin(), configuration.end());
    const auto vp09 = box("vp09", entry);
    stsd.insert(stsd.end(), vp09.begin(), vp09.end());
    Bytes dref;
    put(dref, 0, 4);
    put(dref, 1, 4);
    const auto url = fullBox("url ", 1, {});
    dref.insert(dref.end(), url.begin(), url.end());
    const auto stbl = box("stbl", boxes({box("stsd", stsd), tables}));
    const auto minf = box("minf", boxes({box("dinf", box("dref", dref)), stbl}));
    const auto trak = box("trak", boxes({box("tkhd", tkhd), box("mdia", boxes({box("mdhd", mdhd), box("hdlr", hdlr), minf}))}));
    std::vector<Bytes> children{box("mvhd", mvhd), trak};
    if (fragmented) children.push_back(box("mvex", fullBox("trex", 0, {1, 1, 1, 1, 0})));
    return box("moov", boxes(children));
}

// 5,000,000 one-byte samples in chunks of 1,000, a key frame every 100.
Bytes progressive() {
    constexpr std::uint64_t samples = 5'000'000;
    constexpr std::uint64_t perChunk = 1'000;
    Bytes file = fileType();
    const std::uint64_t media = file.size() + 8;
    const auto mdat = box("mdat", Bytes(samples, 0));
    file.insert(file.end(), mdat.begin(), mdat.end());
    std::vector<std::uint64_t> offsets{samples / perChunk};
    for (std::uint64_t i = 0; i < samples / perChunk; ++i) offsets.push_back(media + i * perChunk);
    std::vector<std::uint64_t> keys{samples / 100};
    for (std::uint64_t i = 0; i < samples; i += 100) keys.push_back(i + 1);
    const auto tables = boxes({fullBox("stsz", 0, {1, samples}), fullBox("stco", 0, offsets),
                               fullBox("stsc", 0, {1, 1, perChunk, 1}), fullBox("stts", 0, {1, samples, 1}),
                               fullBox("stss", 0, keys)});
    const auto moov = movie(tables, samples / 100, false);
    file.insert(file.end(), moov.begin(), moov.end());
    return file;
}

// 100,000 runs of one one-byte sample, four to a fragment: one run per fragment would pass the
// document's 100,000 top-level boxes.
Bytes fragmented() {
    constexpr std::uint64_t fragments = 25'000;
    constexpr std::uint64_t runsPerFragment = 4;
    const auto empty = boxes({fullBox("stsz", 0, {0, 0}), fullBox("stco", 0, {0}), fullBox("stsc", 0, {0}),
                              fullBox("stts", 0, {0})});
    Bytes file = boxes({fileType(), movie(empty, 0, true)});
    for (std::uint64_t i = 0; i < fragments; ++i) {
        const auto tfhd = fullBox("tfhd", 0x020000, {1});
        const auto tfdt = fullBox("tfdt", 0, {i * runsPerFragment});
        const auto moofWith = [&](std::uint64_t dataOffset) {
            // The first run says where the data starts; the others follow it.
            std::vector<Bytes> traf{tfhd, tfdt, fullBox("trun", 0x000001, {1, dataOffset})};
            for (std::uint64_t r = 1; r < runsPerFragment; ++r) traf.push_back(fullBox("trun", 0, {1}));
            return box("moof", boxes({fullBox("mfhd", 0, {i + 1}), box("traf", boxes(traf))}));
        };
        // The run's data follows the moof and the mdat's header.
        const auto moof = moofWith(moofWith(0).size() + 8);
        const auto mdat = box("mdat", Bytes(runsPerFragment, 0));
        file.insert(file.end(), moof.begin(), moof.end());
        file.insert(file.end(), mdat.begin(), mdat.end());
    }
    return file;
}

double peakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void parse(benchmark::State& state, const Bytes& file) {
    for (auto _ : state) {
        auto document = MP4PacketDocument::parse(file, nullptr, nullptr);
        benchmark::DoNotOptimize(document.tracks.data());
    }
    state.counters["peakResidentMiB"] = peakResidentMiB();
}

void ProgressiveFiveMillionSamples(benchmark::State& state) {
    static const Bytes file = progressive();
    parse(state, file);
}
BENCHMARK(ProgressiveFiveMillionSamples)->Unit(benchmark::kMillisecond)->Iterations(3);

void FragmentedHundredThousandRuns(benchmark::State& state) {
    static const Bytes file = fragmented();
    parse(state, file);
}
BENCHMARK(FragmentedHundredThousandRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr std::uint64_t largeSampleSize = 65'536;
constexpr std::uint64_t largeSamples = (std::uint64_t{1} << 30) / largeSampleSize;
constexpr std::uint64_t largeRun = 16;  // samples a chunk, or a fragment

// 1 GiB of 64 KiB zeroed samples in chunks of 16, a key frame every 64.
Bytes largeProgressive() {
    Bytes file = fileType();
    const std::uint64_t media = file.size() + 16;
    const std::uint64_t chunks = largeSamples / largeRun;
    Bytes co64;
    put(co64, 0, 4);
    put(co64, chunks, 4);
    for (std::uint64_t i = 0; i < chunks; ++i) put(co64, media + i * largeRun * largeSampleSize, 8);
    std::vector<std::uint64_t> keys{largeSamples / 64};
    for (std::uint64_t i = 0; i < largeSamples; i += 64) keys.push_back(i + 1);
    const auto tables = boxes({fullBox("stsz", 0, {largeSampleSize, largeSamples}), box("co64", co64),
                               fullBox("stsc", 0, {1, 1, largeRun, 1}), fullBox("stts", 0, {1, largeSamples, 1}),
                               fullBox("stss", 0, keys)});
    const std::uint64_t length = 16 + largeSamples * largeSampleSize;
    put(file, 1, 4);
    file.insert(file.end(), {'m', 'd', 'a', 't'});
    put(file, length, 8);
    file.resize(file.size() + largeSamples * largeSampleSize, 0);
    const auto moov = movie(tables, largeSamples / 100, false);
    file.insert(file.end(), moov.begin(), moov.end());
    return file;
}

// The same samples as fragments of 16, one run each that lists its sizes.
Bytes largeFragmented() {
    const auto empty = boxes({fullBox("stsz", 0, {0, 0}), fullBox("stco", 0, {0}), fullBox("stsc", 0, {0}),
                              fullBox("stts", 0, {0})});
    Bytes file = boxes({fileType(), movie(empty, 0, true)});
    file.reserve(file.size() + largeSamples * (largeSampleSize + 8) + 4096);
    for (std::uint64_t i = 0; i < largeSamples / largeRun; ++i) {
        const auto moofWith = [&](std::uint64_t dataOffset) {
            std::vector<std::uint64_t> run{largeRun, dataOffset};
            run.insert(run.end(), largeRun, largeSampleSize);
            const auto traf = boxes({fullBox("tfhd", 0x020000, {1}), fullBox("tfdt", 0, {i * largeRun}),
                                     fullBox("trun", 0x000201, run)});
            return box("moof", boxes({fullBox("mfhd", 0, {i + 1}), box("traf", traf)}));
        };
        const auto moof = moofWith(moofWith(0).size() + 8);
        file.insert(file.end(), moof.begin(), moof.end());
        put(file, 8 + largeRun * largeSampleSize, 4);
        file.insert(file.end(), {'m', 'd', 'a', 't'});
        file.resize(file.size() + largeRun * largeSampleSize, 0);
    }
    return file;
}

// Hands every packet back as it came, so that only the container work is timed.
class CopyingCodec final : public MP4PacketDocument::PacketCodec {
public:
    explicit CopyingCodec(bool encoding) : encoding_(encoding) {}
    std::vector<std::uint8_t> transcode(std::span<const std::uint8_t> packet, bool, std::uint64_t) override {
        return encoding_ ? Bytes(packet.begin(), packet.end()) : Bytes();
    }
    std::array<std::uint8_t, 4> av1ConfigurationHeader() override { return {0x81, 0, 0, 0}; }
    std::array<std::int32_t, 6> colorInfo() const override { return {8, 1, 1, 1, 0, 0}; }

private:
    bool encoding_;
};

void writeLarge(benchmark::State& state, Bytes (*make)(), bool writing) {
    const brimvaler_bench::ScratchFolder folder("native-mp4");
    const Bytes file = make();
    const auto document = MP4PacketDocument::parse(file, nullptr, nullptr);
    CopyingCodec codec(writing);
    platform::TranscodeCancellation cancellation;
    const auto destination = writing ? std::optional(folder / "out.mp4") : std::nullopt;
    for (auto _ : state) {
        auto written = document.write(destination, zorvane::CompressionLevel::light, cancellation, nullptr, &codec);
        benchmark::DoNotOptimize(written.descriptor.nativeMP4);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void MeasuringProgressiveGiB(benchmark::State& state) { writeLarge(state, largeProgressive, false); }
BENCHMARK(MeasuringProgressiveGiB)->Unit(benchmark::kMillisecond)->Iterations(2);
void WritingProgressiveGiB(benchmark::State& state) { writeLarge(state, largeProgressive, true); }
BENCHMARK(WritingProgressiveGiB)->Unit(benchmark::kMillisecond)->Iterations(2);
void MeasuringFragmentedGiB(benchmark::State& state) { writeLarge(state, largeFragmented, false); }
BENCHMARK(MeasuringFragmentedGiB)->Unit(benchmark::kMillisecond)->Iterations(2);
void WritingFragmentedGiB(benchmark::State& state) { writeLarge(state, largeFragmented, true); }
BENCHMARK(WritingFragmentedGiB)->Unit(benchmark::kMillisecond)->Iterations(2);

const brimvaler_bench::ScratchFolder& clipFolder() {
    static const brimvaler_bench::ScratchFolder folder("native-mp4-clip");
    static const bool made = [] {
        brimvaler_bench::runFixtureCommand(
            "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -f lavfi -i "
            "sine=duration=10 -c:v libvpx-vp9 -deadline good -b:v 800k -c:a aac -f mp4 " +
            (folder / "clip.mp4").string());
        return true;
    }();
    (void)made;
    return folder;
}

// Arguments: the level's ordinal, light 0 to hard 2.
void RecompressTenSecondVP9(benchmark::State& state) {
    const auto& folder = clipFolder();
    const zorvane::CompressionLevel level = zorvane::CompressionLevel::allCases[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        (void)MP4PacketDocument::recompress(folder / "clip.mp4", folder / "out.mp4", level, nullptr);
    }
}
BENCHMARK(RecompressTenSecondVP9)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

void SignatureTenSecondVP9(benchmark::State& state) {
    const auto& folder = clipFolder();
    for (auto _ : state) benchmark::DoNotOptimize(MP4PacketDocument::signature(folder / "clip.mp4"));
}
BENCHMARK(SignatureTenSecondVP9)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
