/*
 * Runs the file functions on real files, directories, a link and a socket, and checks what they
 * return as well as what is on disk afterwards. Each test works in a new directory of its own, so
 * tests can reuse names without meeting each other's leftovers. Test data is written and read back
 * through standard streams, independently of the functions under test.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/File.h"

using qel::base::os::File;

namespace {

// A fresh directory under the system's temporary directory, removed with its files.
class FileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array, not
        // a pointer to a literal.
        char pattern[] = "/tmp/qel-file-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_Dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_Dir, ignored);
    }

    std::string path(const std::string& name) const { return m_Dir + "/" + name; }

    std::string write(const std::string& name, const std::string& content) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    // A file that cannot be opened reads as "", just like an empty one; where that matters, a test
    // must check existence too.
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    std::string m_Dir;
};

TEST_F(FileTest, ExistsAndSizeOnlyForFiles) {
    const std::string file = write("a.txt", "hello");
    EXPECT_TRUE(File::exists(file));
    EXPECT_EQ(5, File::size(file));
    EXPECT_FALSE(File::exists(m_Dir));  // a directory is not a file
    EXPECT_FALSE(File::exists(path("missing")));
    EXPECT_FALSE(File::exists(""));
    EXPECT_EQ(-1, File::size(path("missing")));
    EXPECT_EQ(-1, File::size(""));
    EXPECT_EQ(0, File::size(write("empty", "")));

    // The directory bit is also set for sockets: no file either.
    const std::string socketPath = path("s");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_FALSE(File::exists(socketPath));
    close(fd);
}

TEST_F(FileTest, RemoveOnlyRemovesFiles) {
    const std::string file = write("a", "x");
    EXPECT_TRUE(File::remove(file));
    EXPECT_FALSE(File::exists(file));
    EXPECT_FALSE(File::remove(file));
    ASSERT_EQ(0, mkdir(path("d").c_str(), 0700));
    // The directory is empty, so the C library's remove() would have deleted it.
    EXPECT_FALSE(File::remove(path("d")));
}

TEST_F(FileTest, MoveNeverReplacesATarget) {
    const std::string from = write("from", "source");
    const std::string existing = write("existing", "target");
    EXPECT_FALSE(File::move(from, existing));
    EXPECT_EQ("source", read(from));
    EXPECT_EQ("target", read(existing));

    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
    EXPECT_FALSE(File::move(from, path("dir")));
    // A dangling link is an existing name too.
    ASSERT_EQ(0, symlink(path("nowhere").c_str(), path("link").c_str()));
    // A check that follows links finds nothing at "nowhere" and would take the name "link" as
    // free.
    EXPECT_FALSE(File::move(from, path("link")));
    EXPECT_TRUE(File::exists(from));

    EXPECT_TRUE(File::move(from, path("moved")));
    EXPECT_FALSE(File::exists(from));
    EXPECT_EQ("source", read(path("moved")));
    EXPECT_FALSE(File::move(path("missing"), path("other")));
}

TEST_F(FileTest, CopyReplacesFilesAndCopiesEveryByte) {
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; adding i / 251 makes neighbouring blocks differ, so
        // swapped blocks show. Byte 256, for example, is 1792 + 1, stored as 1, while byte 0 is 0.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    const std::string from = write("big", big);
    EXPECT_TRUE(File::copy(from, path("copy")));
    EXPECT_EQ(big, read(path("copy")));

    const std::string old = write("old", "old content that is longer");
    // If the target were not truncated, it would read "new content that is longer".
    EXPECT_TRUE(File::copy(write("small", "new"), old));
    EXPECT_EQ("new", read(old));

    EXPECT_TRUE(File::copy(write("empty", ""), path("empty-copy")));
    EXPECT_TRUE(File::exists(path("empty-copy")));
    EXPECT_EQ(0, File::size(path("empty-copy")));
}

TEST_F(FileTest, CopyRefusesMissingSourcesDirectoriesAndItself) {
    const std::string file = write("self", "keep me");
    EXPECT_FALSE(File::copy(file, file));
    // The same file spelled differently: comparing path strings would miss it, and truncating the
    // target would then destroy the source.
    EXPECT_FALSE(File::copy(file, m_Dir + "/./self"));
    EXPECT_EQ("keep me", read(file));

    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
    EXPECT_FALSE(File::copy(file, path("dir")));
    EXPECT_FALSE(File::copy(path("dir"), path("x")));
    EXPECT_FALSE(File::copy(path("missing"), path("x")));
    // The refused copies must not leave an empty target behind.
    EXPECT_FALSE(File::exists(path("x")));
    EXPECT_FALSE(File::copy(file, path("no/such/dir/x")));
}

}  // namespace
