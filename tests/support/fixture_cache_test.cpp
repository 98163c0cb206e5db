/*
 * Tests cachedFixture and runCachedTool with the cache pointed at a fresh temporary folder through
 * BRIMVALER_FIXTURE_CACHE. FixtureCacheTest counts how often a make callback runs, so a test can
 * tell a cache hit from a new make. CachedToolTest puts a shell script first on PATH that logs
 * each run to a file and writes its own text. Reinstalling that script with other text changes the
 * tool's identity. The cases cover reuse, keying by recipe and extension, failed makes, existing
 * outputs, concurrent makes, and arguments that read files.
 */
#include "tests/support/fixture_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

class FixtureCacheTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir cache;
    // Must be declared after cache, because members are initialised in declaration order and this
    // one reads cache.path().
    ScopedEnvVar cacheFolder{"BRIMVALER_FIXTURE_CACHE", cache.path().string()};
    // Recipes unique to this process, so no entry of an earlier run answers.
    std::string recipe(const std::string& name) const { return dir.path().string() + '\n' + name; }

    // Incremented by every writer call, whether that call reports success or not.
    int makes = 0;
    // The returned callback writes the text even when it reports failure, so a failed make still
    // leaves a file behind.
    std::function<bool(const fs::path&)> writer(const std::string& text, bool succeed = true) {
        return [this, text, succeed](const fs::path& path) {
            ++makes;
            writeFile(path, text);
            return succeed;
        };
    }
};

TEST_F(FixtureCacheTest, TheBuildFolderHoldsTheCacheUnlessAnotherIsChosen) {
    EXPECT_EQ(fixtureCacheFolder(), cache.path());
    ::unsetenv("BRIMVALER_FIXTURE_CACHE");
    const auto folder = fixtureCacheFolder();
    ASSERT_TRUE(folder.has_value());
    // Once the variable is unset, the chosen folder must sit directly inside the build folder,
    // which CMakeCache.txt identifies.
    EXPECT_TRUE(fs::is_regular_file(folder->parent_path() / "CMakeCache.txt"));
}

TEST_F(FixtureCacheTest, ARecipeIsMadeOnceAndEveryCopyIsWhole) {
    ASSERT_TRUE(cachedFixture(dir / "a.mp4", recipe("clip"), writer("first bytes")));
    // Same recipe and extension, so this is a cache hit: the writer is not called and b gets the
    // first bytes.
    ASSERT_TRUE(cachedFixture(dir / "b.mp4", recipe("clip"), writer("other bytes")));
    EXPECT_EQ(makes, 1);
    EXPECT_EQ(readFile(dir / "b.mp4"), bytesOf("first bytes"));

    // A test may edit its copy in place; the next one still gets the bytes as made.
    writeFile(dir / "b.mp4", "patched");
    // Writing to b leaves the cache entry unchanged, so c still receives the bytes as first made.
    ASSERT_TRUE(cachedFixture(dir / "c.mp4", recipe("clip"), writer("other bytes")));
    EXPECT_EQ(readFile(dir / "c.mp4"), bytesOf("first bytes"));
}

TEST_F(FixtureCacheTest, AnotherRecipeOrExtensionIsMadeAnew) {
    ASSERT_TRUE(cachedFixture(dir / "a.mp4", recipe("clip"), writer("mp4")));
    // Same recipe with a .webm output is a separate entry, which brings the count to three makes.
    ASSERT_TRUE(cachedFixture(dir / "a.webm", recipe("clip"), writer("webm")));
    ASSERT_TRUE(cachedFixture(dir / "b.mp4", recipe("clip with sound"), writer("sound")));
    EXPECT_EQ(makes, 3);
    EXPECT_EQ(readFile(dir / "a.webm"), bytesOf("webm"));
    EXPECT_EQ(readFile(dir / "b.mp4"), bytesOf("sound"));
}

TEST_F(FixtureCacheTest, AFailedMakeIsReportedAndNeverCached) {
    EXPECT_FALSE(cachedFixture(dir / "a.mp4", recipe("broken"), writer("half a file", false)));
    EXPECT_FALSE(cachedFixture(dir / "b.mp4", recipe("broken"), writer("half a file", false)));
    // Neither failure was cached, so both calls ran the make.
    EXPECT_EQ(makes, 2);
}

TEST_F(FixtureCacheTest, AnExistingOutputIsLeftToTheTool) {
    ASSERT_TRUE(cachedFixture(dir / "a.mp4", recipe("clip"), writer("made")));
    writeFile(dir / "b.mp4", "already there");
    // A tool that refuses to overwrite must still fail, whatever the cache holds.
    EXPECT_FALSE(cachedFixture(dir / "b.mp4", recipe("clip"), [](const fs::path&) { return false; }));
    EXPECT_EQ(readFile(dir / "b.mp4"), bytesOf("already there"));
}

TEST_F(FixtureCacheTest, ProcessesMakingOneRecipeAtOnceNeverSeeHalfAFile) {
    // 1 MiB of content, so a partly written copy would show up as a wrong size.
    const std::string content(1 << 20, 'x');
    std::atomic<int> wrong = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        // Eight threads share one recipe. Each must end with a whole copy, even if several of them
        // run the make.
        workers.emplace_back([&, i] {
            const fs::path out = dir / ("copy" + std::to_string(i) + ".bin");
            const bool made = cachedFixture(out, recipe("shared"), [&](const fs::path& path) {
                writeFile(path, content);
                return true;
            });
            if (!made || fs::file_size(out) != content.size()) ++wrong;
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong, 0);
    // One entry, and no partial copy left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
}

// A stand-in tool on PATH that counts its runs and writes its own text to its last argument.
class CachedToolTest : public FixtureCacheTest {
protected:
    // Runs after the members are built, so PATH already names dir/bin when the tool is installed
    // there.
    void SetUp() override {
        fs::create_directory(dir / "bin");
        install("version one");
    }
    void install(const std::string& text) {
        const fs::path tool = dir / "bin" / "fixturetool";
        const fs::path staged = dir / "fixturetool.new";
        // The script appends a line to runs, takes its last argument, and strips everything up to
        // the first colon. For example, "PNG24:/x/a.png" becomes /x/a.png. It then writes its text
        // there.
        writeFile(staged, "#!/bin/sh\necho run >> " + shellQuoted(dir / "runs") +
                              "\nfor last; do :; done\nprintf '" + text + "' > \"${last#*:}\"\n");
        ::chmod(staged.c_str(), 0755);
        // Written under another name and then renamed, so the tool on PATH is replaced in one
        // step.
        fs::rename(staged, tool);
    }
    int runs() const {
        if (!fs::exists(dir / "runs")) return 0;
        const Bytes lines = readFile(dir / "runs");
        // One run is one newline in the log.
        return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    }
    ScopedEnvVar path{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")};
};

TEST_F(CachedToolTest, ARunIsReusedUntilTheToolChanges) {
    ASSERT_TRUE(runCachedTool("fixturetool", "-f lavfi -i testsrc -c:v x", dir / "a.mp4"));
    ASSERT_TRUE(runCachedTool("fixturetool", "-f lavfi -i testsrc -c:v x", dir / "b.mp4"));
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(readFile(dir / "b.mp4"), bytesOf("version one"));

    // Reinstalling changes the program file, which is part of the tool's identity, so the next
    // identical call misses the cache.
    install("version two");
    ASSERT_TRUE(runCachedTool("fixturetool", "-f lavfi -i testsrc -c:v x", dir / "c.mp4"));
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(readFile(dir / "c.mp4"), bytesOf("version two"));
}

TEST_F(CachedToolTest, TheOutputFormatPrefixIsPartOfTheRecipe) {
    ASSERT_TRUE(runCachedTool("fixturetool", "-size 4x4 xc:red", dir / "a.png", "PNG24:"));
    ASSERT_TRUE(runCachedTool("fixturetool", "-size 4x4 xc:red", dir / "b.png", "PNG8:"));
    ASSERT_TRUE(runCachedTool("fixturetool", "-size 4x4 xc:red", dir / "c.png", "PNG8:"));
    // The two PNG8 calls share an entry, so the tool ran once for PNG24 and once for PNG8.
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(readFile(dir / "c.png"), bytesOf("version one"));
}

TEST_F(CachedToolTest, ArgumentsThatCouldReadAFileAlwaysRun) {
    // These cases name an input file, a quoted input, a movie source that reads a file, and an
    // @-list file. Each pair of calls must therefore run twice.
    for (const std::string arguments : {"-i input.mp4 -c copy", "-f lavfi -i testsrc -i 'x.wav'",
                                        "-f lavfi -i movie=/tmp/x.mp4", "@list.txt"}) {
        const int before = runs();
        ASSERT_TRUE(runCachedTool("fixturetool", arguments, dir / "a.mp4")) << arguments;
        // Removed between calls because an existing output bypasses the cache anyway. Leaving it
        // would hide whether the arguments alone forced the run.
        fs::remove(dir / "a.mp4");
        ASSERT_TRUE(runCachedTool("fixturetool", arguments, dir / "a.mp4")) << arguments;
        fs::remove(dir / "a.mp4");
        EXPECT_EQ(runs(), before + 2) << arguments;
    }
}

}  // namespace
}  // namespace testing_support
