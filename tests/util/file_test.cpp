// Whole-file replacement through a temporary file and a rename.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace zentu::util::file {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteAtomic, CreatesAndReplacesWithoutTouchingTheOldFile) {
  test::TempDir dir("zentu-file");
  const fs::path target = dir.path() / "pins.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");

  // A reader that opened the old file keeps reading the old content whole:
  // the new content arrives under the name, not into the old file.
  std::ifstream old_reader(target, std::ios::binary);
  ASSERT_TRUE(write_atomic(target, std::string(100000, 'x')));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), std::istreambuf_iterator<char>()), "first");
  EXPECT_EQ(slurp(target), std::string(100000, 'x'));

  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteAtomic, FailuresNameTheStepAndPathAndLeaveNothing) {
  test::TempDir dir("zentu-file");
  auto missing = write_atomic(dir.path() / "no-such-dir" / "f.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot create " + (dir.path() / "no-such-dir").string() + "/.f.json.tmp-", 0), 0u)
      << missing.error();
  EXPECT_NE(missing.error().find(": No such file or directory"), std::string::npos) << missing.error();

  // A directory in the way of the rename: the old entry stays, the
  // temporary file is removed.
  fs::create_directory(dir.path() / "taken");
  fs::create_directory(dir.path() / "taken" / "inner");
  auto blocked = write_atomic(dir.path() / "taken", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("cannot replace " + (dir.path() / "taken").string() + ": ", 0), 0u)
      << blocked.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inner"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CreateNew, NeverReplacesOrWritesThroughALink) {
  test::TempDir dir("zentu-file");
  const fs::path target = dir.path() / "new";
  const mode_t old_mask = ::umask(0);
  auto made = create_new(target, "content", 0640);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(slurp(target), "content");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  auto again = create_new(target, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(target), "content");

  // A dangling link is a taken name: its target is not created.
  const fs::path link = dir.path() / "link";
  fs::create_symlink(dir.path() / "elsewhere", link);
  auto through = create_new(link, "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  auto no_dir = create_new(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadPrefix, ReadsUpToTheLimit) {
  test::TempDir dir("zentu-file");
  const std::string content = std::string(40000, 'a') + "tail";  // more than one read buffer
  ASSERT_TRUE(write_atomic(dir.path() / "f", content));
  struct Case {
    std::size_t limit;
    std::string want;
  } cases[] = {
      {content.size() + 1, content},
      {content.size(), content},
      {content.size() - 1, content.substr(0, content.size() - 1)},
      {16385, content.substr(0, 16385)},
      {0, ""},
  };
  for (const auto& c : cases) {
    auto got = read_prefix(dir.path() / "f", c.limit);
    ASSERT_TRUE(got) << c.limit;
    EXPECT_EQ(*got, c.want) << c.limit;
  }
  // A device gives its first bytes instead of filling memory.
  auto zeros = read_prefix("/dev/zero", 5);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::string(5, '\0'));

  auto missing = read_prefix(dir.path() / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto folder = read_prefix(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST(ReplaceThroughLinks, TheLinkedFileGetsTheTextAndExactlyTheBitsAsked) {
  test::TempDir dir;
  const auto real = dir.path() / "real.json";
  std::ofstream(real) << "old";
  ::chmod(real.c_str(), 0640);
  // A relative link to a link: both stay links.
  std::filesystem::create_symlink("real.json", dir.path() / "middle");
  std::filesystem::create_symlink(dir.path() / "middle", dir.path() / "config");
  ASSERT_TRUE(replace_through_links(dir.path() / "config", "new", mode_of(dir.path() / "config")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "config"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "middle"));
  EXPECT_EQ(slurp(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);

  // A dangling link makes the file it names; without bits, under the umask.
  std::filesystem::create_symlink("made.json", dir.path() / "dangling");
  ASSERT_TRUE(replace_through_links(dir.path() / "dangling", "x", std::nullopt));
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(slurp(dir.path() / "made.json"), "x");
  EXPECT_EQ(mode_of(dir.path() / "made.json"), 0666u & ~static_cast<unsigned>(mask));

  std::filesystem::create_symlink("loop", dir.path() / "loop");
  auto looped = replace_through_links(dir.path() / "loop", "x", 0600);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "cannot follow " + (dir.path() / "loop").string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(mode_of(dir.path() / "none"));
}

}  // namespace
}  // namespace zentu::util::file
