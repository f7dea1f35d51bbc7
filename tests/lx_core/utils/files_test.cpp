/*
 * Runs the path lock and the whole-file helpers on real files, in a folder made fresh for each
 * test and removed after it. The lock tests take a PathLock and read its state, which tells a held
 * lock from a busy, missing or unsuitable name. The write, read and sync helpers return something
 * that tests true on failure, so EXPECT_FALSE there means success.
 */
#include "lx_core/utils/files.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using lx_core::utils::files::PathLock;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that share the temp folder apart.
    dir_ = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(FilesTest, ALockIsOneHoldersAtATimeAndFollowsTheNameItLocks) {
  const std::string file = path("f.lock");
  PathLock first = PathLock::take(file, O_RDWR | O_CREAT);
  ASSERT_EQ(first.state(), PathLock::State::Held);
  // Another open of the same file (in this process too) finds it busy, at
  // once or by a deadline.
  EXPECT_EQ(PathLock::take(file, O_RDWR | O_CREAT).state(), PathLock::State::Busy);
  // The file exists by now, so O_CREAT is not needed; the mode is spelled out only to reach the
  // deadline argument.
  EXPECT_EQ(PathLock::take(file, O_RDWR, 0600, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))
                .state(),
            PathLock::State::Busy);
  // Removed while held: the next taker makes a new file and holds its lock.
  first.remove();
  // This is Held although first has not been released: its lock belongs to the removed file, not
  // to the name.
  PathLock second = PathLock::take(file, O_RDWR | O_CREAT);
  EXPECT_EQ(second.state(), PathLock::State::Held);
  first.release();
  EXPECT_FALSE(first.held());
  // Releasing the old lock must leave the new file in place under the name.
  EXPECT_TRUE(lx_core::utils::files::names_open_file(file, second.fd()));
}

TEST_F(FilesTest, ANameThatIsNotAFileIsToldAndNeverWaitedOn) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  {
    const int fd = ::open(path("target").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_symlink(path("target"), path("link"));
  struct Case {
    const char* name;
    int flags;
    PathLock::State state;
  };
  const Case cases[] = {
      {"pipe", O_RDONLY, PathLock::State::NotAFile},   // opened without blocking, then refused
      {"pipe", O_WRONLY, PathLock::State::NotAFile},   // no reader: refused at the open
      {"folder", O_RDONLY, PathLock::State::NotAFile},
      {"folder", O_RDWR, PathLock::State::NotAFile},
      {"link", O_RDONLY, PathLock::State::NotAFile},
      {"missing", O_RDONLY, PathLock::State::Missing},
      {"target", O_RDONLY, PathLock::State::Held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    PathLock lock = PathLock::take(path(c.name), c.flags);
    EXPECT_EQ(lock.state(), c.state);
    // A descriptor comes with Held alone; each refusal leaves fd() negative.
    EXPECT_EQ(lock.fd() >= 0, c.state == PathLock::State::Held);
  }
}

TEST_F(FilesTest, WritesAndReadsWholeAndSyncsTheFolder) {
  const std::string file = path("data");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string text(300'000, 'x');
  std::size_t done = 0;
  EXPECT_FALSE(lx_core::utils::files::write_all(fd, text, &done));
  EXPECT_EQ(done, text.size());
  std::string back;
  // The read starts at offset 10 wherever the write left the descriptor. Asking past the end is no
  // error: 299,990 bytes come back.
  EXPECT_FALSE(lx_core::utils::files::read_up_to(fd, 10, text.size() + 100, back));
  EXPECT_EQ(back.size(), text.size() - 10);
  ::close(fd);
  EXPECT_FALSE(lx_core::utils::files::sync_folder_of(file));
  EXPECT_TRUE(lx_core::utils::files::sync_folder_of(path("no-such-folder/file")));
}

}  // namespace
