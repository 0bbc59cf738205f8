#include "idempotency/key_store.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tsb::idempotency {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Claim::Kind;

constexpr std::int64_t kDay = 24 * 3600 * 1000;

class KeyStoreTest : public testing::Test {
 protected:
  void SetUp() override { file_ = dir_ / "data" / "calls.log"; }

  // A store over the test's file, on the test's clock, opened.
  std::unique_ptr<KeyStore> openStore(LoadReport* report = nullptr) {
    auto store = std::make_unique<KeyStore>(file_, limits_, [this] { return now_.load(); });
    auto opened = store->open();
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (report != nullptr && opened) *report = *opened;
    return store;
  }

  std::string fileText() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void writeFileText(const std::string& text) const {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
  }

  tsb::testsupport::TempDir folder_{"tsb-keys"};
  const fs::path& dir_ = folder_.path();
  fs::path file_;
  std::atomic<std::int64_t> now_{1'800'000'000'000};
  StoreLimits limits_{.lifetime = std::chrono::milliseconds(kDay)};
};

TEST_F(KeyStoreTest, AFinishedCallIsReplayedAndAnotherBodyUnderTheKeyIsRefused) {
  auto store = openStore();
  const std::string fp = fingerprintOf(R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(store->claim("sale-1", fp, "req-a", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  EXPECT_EQ(store->find("sale-1")->state, KeyState::Running);
  // Bytes that are not UTF-8 come back unchanged too.
  const Answer answer{200, "{\"returnCode\":0,\"x\":\"\xff\xfe\"}"};
  ASSERT_TRUE(store->finish("sale-1", answer));

  const Claim again = store->claim("sale-1", fp, "req-b", "FP3_Ping", "noargs", 64);
  EXPECT_EQ(again.kind, Kind::Replay);
  EXPECT_EQ(again.answer.status, 200);
  EXPECT_EQ(again.answer.body, answer.body);
  EXPECT_EQ(again.requestId, "req-a");

  EXPECT_EQ(store->claim("sale-1", fingerprintOf("{}"), "req-c", "FP3_Ping", "noargs", 64).kind, Kind::Mismatch);
  EXPECT_EQ(store->find("sale-1")->answer.body, answer.body);
  EXPECT_FALSE(store->find("never-seen"));
}

TEST_F(KeyStoreTest, ARestartKeepsAnswersAndMarksCallsCutShortAsUnknown) {
  const std::string fp = fingerprintOf("body");
  {
    auto store = openStore();
    ASSERT_EQ(store->claim("done", fp, "req-1", "FP3_Close", "trxsimple", 64).kind, Kind::Run);
    ASSERT_TRUE(store->finish("done", Answer{500, R"({"error":"x","success":false})"}));
    // The bridge stops during this call: only its "started" record is on disk.
    ASSERT_EQ(store->claim("cut", fp, "req-2", "FP3_Close", "trxsimple", 64).kind, Kind::Run);
  }
  LoadReport report;
  auto store = openStore(&report);
  EXPECT_EQ(report.keys, 2u);
  EXPECT_TRUE(report.problems.empty());

  const Claim done = store->claim("done", fp, "req-3", "FP3_Close", "trxsimple", 64);
  EXPECT_EQ(done.kind, Kind::Replay);
  EXPECT_EQ(done.answer.status, 500);
  EXPECT_EQ(done.answer.body, R"({"error":"x","success":false})");

  const std::optional<KeyEntry> cut = store->find("cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->state, KeyState::Unknown);
  EXPECT_EQ(cut->requestId, "req-2");
  EXPECT_EQ(cut->exportName, "FP3_Close");
  const Claim again = store->claim("cut", fp, "req-4", "FP3_Close", "trxsimple", 64);
  EXPECT_EQ(again.kind, Kind::Unknown);
  EXPECT_EQ(again.requestId, "req-2");
}

// A key under which nothing was called leaves no record, also after a restart, and runs again as a new key;
// a key whose call the device library's process did not survive stays unknown and says so after a restart.
TEST_F(KeyStoreTest, AReleasedKeyLeavesNoRecordAndWhyAKeyIsUnknownOutlivesARestart) {
  const std::string fp = fingerprintOf("body");
  {
    auto store = openStore();
    ASSERT_EQ(store->claim("released", fp, "req-1", "FP3_Ping", "noargs", 64).kind, Kind::Run);
    ASSERT_TRUE(store->release("released"));
    EXPECT_FALSE(store->find("released"));
    ASSERT_EQ(store->claim("lost", fp, "req-2", "FP3_Close", "trxsimple", 64).kind, Kind::Run);
    ASSERT_TRUE(store->abandon("lost", UnknownCause::DeviceLibraryStopped));
    const Claim lost = store->claim("lost", fp, "req-3", "FP3_Close", "trxsimple", 64);
    EXPECT_EQ(lost.kind, Kind::Unknown);
    EXPECT_EQ(lost.cause, UnknownCause::DeviceLibraryStopped);
    ASSERT_EQ(store->claim("cut", fp, "req-4", "FP3_Close", "trxsimple", 64).kind, Kind::Run);
  }
  // Twice: once from the lines as written, once from the file rewritten at the first start.
  for (int start = 0; start < 2; ++start) {
    LoadReport report;
    auto store = openStore(&report);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    EXPECT_EQ(report.keys, 2u);
    EXPECT_FALSE(store->find("released"));
    EXPECT_EQ(store->find("lost")->cause, UnknownCause::DeviceLibraryStopped);
    EXPECT_EQ(store->find("lost")->state, KeyState::Unknown);
    EXPECT_EQ(store->find("cut")->cause, UnknownCause::BridgeStopped);
    EXPECT_EQ(store->claim("lost", fp, "req-5", "FP3_Close", "trxsimple", 64).cause,
              UnknownCause::DeviceLibraryStopped);
  }
  auto store = openStore();
  EXPECT_EQ(store->claim("released", fp, "req-6", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  ASSERT_TRUE(store->finish("released", Answer{200, "printed once"}));
  store.reset();
  store = openStore();
  EXPECT_EQ(store->find("released")->answer.body, "printed once");
  EXPECT_EQ(store->find("released")->requestId, "req-6");
}

// A request waiting on a call that is then released claims the key for itself.
TEST_F(KeyStoreTest, ARequestWaitingOnAReleasedKeyRunsItself) {
  const std::string fp = fingerprintOf("body");
  auto store = openStore();
  ASSERT_EQ(store->claim("k", fp, "first", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  auto waiter =
      std::async(std::launch::async, [&] { return store->claim("k", fp, "second", "FP3_Ping", "noargs", 64); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(store->release("k"));
  EXPECT_EQ(waiter.get().kind, Kind::Run);
  EXPECT_EQ(store->find("k")->requestId, "second");
  EXPECT_EQ(store->find("k")->state, KeyState::Running);
}

TEST_F(KeyStoreTest, DamagedLinesAreSkippedAndReportedAndTheFileIsRewrittenClean) {
  const std::string fp = fingerprintOf("body");
  {
    auto store = openStore();
    for (const char* key : {"a", "b", "c"}) {
      ASSERT_EQ(store->claim(key, fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
      ASSERT_TRUE(store->finish(key, Answer{200, std::string("answer-") + key}));
    }
  }
  std::string text = fileText();
  // Line 3 ("started" of b) gets a flipped byte, a "finished" for a key never started is added, and the
  // last record is torn half-way, as a power cut during its write leaves it.
  std::size_t third = 0;
  for (int i = 0; i < 2; ++i) third = text.find('\n', third) + 1;
  text[third + 20] ^= 0x01;
  const std::string stray = finishedLine("ghost", Answer{200, "{}"}, now_);
  const std::string torn = startedLine("d", KeyEntry{"r", "FP3_Ping", "noargs", fp, now_, KeyState::Running, {}});
  writeFileText(text + stray + torn.substr(0, torn.size() / 2));

  LoadReport report;
  auto store = openStore(&report);
  // b lost its "started" record, which leaves its "finished" one stray as well.
  ASSERT_EQ(report.problems.size(), 4u);
  EXPECT_EQ(report.problems[0], "line 3: damaged record skipped");
  EXPECT_EQ(report.problems[1], "line 4: stray record skipped");
  EXPECT_EQ(report.problems[2], "line 7: stray record skipped");
  EXPECT_EQ(report.problems[3].rfind("line 8: torn record of ", 0), 0u) << report.problems[3];
  EXPECT_EQ(store->find("a")->answer.body, "answer-a");
  EXPECT_EQ(store->find("c")->answer.body, "answer-c");
  EXPECT_FALSE(store->find("b"));
  EXPECT_FALSE(store->find("d"));

  // The rewritten file reads back without a problem.
  store.reset();
  LoadReport clean;
  openStore(&clean);
  EXPECT_TRUE(clean.problems.empty());
  EXPECT_EQ(clean.keys, 2u);
}

TEST_F(KeyStoreTest, KeysExpireAfterTheirLifetimeInMemoryAndOnDisk) {
  const std::string fp = fingerprintOf("body");
  auto store = openStore();
  ASSERT_EQ(store->claim("old", fp, "r1", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  ASSERT_TRUE(store->finish("old", Answer{200, "{}"}));
  now_ += kDay - 1;
  EXPECT_EQ(store->claim("old", fp, "r2", "FP3_Ping", "noargs", 64).kind, Kind::Replay);
  now_ += 1;
  EXPECT_FALSE(store->find("old"));
  // An expired key is a new key: the call runs again.
  EXPECT_EQ(store->claim("old", fp, "r3", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  ASSERT_TRUE(store->finish("old", Answer{200, "{}"}));
  ASSERT_EQ(store->claim("older", fp, "r4", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  store.reset();

  now_ += kDay;
  LoadReport report;
  store = openStore(&report);
  EXPECT_EQ(report.keys, 0u);
  EXPECT_EQ(report.expired, 2u);
  EXPECT_EQ(fileText(), "");
}

TEST_F(KeyStoreTest, ADuplicateOfACallUnderWayWaitsForItsAnswer) {
  const std::string fp = fingerprintOf("body");
  auto store = openStore();
  ASSERT_EQ(store->claim("k", fp, "first", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  auto duplicate =
      std::async(std::launch::async, [&] { return store->claim("k", fp, "second", "FP3_Ping", "noargs", 64); });
  EXPECT_EQ(duplicate.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(store->finish("k", Answer{200, "answer"}));
  const Claim got = duplicate.get();
  EXPECT_EQ(got.kind, Kind::Replay);
  EXPECT_EQ(got.answer.body, "answer");
  EXPECT_EQ(got.requestId, "first");

  // A call that ends without an answer leaves its waiters with an unknown outcome.
  ASSERT_EQ(store->claim("thrown", fp, "third", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  auto waiter = std::async(std::launch::async, [&] { return store->claim("thrown", fp, "fourth", "X", "noargs", 64); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  store->abandon("thrown");
  EXPECT_EQ(waiter.get().kind, Kind::Unknown);
}

TEST_F(KeyStoreTest, TheFileComesWithTheFirstKeyAndNothingRunsWhenItCannotBeWritten) {
  auto store = openStore();
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_EQ(store->claim("k", fingerprintOf("x"), "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  EXPECT_TRUE(fs::exists(file_));

  // A folder where the record file should be: the store opens, the first key cannot be written.
  file_ = dir_ / "blocked" / "calls.log";
  fs::create_directories(file_ / "x");
  fs::remove(file_ / "x");
  auto blocked = std::make_unique<KeyStore>(file_, limits_, [this] { return now_.load(); });
  const auto opened = blocked->open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "read " + file_.string() + ": not a regular file");
  const Claim claim = blocked->claim("k", fingerprintOf("x"), "r", "FP3_Ping", "noargs", 64);
  EXPECT_EQ(claim.kind, Kind::Failed);
  EXPECT_EQ(claim.failure, opened.error().message());
  EXPECT_EQ(blocked->unavailable(), opened.error().message());
  EXPECT_FALSE(blocked->find("k"));
}

// A second store over the same file (a second bridge in the same folder) neither reads nor rewrites it,
// and answers every key as unavailable; the first keeps writing to the file a restart reads.
TEST_F(KeyStoreTest, OneStoreAtATimeOwnsTheRecord) {
  const std::string fp = fingerprintOf("body");
  auto first = openStore();
  ASSERT_EQ(first->claim("before", fp, "r1", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  ASSERT_TRUE(first->finish("before", Answer{200, "one"}));
  const std::string text = fileText();

  KeyStore second(file_, limits_, [this] { return now_.load(); });
  const auto opened = second.open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message().find("held by another process"), std::string::npos) << opened.error().message();
  EXPECT_EQ(second.claim("other", fp, "r2", "FP3_Ping", "noargs", 64).kind, Kind::Failed);
  EXPECT_EQ(fileText(), text);

  ASSERT_EQ(first->claim("after", fp, "r3", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  ASSERT_TRUE(first->finish("after", Answer{200, "two"}));
  first.reset();
  auto next = openStore();
  EXPECT_EQ(next->find("before")->answer.body, "one");
  EXPECT_EQ(next->find("after")->answer.body, "two");
}

// Full of live keys, the store refuses new ones rather than push a live promise out; expired keys make
// room. A request larger than a kept answer is refused before it runs, and an answer that turns out larger
// leaves its key unknown instead of forgotten, also after a restart.
TEST_F(KeyStoreTest, BoundsRefuseNewKeysAndNeverForgetALiveOne) {
  limits_.maxKeys = 2;
  const std::string fp = fingerprintOf("body");
  auto store = openStore();
  const std::size_t cap = store->answerCap();
  EXPECT_EQ(cap, kMaxAnswerBytes);
  ASSERT_EQ(store->claim("a", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  ASSERT_TRUE(store->finish("a", Answer{200, "a"}));
  EXPECT_EQ(store->claim("big", fp, "r", "FP3_Ping", "noargs", cap + 1).kind, Kind::TooLarge);
  EXPECT_FALSE(store->find("big"));
  ASSERT_EQ(store->claim("b", fp, "r", "FP3_Ping", "noargs", cap).kind, Kind::Run);
  const auto unkept = store->finish("b", Answer{200, std::string(cap + 1, 'x')});
  ASSERT_FALSE(unkept.has_value());
  EXPECT_EQ(unkept.error().message(), "answer of 1048577 bytes is larger than the 1048576 kept");
  EXPECT_EQ(store->claim("b", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Unknown);

  EXPECT_EQ(store->claim("c", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Full);
  EXPECT_EQ(store->claim("a", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Replay);
  now_ += kDay;
  EXPECT_EQ(store->claim("c", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  store.reset();

  now_ -= kDay;
  store = openStore();
  EXPECT_EQ(store->find("b")->state, KeyState::Unknown);

  // In bytes: each call under way holds room for the largest answer.
  limits_ = StoreLimits{.lifetime = std::chrono::milliseconds(kDay), .maxStoredBytes = 4 * 65536};
  file_ = dir_ / "bytes" / "calls.log";
  store = openStore();
  EXPECT_EQ(store->answerCap(), 65536u);
  EXPECT_EQ(store->claim("x", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  EXPECT_EQ(store->claim("y", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  EXPECT_EQ(store->claim("z", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
  EXPECT_EQ(store->claim("w", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Full);
  ASSERT_TRUE(store->finish("x", Answer{200, "small"}));
  EXPECT_EQ(store->claim("w", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
}

// Lines are read one at a time: a file of blank lines or one endless line costs no more than its live
// keys, and only the first problems are kept as texts.
TEST_F(KeyStoreTest, StartUpReadsLineByLineAndKeepsTheFirstProblems) {
  const std::string fp = fingerprintOf("body");
  {
    auto store = openStore();
    ASSERT_EQ(store->claim("kept", fp, "r", "FP3_Ping", "noargs", 64).kind, Kind::Run);
    ASSERT_TRUE(store->finish("kept", Answer{200, "answer"}));
  }
  limits_.maxStoredBytes = 65536;
  writeFileText(std::string(100'000, '\n') + fileText() + std::string(3 << 20, 'x') + "\n" + "torn");
  LoadReport report;
  auto store = openStore(&report);
  EXPECT_EQ(report.keys, 1u);
  ASSERT_EQ(report.problems.size(), LoadReport::kKeptProblems);
  EXPECT_EQ(report.problems[0], "line 1: damaged record skipped");
  EXPECT_EQ(report.moreProblems, 100'000u - LoadReport::kKeptProblems + 2);
  EXPECT_EQ(store->find("kept")->answer.body, "answer");
}

TEST(IdempotencyKey, OneTo255VisibleAsciiCharacters) {
  EXPECT_TRUE(isValidKey("a"));
  EXPECT_TRUE(isValidKey("sale-2026-12-15/0001:~!"));
  EXPECT_TRUE(isValidKey(std::string(255, 'k')));
  EXPECT_FALSE(isValidKey(""));
  EXPECT_FALSE(isValidKey(std::string(256, 'k')));
  for (const char* bad : {"a b", "a\tb", "a\x7f", "\xc3\xa7", "a\nb"}) EXPECT_FALSE(isValidKey(bad)) << bad;
}

}  // namespace
}  // namespace tsb::idempotency
