/*
 * Compares the path functions with tables of inputs and expected results, where a failing row
 * prints its input. None of the paths is created first, so the results have to come from the text
 * alone. Splitting, joining and appending treat dots, slashes and empty parts in different ways,
 * and the rows pin down these differences.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "os/Path.h"

using qel::base::os::Path;

namespace {

TEST(PathTest, SplitTakesTheExtensionFromTheLastDotOfTheWholePath) {
    struct Case {
        const char* path;
        const char* dir;
        const char* base;
        const char* ext;
    };
    // The directory ends at the last slash before the last dot, not at the last slash of the path.
    // In "/etc/app.d/file" that dot is inside "app.d", which leaves "/etc/", "app" and ".d/file".
    // Backslashes come back as slashes.
    const Case cases[] = {
        {"/etc/app/a.cfg", "/etc/app/", "a", ".cfg"},
        {"a.cfg", "", "a", ".cfg"},
        {"C:\\x\\y.txt", "C:/x/", "y", ".txt"},
        {"/etc/app.d/file", "/etc/", "app", ".d/file"},
        {"/etc/app/", "/etc/app/", "", ""},
        {"name", "", "name", ""},
        {"archive.tar.gz", "", "archive.tar", ".gz"},
        {"/.profile", "/", "", ".profile"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so a part that split leaves untouched instead of setting to "" fails
        // the comparison.
        std::string dir("stale"), base("stale"), ext("stale");
        Path::split(c.path, dir, base, ext);
        EXPECT_EQ(c.dir, dir) << c.path;
        EXPECT_EQ(c.base, base) << c.path;
        EXPECT_EQ(c.ext, ext) << c.path;
    }
}

TEST(PathTest, JoinUsesOneSeparatorExceptBeforeAnExtension) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // Slashes on both sides of the seam become one, and an empty side adds none. A second part
    // starting with a dot gets no separator and also costs the first part its trailing slash.
    const Case cases[] = {
        {"/etc/app/", "sub/b.cfg", "/etc/app/sub/b.cfg"},
        {"/etc/app/", "/b.cfg", "/etc/app/b.cfg"},
        {"/etc/app", "b.cfg", "/etc/app/b.cfg"},
        {"name", ".txt", "name.txt"},
        {"", "b", "b"},
        {"a", "", "a"},
        {"/", "/", "/"},
        // Any second part starting with "." is taken as an extension; append() separates.
        {"/etc/app/", "./b.cfg", "/etc/app./b.cfg"},
        {"/etc/app/", "../b.cfg", "/etc/app../b.cfg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.joined, Path::join(c.a, c.b)) << c.a << " + " << c.b;
    }
    EXPECT_EQ("", Path::join(std::vector<std::string>{}));
    EXPECT_EQ("/a/b/c", Path::join(std::vector<std::string>{"/a", "/b/", "c"}));
    EXPECT_EQ("a", Path::join(std::vector<std::string>{"a"}));
}

TEST(PathTest, AppendAddsOneSeparatorAndDropsTheLeadingSlash) {
    struct Case {
        const char* a;
        const char* b;
        const char* result;
    };
    // An empty first part gets no separator, so "/app" becomes the relative "app". An empty second
    // part still adds one, unlike in join, where "a" and "" give "a".
    const Case cases[] = {
        {"/etc", "app", "/etc/app"},
        {"/etc/", "/app", "/etc/app"},
        {"", "/app", "app"},
        {"", "app", "app"},
        {"x", "", "x/"},
    };
    for (const Case& c : cases) {
        std::string a(c.a);
        Path::append(a, c.b);
        EXPECT_EQ(c.result, a) << c.a << " + " << c.b;
    }
    std::string a("/root");
    // The parts extend the same string in turn: "/root/one", "/root/one/two", then the file name.
    Path::append(a, std::vector<std::string>{"one", "/two", "three.cfg"});
    EXPECT_EQ("/root/one/two/three.cfg", a);
    EXPECT_TRUE(Path::isAbsolute("/x"));
    EXPECT_FALSE(Path::isAbsolute("x/"));
    EXPECT_FALSE(Path::isAbsolute(""));
}

TEST(PathTest, MimeTypeByExtensionIgnoringCase) {
    struct Case {
        const char* path;
        const char* type;
    };
    // A path without a dot and one whose last dot is in a directory name both get the generic
    // binary type, as unlisted extensions do.
    const Case cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"archive", "application/octet-stream"},
        {"/data/x.jpeg", "image/jpeg"},
        {"notes.txt", "text/plain"},
        {"a.Json", "application/json"},
        {"t.csv", "text/csv"},
        {"i.bmp", "image/bmp"},
        {"i.png", "image/png"},
        {"i.gif", "image/gif"},
        {"i.svg", "image/svg+xml"},
        {"i.ktx", "image/ktx"},
        {"i.tif", "image/tiff"},
        {"i.TIFF", "image/tiff"},
        {"blob.bin", "application/octet-stream"},
        {"movie.mkv", "application/octet-stream"},
        {"/etc/app.d/file", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, Path::getMimeType(c.path)) << c.path;
    }
}

TEST(PathTest, MimeTableFirstUseFromSeveralThreads) {
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&results, i] { results[i] = Path::getMimeType("x.png"); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const std::string& r : results) {
        EXPECT_EQ("image/png", r);
    }
}

}  // namespace
