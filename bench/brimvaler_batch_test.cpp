// The batch driver, run as a program on a folder of mixed files: one JSON line per collected file,
// paths escaped so that any name comes back byte for byte, a summary line, and exit code 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/json_line.h"
#include "engine/common/utf8.h"
#include "engine/files/file_collector.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/images/jpeg/jpeg_test_files.h"
#include "engine/vocabulary/image_format.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"
#include "tests/support/test_support.h"

// runDriver reads the test's own environment through this and copies it for the child, with the
// home variables replaced.
extern char** environ;

namespace {

using Path = std::filesystem::path;
using testing_support::Bytes;

// ---- Decoding what the driver wrote

// The string value of key in a one-line object, with the driver's escapes undone (a "\udcXX" is
// the byte XX of a name that is not UTF-8).
std::optional<std::string> stringField(const std::string& line, const std::string& key) {
    // The marker expects no space after the colon, the compact form JSONLine writes. Only the
    // first occurrence of the key is read.
    const std::string marker = "\"" + key + "\":\"";
    auto at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    std::string value;
    while (at < line.size()) {
        const char c = line[at++];
        // An unescaped quote ends the value. Reaching the end of the line without one yields
        // nullopt instead of a partial value.
        if (c == '"') return value;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        // A backslash as the last character has nothing to escape, so the line is rejected.
        if (at >= line.size()) return std::nullopt;
        const char e = line[at++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                value.push_back(e);
                break;
            case 'n':
                value.push_back('\n');
                break;
            case 'r':
                value.push_back('\r');
                break;
            case 't':
                value.push_back('\t');
                break;
            case 'b':
                value.push_back('\b');
                break;
            case 'f':
                value.push_back('\f');
                break;
            case 'u': {
                if (at + 4 > line.size()) return std::nullopt;
                const unsigned code = std::stoul(line.substr(at, 4), nullptr, 16);
                at += 4;
                if (code < 0x80 || (code >= 0xDC80 && code <= 0xDCFF)) {
                    value.push_back(static_cast<char>(code & 0xFF));
                } else {
                    return std::nullopt;
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<long long> numberField(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const auto at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    // std::stoll reads the leading digits and stops at the following comma or brace. A null value
    // throws std::invalid_argument instead of returning nullopt.
    return std::stoll(line.substr(at + marker.size()));
}

// The result includes the surrounding quotes, so tests can search for a whole path exactly as it
// appears in a line.
std::string escaped(std::string_view text) {
    std::string out;
    brimvaler_bench::appendJSONString(out, text);
    return out;
}

TEST(BatchDriverJSON, EveryNameIsEscapedIntoValidJSONAndComesBackByteForByte) {
    EXPECT_EQ(escaped("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(escaped("line\nbreak\ttab\x01\x7f"), "\"line\\nbreak\\ttab\\u0001\\u007f\"");
    EXPECT_EQ(escaped("caf\xc3\xa9 \xf0\x9f\x99\x82"), "\"caf\xc3\xa9 \xf0\x9f\x99\x82\"");
    EXPECT_EQ(escaped("bad\xff\xc3"), "\"bad\\udcff\\udcc3\"");
    EXPECT_EQ(escaped("\xed\xa0\x80"), "\"\\udced\\udca0\\udc80\"");  // an encoded surrogate is no UTF-8

    // The names mix quotes, a newline, control bytes and broken or cut-off UTF-8. Each must pass
    // through escape and stringField unchanged.
    const std::vector<std::string> names{"plain.png", "we\"ird\nname\xff.png", std::string("\x80\x01\x1f", 3),
                                         "\xe2\x82", "\xc3\xa9\xc3"};
    for (const auto& name : names) {
        const std::string line = "{\"path\":" + escaped(name) + "}";
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        // The whole line must validate as UTF-8 even when the name does not, because every stray
        // byte was escaped.
        EXPECT_TRUE(zorvane::isValidUTF8(bytes)) << line;
        // A raw newline would split one record over two lines of output, which runDriver's line
        // splitting would miscount.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(stringField(line, "path"), name);
    }
}

// JSON has no literal for NaN or infinity, so decimal writes null for them. Finite values get
// three decimals, as 1.500 shows.
TEST(BatchDriverJSON, ANumberThatIsNotFiniteIsWrittenAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(brimvaler_bench::JSONLine()
                  .decimal("nan", std::numeric_limits<double>::quiet_NaN())
                  .decimal("inf", inf)
                  .decimal("negative", -inf)
                  .decimal("finite", 1.5)
                  .finish(),
              "{\"nan\":null,\"inf\":null,\"negative\":null,\"finite\":1.500}");
}

// ---- Running the driver

struct DriverRun {
    // exitCode stays −1 if the pipe or fork failed or the child did not exit normally, for example
    // when the watchdog killed it.
    int exitCode = -1;
    bool timedOut = false;
    std::vector<std::string> lines;
};

// Runs the driver with HOME and XDG_DATA_HOME in home (its state under HOME too), under a generous watchdog
// that kills it. stoppedAtStart: the driver starts with a SIGTERM already pending, as if stopped at once.
DriverRun runDriver(const std::vector<std::string>& arguments, const Path& home, bool stoppedAtStart = false,
                    const Path& driver = testing_support::builtFile(BRIMVALER_BATCH_DRIVER)) {
    // Only the child's stdout is captured. Its stderr, where usage errors go, stays attached to
    // the test's stderr.
    DriverRun run;
    int pipes[2];
    // O_CLOEXEC keeps the read end out of the driver after exec. The write end is dup2'd onto
    // stdout, and the copy made by dup2 does not carry the flag.
    if (::pipe2(pipes, O_CLOEXEC) != 0) return run;

    // All three home variables are dropped, but only HOME and XDG_DATA_HOME are set again. The
    // driver therefore sees no XDG_STATE_HOME and keeps its state under the temporary HOME.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") ||
            text.starts_with("XDG_STATE_HOME=")) {
            continue;
        }
        environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    std::vector<char*> envp;
    // envp and argv point into the environment and args strings. Both vectors are locals that stay
    // alive until execve copies them.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{driver.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Only async-signal-safe calls between fork and exec. A blocked signal stays pending across
    // exec, so the driver finds it before it does anything.
    const pid_t pid = ::fork();
    // This is the child: it redirects stdout and execs. If execve returns, the exit code is 127,
    // which expectOneLinePerCollectedFile reports as a wrong exit code.
    if (pid == 0) {
        if (stoppedAtStart) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &set, nullptr);
            ::kill(::getpid(), SIGTERM);
        }
        ::dup2(pipes[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipes[1]);
    // The parent closed its write end first; otherwise the read loop would never see end-of-file.
    // If fork failed, the read end is closed too and the run is returned empty.
    if (pid < 0) {
        ::close(pipes[0]);
        return run;
    }

    // The three-minute deadline covers the whole run, not each read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::string output;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the time is used up, the child is killed with SIGKILL and the loop stops. Output
        // read so far is kept and still split into lines.
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd poller{pipes[0], POLLIN, 0};
        // A poll timeout or an interrupted poll loops back. The time left is recomputed, so an
        // expired deadline reaches the kill branch on the next pass.
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(pipes[0], buffer, sizeof buffer);
        // read returns 0 once every writer has closed the pipe, normally when the driver exits. An
        // error also ends the loop.
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipes[0]);
    // The child is reaped in every case, including after SIGKILL, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit sets exitCode; a child ended by a signal leaves it at −1.
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    std::istringstream stream(output);
    // Splitting on '\n' gives one record per line, because the driver escapes newlines inside
    // paths. A last line without a trailing newline is still kept.
    for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
    return run;
}

// ---- A folder of mixed files

Bytes tinyPNG() {
    using zorvane::PNGChunk;
    const Bytes header{0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0};  // 2 x 2, 8-bit RGB
    Bytes raw;
    for (int row = 0; row < 2; ++row) {
        // Each row is a filter byte of 0 followed by 2 pixels × 3 channels. Row 0 holds 0, 20, …,
        // 100, and row 1 holds 40, …, 140.
        raw.push_back(0);  // no filter
        for (int i = 0; i < 6; ++i) raw.push_back(static_cast<std::uint8_t>(40 * row + 20 * i));
    }
    // compressBound gives the largest possible output size. compress then lowers size to the bytes
    // actually written, and resize trims the buffer to match.
    uLongf size = compressBound(raw.size());
    Bytes deflated(size);
    compress(deflated.data(), &size, raw.data(), raw.size());
    deflated.resize(size);
    const std::vector<PNGChunk> chunks{{"IHDR", header}, {"IDAT", deflated}, {"IEND", {}}};
    return PNGChunk::assemble(chunks);
}

Bytes tinyGIF() {
    // A 1 x 1 GIF with a two-colour table.
    return Bytes{'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0,   0,
                 0,   0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0,    0x3B};
}

// A one-page document whose objects are written as plain text.
const char* const pdfText =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

// Each test gets a fresh home and work folder, so runs cannot see one another's files or state.
class BatchDriver : public ::testing::Test {
protected:
    testing_support::TempDir home;
    testing_support::TempDir work;
    Path folder = work / "mixed";
    // The name holds a quote, a newline and the byte 0xFF, which exercise every escaping path in a
    // real run.
    Path strangeName = folder / "we\"ird\nname\xff.png";

    BatchDriver() {
        std::filesystem::create_directories(folder);
        testing_support::writeFile(folder / "tiny.png", tinyPNG());
        testing_support::writeFile(folder / "tiny.gif", tinyGIF());
        testing_support::writeFile(strangeName, tinyPNG());
        // A dot file, which the compress test expects to be left out of the output.
        testing_support::writeFile(folder / ".hidden.png", tinyPNG());
        testing_support::writeFile(folder / "paper.pdf", std::string_view(pdfText));
        testing_support::writeFile(folder / "notes.txt", std::string_view("plain text\n"));
        ::mkfifo((folder / "pipe").c_str(), 0600);
        // A symbolic link to tiny.png. The compress test names it on the command line and expects
        // no line for it.
        std::filesystem::create_symlink(folder / "tiny.png", folder / "link.png");
    }

    // Checks the run against what the collector finds for the same arguments.
    // collected: what the collector found before the run (a conversion adds files).
    void expectOneLinePerCollectedFile(const DriverRun& run, const std::vector<Path>& arguments,
                                       zorvane::FileCollector::Mode mode,
                                       std::optional<std::vector<Path>> collectedBefore = std::nullopt) {
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0);
        // Conversions create files, such as tiny.jpg, that collecting again after the run would
        // count. For those runs, the caller passes the list taken beforehand.
        const auto collected =
            collectedBefore ? *collectedBefore : zorvane::FileCollector::collect(arguments, mode).files;
        ASSERT_FALSE(run.lines.empty());
        const std::string summary = run.lines.back();
        EXPECT_NE(summary.find("\"summary\":true"), std::string::npos) << summary;
        // A run that was not stopped must report that collection finished.
        EXPECT_NE(summary.find("\"collectionCut\":false"), std::string::npos) << summary;
        EXPECT_EQ(numberField(summary, "files"), static_cast<long long>(collected.size()));

        std::map<std::string, int> seen;
        // Every line except the last (the summary) must carry a path and a result.
        for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
            const auto path = stringField(run.lines[i], "path");
            ASSERT_TRUE(path.has_value()) << run.lines[i];
            EXPECT_TRUE(stringField(run.lines[i], "result").has_value()) << run.lines[i];
            ++seen[*path];
        }
        // An exact count, together with the once-per-file check below, means no file was reported
        // twice and nothing extra was printed.
        EXPECT_EQ(run.lines.size(), collected.size() + 1);
        for (const auto& file : collected) EXPECT_EQ(seen[file.string()], 1) << file;
    }
};

TEST_F(BatchDriver, CompressesAMixedFolderWithOneLinePerCollectedFileAndTouchesNothingItCannotImprove) {
    // The folder is given together with three of its own entries named again. The expected lines
    // come from the collector run on this same list.
    const std::vector<Path> arguments{folder, folder / "notes.txt", folder / "pipe", folder / "link.png"};
    std::vector<std::string> args{"--level", "optimal"};
    for (const auto& argument : arguments) args.push_back(argument.string());
    const DriverRun run = runDriver(args, home.path());
    expectOneLinePerCollectedFile(run, arguments, zorvane::FileCollector::Mode::compress);

    const std::string all = [&] {
        std::string joined;
        for (const auto& line : run.lines) joined += line + "\n";
        return joined;
    }();
    // Searching for the escaped form confirms the odd name was written so it can be read back.
    EXPECT_NE(all.find(escaped(strangeName.string())), std::string::npos);
    EXPECT_NE(all.find(escaped((folder / "pipe").string())), std::string::npos);
    EXPECT_EQ(all.find(escaped((folder / "link.png").string())), std::string::npos);
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    // The file must still hold exactly the bytes the fixture wrote.
    EXPECT_EQ(testing_support::readFile(folder / "tiny.png"), tinyPNG());
    EXPECT_TRUE(std::filesystem::is_fifo(folder / "pipe"));
}

TEST_F(BatchDriver, ADryRunAndAConversionRunToo) {
    // This dry run uses a non-default level and effort, and reports on the same files as a real
    // compress run would.
    const DriverRun dry =
        runDriver({"--dry-run", "--level", "hard", "--effort", "standard", folder.string()}, home.path());
    expectOneLinePerCollectedFile(dry, {folder}, zorvane::FileCollector::Mode::compress);

    const auto convertible = [&] {
        return zorvane::FileCollector::collect({folder}, zorvane::FileCollector::Mode::convert).files;
    };
    // The list is taken before the JPEG conversion, which adds tiny.jpg and the odd name's JPEG to
    // the folder.
    auto before = convertible();
    const DriverRun converted = runDriver({"--convert", "jpeg", folder.string()}, home.path());
    expectOneLinePerCollectedFile(converted, {folder}, zorvane::FileCollector::Mode::convert, before);
    // The source of a conversion is left as it was; only copies are written beside it.
    EXPECT_EQ(testing_support::readFile(strangeName), tinyPNG());
    EXPECT_TRUE(std::filesystem::exists(folder / "tiny.jpg"));
    EXPECT_TRUE(std::filesystem::exists(Path(strangeName).replace_extension("jpg")));

    // Every file that converts gets its copy: the still PNGs, the GIF and the JPEG made above.
    before = convertible();
    const DriverRun webp = runDriver({"--convert", "webp", folder.string()}, home.path());
    expectOneLinePerCollectedFile(webp, {folder}, zorvane::FileCollector::Mode::convert, before);
    // Every collected file, including the JPEGs made by the previous run, is expected to convert.
    for (std::size_t i = 0; i + 1 < webp.lines.size(); ++i) {
        EXPECT_EQ(stringField(webp.lines[i], "result"), "converted") << webp.lines[i];
    }
    // tiny.png, tiny.gif and tiny.jpg share a name: later copies take the next numbers.
    for (const Path& copy : {folder / "tiny.webp", folder / "tiny 2.webp", folder / "tiny 3.webp",
                             Path(strangeName).replace_extension("webp")}) {
        // detectFile checks the copy's contents, not just its extension.
        EXPECT_EQ(zorvane::ImageFormat::detectFile(copy), zorvane::ImageFormat::webp) << copy;
    }
}

// A conversion's line says whether the copy left auxiliary images behind: a JPEG whose MPF index
// lists a gain map loses it in a PNG copy; a plain one has nothing to lose.
TEST_F(BatchDriver, AConversionLineSaysWhetherTheCopyLeftAuxiliaryImagesOut) {
    testing_support::TempDir making;
    // The two arguments, 90 and 40, differ between the main picture and the grayscale image packed
    // into hdr.jpg with it.
    const Bytes photo = zorvane::jpeg_testing::photoJPEG(making.path(), 90);
    const Bytes gainMap = zorvane::jpeg_testing::photoJPEG(making.path(), 40, "-grayscale");
    ASSERT_FALSE(photo.empty() || gainMap.empty());
    const Path photos = work / "photos";
    std::filesystem::create_directories(photos);
    testing_support::writeFile(photos / "plain.jpg", photo);
    testing_support::writeFile(photos / "hdr.jpg", zorvane::jpeg_testing::mpfFile(photo, {gainMap}));
    const DriverRun run = runDriver({"--convert", "png", photos.string()}, home.path());
    expectOneLinePerCollectedFile(run, {photos}, zorvane::FileCollector::Mode::convert,
                                  std::vector<Path>{photos / "hdr.jpg", photos / "plain.jpg"});
    std::map<std::string, std::string> lines;
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i)
        lines[Path(stringField(run.lines[i], "path").value_or("")).filename()] = run.lines[i];
    // hdr.jpg carries a second image in its MPF index and plain.jpg does not; each line's
    // auxiliaryImagesLeftOut must match.
    for (const auto& [name, leftOut] : {std::pair{"hdr.jpg", true}, std::pair{"plain.jpg", false}}) {
        const std::string& line = lines[name];
        EXPECT_EQ(stringField(line, "result"), "converted") << line;
        EXPECT_NE(line.find(std::string("\"auxiliaryImagesLeftOut\":") + (leftOut ? "true" : "false")),
                  std::string::npos)
            << line;
    }
}

TEST_F(BatchDriver, ConvertsVideosAndAnimationsToMP4WithOneOutcomeEach) {
    const Path videos = home.path() / "videos";
    std::filesystem::create_directories(videos);
    // The shared ffmpeg arguments: one second of test video and a sine tone, encoded as H.264 and
    // AAC.
    const std::string clip =
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 "
        "-c:v libx264 -pix_fmt yuv420p -c:a aac ";
    ASSERT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error " + clip +
                                            testing_support::shellQuoted(videos / "clip.mov")));
    ASSERT_TRUE(testing_support::runCommand("ffmpeg -nostdin -v error " + clip +
                                            testing_support::shellQuoted(videos / "already.mp4")));
    testing_support::writeFile(videos / "tiny.gif", tinyGIF());
    testing_support::writeFile(videos / "notes.txt", std::string_view("plain text\n"));
    // The subtitle file lies outside the videos folder, so the collector never sees it.
    const Path cues = home.path() / "cues.srt";
    testing_support::writeFile(cues, std::string_view("1\n00:00:00,200 --> 00:00:00,500\nHello\n\n"));
    // styled.mkv carries one ASS subtitle track tagged jpn, which the test expects the MP4 copy to
    // leave out.
    ASSERT_TRUE(testing_support::runCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -i " +
        testing_support::shellQuoted(cues) +
        " -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -c:s ass -metadata:s:s:0 language=jpn " +
        testing_support::shellQuoted(videos / "styled.mkv")));
    const auto before =
        zorvane::FileCollector::collect({videos}, zorvane::FileCollector::Mode::convert).files;
    const DriverRun run = runDriver({"--convert", "mp4", videos.string()}, home.path());
    expectOneLinePerCollectedFile(run, {videos}, zorvane::FileCollector::Mode::convert, before);
    std::map<std::string, std::string> results;
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        results[Path(*stringField(run.lines[i], "path")).filename().string()] =
            stringField(run.lines[i], "result").value_or("");
    }
    EXPECT_EQ(results["clip.mov"], "converted");
    EXPECT_EQ(results["tiny.gif"], "converted");
    EXPECT_EQ(results["styled.mkv"], "converted");
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        if (Path(*stringField(run.lines[i], "path")).filename() == "styled.mkv") {
            // The driver writes each left-out track as its position, then its language and format
            // in parentheses, as "1 (jpn, ASS)".
            EXPECT_EQ(stringField(run.lines[i], "subtitleTracksLeftOut"), "1 (jpn, ASS)") << run.lines[i];
        }
    }
    // The test expects this file to end failed rather than converted.
    EXPECT_EQ(results["already.mp4"], "failed");
    EXPECT_TRUE(std::filesystem::exists(videos / "clip.mp4"));
    EXPECT_TRUE(std::filesystem::exists(videos / "tiny.mp4"));
}

TEST_F(BatchDriver, AStopWhileCollectingIsSaidInTheSummary) {
    const DriverRun run = runDriver({"--level", "optimal", folder.string()}, home.path(), true);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    // With SIGTERM pending from the start, collection stops before any file, so the summary is the
    // only line.
    ASSERT_EQ(run.lines.size(), 1u);
    const std::string& summary = run.lines.back();
    EXPECT_NE(summary.find("\"collectionCut\":true"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"cancelled\":true"), std::string::npos) << summary;
    EXPECT_EQ(numberField(summary, "files"), 0);
    // A stopped run must leave the folder's files untouched.
    EXPECT_EQ(testing_support::readFile(folder / "tiny.png"), tinyPNG());
}

TEST_F(BatchDriver, HelpPrintsTheUsageAndSucceeds) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--level", "hard", "-h"}}) {
        const DriverRun run = runDriver(args, home.path());
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0);
        // Help goes to stdout, unlike a usage error, so the captured output has lines.
        ASSERT_FALSE(run.lines.empty());
        EXPECT_TRUE(run.lines.front().starts_with("usage: brimvaler-batch")) << run.lines.front();
    }
}

TEST_F(BatchDriver, RefusesAWrongCommandLine) {
    // These cases cover an unknown level, target or effort, a mixed mode, a compress-only flag
    // with --convert, missing paths and an unknown option.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--level", "extreme", folder.string()},
                                               {"--convert", "bmp", folder.string()},
                                               {"--level", "hard", "--convert", "png", "x"},
                                               {"--dry-run", "--convert", "png", "x"},
                                               {"--effort", "extreme", "x"},
                                               {"--effort", "standard", "--convert", "png", "x"},
                                               {"--level", "hard"},
                                               {"--frobnicate", "x"}}) {
        const DriverRun run = runDriver(args, home.path());
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 2);
        // A usage error writes only to stderr, so nothing reaches the captured stdout.
        EXPECT_TRUE(run.lines.empty());
    }
}

// ---- The installed program

// The build installed into a staging folder as a package installs it, with the batch driver placed
// in its bin folder beside the application: the engine there finds the installed helpers, and no
// installed program holds a path into the build folder, so the build's own helpers are out of reach.
class InstalledLayout : public ::testing::Test {
protected:
    testing_support::TempDir home;
    testing_support::TempDir work;
    testing_support::TempDir stage;
    // The prefix lies inside the staging folder, so everything the install writes can be scanned
    // and then deleted.
    Path prefix = stage / "usr";
    Path helpers = prefix / "libexec" / "brimvaler";
    Path driver = prefix / "bin" / "brimvaler-batch";

    void install() {
        using testing_support::shellQuoted;
        ASSERT_TRUE(testing_support::runCommand(
            "DESTDIR=" + shellQuoted(stage.path()) + " " + shellQuoted(BRIMVALER_CMAKE) + " --install " +
            shellQuoted(testing_support::buildFolder()) + " --prefix /usr --strip"));
        // copy_file without options throws if the target exists, which each fresh staging folder
        // avoids.
        std::filesystem::copy_file(testing_support::builtFile(BRIMVALER_BATCH_DRIVER), driver);
    }

    // The page is 600 × 400 and is written into the work folder under the given name.
    Path photoPDF(const std::string& name) {
        const Path url = work / name;
        testing_support::pdf::writePhotoPage(url, 600, 400);
        return url;
    }

    // A photo-like picture, smooth gradients under grain, as a PNG.
    // A run of the installed driver on one file that ends failed, naming the missing helper.
    void expectMissingHelper(const std::vector<std::string>& arguments, const Path& file,
                             const std::string& helper) {
        // This runs the copy in the staged bin folder, not the built driver.
        const DriverRun run = runDriver(arguments, home.path(), false, driver);
        ASSERT_FALSE(run.timedOut);
        const auto lines = linesByPath(run);
        const auto line = lines.find(file.string());
        ASSERT_NE(line, lines.end()) << file;
        EXPECT_EQ(stringField(line->second, "result"), "failed") << line->second;
        // The expected detail is the error's case name, a colon, then the full path of the helper
        // that is gone.
        EXPECT_EQ(stringField(line->second, "detail"),
                  "installationIncomplete: " + (helpers / helper).string())
            << line->second;
    }
    // This builds a 256 × 192 RGB photo-like PNG.
    Path photoPNG(const std::string& name) {
        Bytes pixels;
        std::uint32_t seed = 7;
        for (int y = 0; y < 192; ++y) {
            for (int x = 0; x < 256; ++x) {
                // The seed is advanced once per pixel from a fixed start, so every call gives the
                // same picture.
                seed = seed * 1664525 + 1013904223;
                // The top 4 bits give grain from 0 to 15. At most, 199 + 15 = 214, which still
                // fits in a byte.
                const int grain = static_cast<int>(seed >> 28);
                pixels.insert(pixels.end(), {std::uint8_t(x * 200 / 256 + grain),
                                             std::uint8_t(y * 200 / 192 + grain), std::uint8_t(120 + grain)});
            }
        }
        const Path png = work / name;
        // The header uses bit depth 8 and colour type 2 (RGB), and each row of pixel data is 256 ×
        // 3 bytes.
        testing_support::writeFile(
            png, testing_support::pngFile(
                     {testing_support::pngHeader(256, 192, 8, 2),
                      testing_support::pngChunk("IDAT", testing_support::pngImageData(pixels, 256 * 3)),
                      testing_support::pngChunk("IEND", {})}));
        return png;
    }

    // The same picture as a HEIC of high quality.
    Path photoHEIC(const std::string& name) {
        // The intermediate PNG gets its own name and is removed once encoded, so only the HEIC is
        // left in the folder.
        const Path png = photoPNG(name + ".png");
        const Path heic = work / name;
        // This is EXPECT, not ASSERT: a failed encoder run is recorded, and the test continues
        // with whatever file exists.
        EXPECT_TRUE(testing_support::runCommand("heif-enc -q 98 -o " + testing_support::shellQuoted(heic) +
                                                " " + testing_support::shellQuoted(png)));
        std::filesystem::remove(png);
        return heic;
    }

    // Lines without a path, such as the summary, are skipped. A repeated path keeps its last line.
    static std::map<std::string, std::string> linesByPath(const DriverRun& run) {
        std::map<std::string, std::string> found;
        for (const std::string& line : run.lines) {
            if (auto path = stringField(line, "path")) found[*path] = line;
        }
        return found;
    }
};

TEST_F(InstalledLayout, ItsOwnHelpersCompressAPDFAndAHEICAndAMissingOneIsNamed) {
    ASSERT_NO_FATAL_FAILURE(install());
    // The helpers must sit in the private libexec folder and must not appear in bin.
    for (const char* helper :
         {"brimvaler-pdf-worker", "brimvaler-heic-worker", "brimvaler-thumbnail-worker"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(helpers / helper)) << helper;
        EXPECT_FALSE(std::filesystem::exists(prefix / "bin" / helper)) << helper << " is on the users' PATH";
    }
    const std::string buildPath = testing_support::buildFolder().string();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stage.path())) {
        // The driver is skipped because it was copied from the build, not installed.
        if (!entry.is_regular_file() || entry.path() == driver) continue;
        const Bytes bytes = testing_support::readFile(entry.path());
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), buildPath.begin(), buildPath.end()), bytes.end())
            << entry.path() << " holds the build folder's path";
    }

    // A staged install must not write the desktop's MIME cache.
    EXPECT_FALSE(std::filesystem::exists(prefix / "share/applications/mimeinfo.cache"))
        << "a staged install touched the desktop's caches";

    const Path pdf = photoPDF("holiday.pdf");
    const Path heic = photoHEIC("photo.heic");
    const DriverRun run =
        runDriver({"--level", "optimal", pdf.string(), heic.string()}, home.path(), false, driver);
    ASSERT_FALSE(run.timedOut);
    const auto found = linesByPath(run);
    for (const Path& file : {pdf, heic}) {
        const auto line = found.find(file.string());
        ASSERT_NE(line, found.end()) << file;
        // With the staged helpers present, both the PDF and the HEIC are expected to compress.
        EXPECT_EQ(stringField(line->second, "result"), "compressed") << line->second;
    }

    // Without its PDF helper the installation says what it misses, not that the file is bad.
    std::filesystem::remove(helpers / "brimvaler-pdf-worker");
    const Path another = photoPDF("another.pdf");
    // The PDF helper is now gone, so the PDF must fail naming that helper.
    expectMissingHelper({"--level", "optimal", another.string()}, another, "brimvaler-pdf-worker");

    // A conversion says the same of its HEIC helper: the picture is not at fault.
    std::filesystem::remove(helpers / "brimvaler-heic-worker");
    const Path png = photoPNG("drawing.png");
    expectMissingHelper({"--convert", "heic", png.string()}, png, "brimvaler-heic-worker");
    // A failed conversion must leave no partial copy behind.
    EXPECT_FALSE(std::filesystem::exists(work / "drawing.heic")) << "a copy was left behind";
}

// Installed into the system itself (no DESTDIR) into a prefix of its own, whose data folder comes
// first as /usr/local's does, beside a folder with a picture viewer: the desktop asked what opens
// a picture or a document names the viewer and nothing, never Brimvaler, whose entry still takes
// files to be chosen from "Open With Other Application".
TEST_F(InstalledLayout, ASystemInstallMakesBrimvalerTheDefaultForNothing) {
    using testing_support::shellQuoted;
    // The shell's install script is run directly with its own prefix and without DESTDIR, as a
    // system install would be.
    const Path shellScript = testing_support::buildFolder() / "app" / "shell" / "cmake_install.cmake";
    ASSERT_TRUE(testing_support::runCommand("env -u DESTDIR " + shellQuoted(BRIMVALER_CMAKE) +
                                            " -DCMAKE_INSTALL_PREFIX=" + shellQuoted(prefix) + " -P " +
                                            shellQuoted(shellScript)));
    // The system install is expected to have built the icon theme cache under the prefix.
    EXPECT_TRUE(std::filesystem::exists(prefix / "share/icons/hicolor/icon-theme.cache"));
    const Path entry = prefix / "share/applications/com.quendalworks.brimvaler.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));

    const Path viewer = home / "viewer-data";
    std::filesystem::create_directories(viewer / "applications");
    testing_support::writeFile(viewer / "applications/picture-viewer.desktop",
                               "[Desktop Entry]\nType=Application\nName=Picture Viewer\nExec=true %U\n"
                               "MimeType=image/png;\n");
    // As the viewer's package left it.
    ASSERT_TRUE(
        testing_support::runCommand("update-desktop-database " + shellQuoted(viewer / "applications")));
    std::filesystem::create_directories(home / "config-dirs");
    // gio runs with its data search path limited to the prefix's share folder first and the
    // viewer's folder second. The data and config homes point into the temporary home. Its output
    // and errors go to a file that is returned as text.
    const auto gioMime = [&](const std::string& type) {
        const Path answer = work / "gio.txt";
        EXPECT_TRUE(testing_support::runCommand(
            "{ env -u XDG_CURRENT_DESKTOP XDG_DATA_DIRS=" + shellQuoted(prefix / "share") + ":" +
            shellQuoted(viewer) + " XDG_DATA_HOME=" + shellQuoted(home / "data") +
            " XDG_CONFIG_HOME=" + shellQuoted(home / "config") +
            " XDG_CONFIG_DIRS=" + shellQuoted(home / "config-dirs") + " PATH=" + shellQuoted(prefix / "bin") +
            ":\"$PATH\" gio mime " + type + " > " + shellQuoted(answer) + " 2>&1; }"));
        const Bytes text = testing_support::readFile(answer);
        return std::string(text.begin(), text.end());
    };
    const std::string png = gioMime("image/png");
    EXPECT_NE(png.find("Default application for \xE2\x80\x9Cimage/png\xE2\x80\x9D: picture-viewer.desktop"),
              std::string::npos)
        << png;
    // The application's entry must not be offered as the default for PNG.
    EXPECT_EQ(png.find("brimvaler"), std::string::npos) << png;
    const std::string docx =
        gioMime("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    // The document type has no default at all, so installing the entry must not claim it.
    EXPECT_NE(docx.find("No default applications for"), std::string::npos) << docx;
    EXPECT_EQ(docx.find("brimvaler"), std::string::npos) << docx;

    // Nothing was set as anyone's choice either.
    for (const auto& item : std::filesystem::recursive_directory_iterator(stage.path())) {
        const std::string name = item.path().filename().string();
        EXPECT_TRUE(name != "mimeapps.list" && name != "defaults.list") << item.path();
    }
    // A valid entry that is shown and takes files: what the chooser of all applications lists.
    EXPECT_TRUE(testing_support::runCommand("desktop-file-validate " + shellQuoted(entry)));
    const Bytes bytes = testing_support::readFile(entry);
    const std::string text(bytes.begin(), bytes.end());
    // %F lets the entry take several local files at once.
    EXPECT_NE(text.find("\nExec=brimvaler %F\n"), std::string::npos) << text;
    // Each of these keys would either register MIME types or hide the entry, so none may appear.
    for (const char* key : {"MimeType=", "NoDisplay=", "Hidden=", "OnlyShowIn=", "NotShowIn="})
        EXPECT_EQ(text.find(std::string("\n") + key), std::string::npos) << key;
}

}  // namespace
