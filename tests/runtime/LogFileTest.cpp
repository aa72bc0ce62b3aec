// LogFile: exclusive creation with mode 0640, suffixes for taken names, moves that never replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "runtime/LogFile.h"
#include "tests/runtime/ScratchDirectory.h"

namespace {

// Reads the bytes unchanged, white space included. A file that cannot be opened gives an empty
// string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A set, because directory iteration has no fixed order and the tests compare whole contents.
std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Writes text into a new file made in directory under name, and closes it.
std::string writeLog(LogFile& file, const std::string& directory, const std::string& name,
                     const std::string& text) {
  // EXPECT rather than ASSERT, whose plain return does not compile in a function that returns a
  // value; after a failure the helper goes on.
  EXPECT_TRUE(file.create(directory, name));
  EXPECT_EQ(file.write(text), text.size());
  file.close();
  // The path stays readable after close(), and the tests move files that are already closed.
  return file.path();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final "/" lets the tests build expected paths by appending a name.
    from_ = scratch_.path() + "/from/";
    to_ = scratch_.path() + "/to/";
    std::filesystem::create_directory(from_);
    std::filesystem::create_directory(to_);
  }

  ScratchDirectory scratch_;
  std::string from_;
  std::string to_;
};

TEST_F(LogFileTest, TakenNamesGetNumberedSuffixesBeforeTheExtension) {
  LogFile first, second, third;
  writeLog(first, from_, "a.xml", "one");
  writeLog(second, from_, "a.xml", "two");
  writeLog(third, scratch_.path() + "/from", "a.xml", "three");  // "/" added
  EXPECT_EQ(second.name(), "a-1.xml");
  EXPECT_EQ(third.path(), from_ + "a-2.xml");
  EXPECT_EQ(readFile(from_ + "a.xml"), "one");
  EXPECT_EQ(readFile(from_ + "a-1.xml"), "two");
  EXPECT_EQ(readFile(from_ + "a-2.xml"), "three");
}

TEST_F(LogFileTest, FilesAreMode0640WhateverTheUmask) {
  // This umask would cut a requested 0640 down to 0600. It applies to the whole process, so it is
  // put back right after the file is made.
  const mode_t previous = ::umask(0077);
  LogFile file;
  const std::string path = writeLog(file, from_, "a.xml", "x");
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits with set-uid, set-gid and sticky.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(LogFileTest, AMoveNeverReplacesAFile) {
  std::ofstream(to_ + "a.xml") << "kept";
  std::ofstream(to_ + "a-1.xml") << "kept too";
  LogFile file;
  writeLog(file, from_, "a.xml", "moved");
  // a.xml and a-1.xml are both taken in the target, so the first free name is a-2.xml.
  ASSERT_TRUE(file.moveTo(to_));
  EXPECT_EQ(file.path(), to_ + "a-2.xml");
  EXPECT_EQ(readFile(to_ + "a.xml"), "kept");
  EXPECT_EQ(readFile(to_ + "a-1.xml"), "kept too");
  EXPECT_EQ(readFile(to_ + "a-2.xml"), "moved");
  EXPECT_TRUE(namesIn(from_).empty());
}

TEST_F(LogFileTest, AMoveSuffixesTheRequestedNameAfresh) {
  // Created as a-1.xml beside an a.xml; the target directory has room for the plain name.
  std::ofstream(from_ + "a.xml") << "other";
  LogFile file;
  writeLog(file, from_, "a.xml", "mine");
  ASSERT_EQ(file.name(), "a-1.xml");
  // The search for a free name starts again from the requested a.xml, not from a-1.xml, so the
  // suffix needed in the old directory does not travel along.
  ASSERT_TRUE(file.moveTo(to_));
  EXPECT_EQ(file.name(), "a.xml");
  EXPECT_EQ(readFile(to_ + "a.xml"), "mine");
}

TEST_F(LogFileTest, AMoveIntoItsOwnDirectoryLeavesTheFileAlone) {
  LogFile file;
  const std::string path = writeLog(file, from_, "a.xml", "x");
  // The name a.xml is taken here by the file itself; treating that as a clash would rename it to
  // a-1.xml.
  ASSERT_TRUE(file.moveTo(from_));
  EXPECT_EQ(file.path(), path);
  EXPECT_EQ(namesIn(from_), std::set<std::string>{"a.xml"});
}

TEST_F(LogFileTest, AMoveAcrossFileSystemsCopiesAndDeletes) {
  struct stat here {
  }, there{};
  ASSERT_EQ(::stat(from_.c_str(), &here), 0);
  // A rename cannot cross file systems, so only a target on another device makes the move copy.
  // Without one the test has nothing to check.
  if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char pattern[] = "/dev/shm/vessik-logfile-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, which is why the pattern is a writable
  // array.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/";
  std::ofstream(target + "a.xml") << "kept";
  LogFile file;
  writeLog(file, from_, "a.xml", "moved");
  // Results are gathered first and checked after remove_all: a failing ASSERT returns at once and
  // would leave the directory behind, since it lies outside the scratch directory.
  const bool moved = file.moveTo(target);
  const std::string content = readFile(target + "a-1.xml");
  struct stat status {};
  const int statResult = ::stat((target + "a-1.xml").c_str(), &status);
  std::filesystem::remove_all(target);
  ASSERT_TRUE(moved);
  EXPECT_EQ(content, "moved");
  ASSERT_EQ(statResult, 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_TRUE(namesIn(from_).empty());
}

TEST_F(LogFileTest, AFailedMoveLeavesTheFileWhereItWas) {
  LogFile file;
  const std::string path = writeLog(file, from_, "a.xml", "x");
  EXPECT_FALSE(file.moveTo(scratch_.path() + "/missing/"));
  // Read before any other call can overwrite errno.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(file.path(), path);
  EXPECT_EQ(readFile(path), "x");
}

TEST_F(LogFileTest, AnEmptyDirectoryIsRefused) {
  LogFile file;
  EXPECT_FALSE(file.create("", "a.xml"));
  EXPECT_FALSE(file.isOpen());
  // The refused create leaves the object usable: the same one now makes a file.
  writeLog(file, from_, "a.xml", "x");
  EXPECT_FALSE(file.moveTo(""));
  EXPECT_EQ(readFile(from_ + "a.xml"), "x");
}

TEST_F(LogFileTest, AMissingDirectoryMakesNoFile) {
  LogFile file;
  EXPECT_FALSE(file.create(scratch_.path() + "/missing/", "a.xml"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file.isOpen());
  // With no file open, nothing is written and the count says so.
  EXPECT_EQ(file.write("x"), 0u);
}

}  // namespace
