// The files a durable record is kept in: the lock that gives it one owner, and the append that leaves the
// file whole when a write fails half-way.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/durable_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <csignal>

#include <sys/resource.h>
#endif

namespace tsb::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATimeAndTheFileStays) {
  testsupport::TempDir dir("tsb-lock");
  const fs::path file = dir.path() / "calls.lock";
  {
    auto first = FileLock::acquire(file);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = FileLock::acquire(file);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "lock " + toUtf8(file) + ": held by another process");
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(FileLock::acquire(file).has_value());

  auto below = FileLock::acquire(dir.path() / "missing" / "calls.lock");
  ASSERT_FALSE(below.has_value());
  EXPECT_TRUE(below.error().message().starts_with("open ")) << below.error().message();
}

#ifndef _WIN32
std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file size limit makes a write stop part-way, as a full disk does: the failed append is cut off, so the
// next record starts where the last whole one ended.
TEST(DurableAppendFile, AFailedAppendIsCutBackToTheLastWholeOne) {
  testsupport::TempDir dir("tsb-append");
  const fs::path file = dir.path() / "calls.log";
  auto record = DurableAppendFile::open(file);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  ASSERT_TRUE(record->append("first\n"));

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = record->append(std::string(8000, 'x') + "\n");
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("write " + toUtf8(file) + ": ")) << failed.error().message();
  EXPECT_EQ(contentOf(file), "first\n");

  ASSERT_TRUE(record->append("second\n"));
  EXPECT_EQ(contentOf(file), "first\nsecond\n");
}
#endif

}  // namespace
}  // namespace tsb::platform
