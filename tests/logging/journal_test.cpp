/*
 * Checks the request journal, the ids given to requests and the UTC time text. Most tests feed
 * recordRequest and read back through two views: snapshotRecent, a bounded list with the oldest
 * entry first, and snapshotLastError, a pointer that stays null until a failure is recorded. Both
 * views hand out state that later records leave unchanged. The JSON texts are compared whole, so
 * member order and left-out members are part of what is pinned.
 */
#include "logging/journal.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace tsb::logging {
namespace {

using namespace std::chrono;

// The number n goes into the time, id and export name, so a kept entry shows which call made it: 7
// gives "id7" and "FP3_Export7". The return code follows the success flag.
RequestEntry entry(int n, bool success) {
  RequestEntry e;
  e.At = "2024-05-01T10:00:00." + std::to_string(n) + "Z";
  e.RequestID = "id" + std::to_string(n);
  e.Export = "FP3_Export" + std::to_string(n);
  e.Signature = "sigPlain";
  e.ReturnCode = success ? "0x00000000" : "0x0000F003";
  e.Success = success;
  return e;
}

TEST(RequestJournal, KeepsTheNewestTwentyOldestFirst) {
  RequestJournal journal;
  EXPECT_TRUE(journal.snapshotRecent().empty());
  EXPECT_EQ(nullptr, journal.snapshotLastError());
  // One entry more than the 20 kept, so exactly one drops out: id1 goes and id2 becomes the front.
  for (int n = 1; n <= 21; ++n) journal.recordRequest(entry(n, true));
  const auto recent = journal.snapshotRecent();
  ASSERT_EQ(20u, recent.size());
  EXPECT_EQ("id2", recent.front().RequestID);
  EXPECT_EQ("id21", recent.back().RequestID);
  EXPECT_EQ(nullptr, journal.snapshotLastError());
}

TEST(RequestJournal, LastErrorSurvivesSuccessAndSnapshotsAreCopies) {
  RequestJournal journal;
  journal.recordRequest(entry(1, false));
  // Held across the later records to show that a new failure replaces the stored entry instead of
  // overwriting it.
  const auto firstFailure = journal.snapshotLastError();
  const auto before = journal.snapshotRecent();
  journal.recordRequest(entry(2, true));
  ASSERT_NE(nullptr, journal.snapshotLastError());
  EXPECT_EQ("FP3_Export1", journal.snapshotLastError()->Export);
  EXPECT_EQ(1u, before.size());

  journal.recordRequest(entry(3, false));
  EXPECT_EQ("FP3_Export3", journal.snapshotLastError()->Export);
  // The earlier failure handed out is never changed in place.
  EXPECT_EQ("FP3_Export1", firstFailure->Export);
  // The last-error form leaves out requestId, elapsedMs and success, although the entry has them.
  EXPECT_EQ(R"({"at":"2024-05-01T10:00:00.3Z","export":"FP3_Export3","signature":"sigPlain",)"
            R"("returnCode":"0x0000F003"})",
            journal.snapshotLastError()->toJson().text());
}

// Success and ReturnCode keep their defaults here, and the entry still counts as a failure. An
// empty return code and a zero elapsed time are written, while the empty handles are left out.
TEST(RequestJournal, FailedCallPathEntry) {
  RequestJournal journal;
  RequestEntry e;
  e.At = "2024-05-01T10:00:00Z";
  e.RequestID = "00ff00ff00ff00ff";
  e.Export = "FP3_Nope";
  e.Signature = "sigUnknown";
  e.ElapsedMs = 0;
  e.ErrorBrief = "unknown signature: sigUnknown";
  journal.recordRequest(e);
  EXPECT_EQ(R"({"at":"2024-05-01T10:00:00Z","requestId":"00ff00ff00ff00ff","export":"FP3_Nope",)"
            R"("signature":"sigUnknown","returnCode":"","elapsedMs":0,"success":false,)"
            R"("errorBrief":"unknown signature: sigUnknown"})",
            journal.snapshotRecent().at(0).toJson().text());
  EXPECT_EQ(R"({"at":"2024-05-01T10:00:00Z","export":"FP3_Nope","signature":"sigUnknown","returnCode":""})",
            journal.snapshotLastError()->toJson().text());
}

TEST(RequestJournal, EntryRecordOrder) {
  RequestEntry e = entry(7, true);
  e.ElapsedMs = 42;
  e.HTrxBefore = "0x0000000000000001";
  e.HTrxAfter = "0x0000000000000002";
  EXPECT_EQ(R"({"at":"2024-05-01T10:00:00.7Z","requestId":"id7","export":"FP3_Export7","signature":"sigPlain",)"
            R"("returnCode":"0x00000000","elapsedMs":42,"success":true,"hTrxBefore":"0x0000000000000001",)"
            R"("hTrxAfter":"0x0000000000000002"})",
            e.toJson().text());
  // An emptied id or handle drops its whole member, and the others keep their order.
  e.RequestID.clear();
  e.HTrxBefore.clear();
  EXPECT_EQ(R"({"at":"2024-05-01T10:00:00.7Z","export":"FP3_Export7","signature":"sigPlain",)"
            R"("returnCode":"0x00000000","elapsedMs":42,"success":true,"hTrxAfter":"0x0000000000000002"})",
            e.toJson().text());
}

TEST(RequestJournal, KeepsRequestTextsCutTo256Characters) {
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string letters;  // 300 two-byte letters
  for (int i = 0; i < 300; ++i) letters += "\xC5\x9E";
  RequestJournal journal;
  RequestEntry e = entry(1, false);
  e.Export = letters;
  e.Signature = std::string(257, 's');
  // The prefix is 25 one-byte characters, so 231 two-byte letters fit before the limit: 25 + 231 =
  // 256 characters, or 487 bytes before the ellipsis.
  e.ErrorBrief = "export not found in DLL: " + letters;
  e.HTrxAfter = "0x0000000000000002";
  journal.recordRequest(e);
  const RequestEntry kept = journal.snapshotRecent().at(0);
  // The limit counts characters, not bytes: 256 letters take 512 bytes, and the ellipsis comes on
  // top.
  EXPECT_EQ(letters.substr(0, 2 * 256) + ellipsis, kept.Export);
  EXPECT_EQ(std::string(256, 's') + ellipsis, kept.Signature);
  EXPECT_EQ(e.ErrorBrief.substr(0, 25 + 2 * 231) + ellipsis, kept.ErrorBrief);
  EXPECT_EQ(kept.Export, journal.snapshotLastError()->Export);
  EXPECT_EQ(kept.Signature, journal.snapshotLastError()->Signature);
  // Texts of 256 characters and the handles stay as they are.
  e.Export = letters.substr(0, 2 * 256);
  e.Signature = std::string(256, 's');
  journal.recordRequest(e);
  EXPECT_EQ(e.Export, journal.snapshotRecent().at(1).Export);
  EXPECT_EQ(e.Signature, journal.snapshotRecent().at(1).Signature);
  EXPECT_EQ("0x0000000000000002", journal.snapshotRecent().at(1).HTrxAfter);
}

TEST(RequestJournal, ConcurrentRecordsAndSnapshots) {
  RequestJournal journal;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&journal, t] {
      for (int n = 0; n < 200; ++n) {
        // Thread t uses numbers from t * 1000, so ids never collide. Since n = 0 is a failure,
        // each thread has recorded one before it first asks for the last error.
        journal.recordRequest(entry(t * 1000 + n, n % 3 != 0));
        EXPECT_LE(journal.snapshotRecent().size(), RequestJournal::kKeep);
        if (auto last = journal.snapshotLastError()) {
          EXPECT_EQ("0x0000F003", last->ReturnCode);
        }
      }
    });
  }
  // The threads hold the journal by reference, so they must end before it goes away. By then 800
  // entries have been recorded, and only the limit remains.
  for (auto& th : threads) th.join();
  EXPECT_EQ(RequestJournal::kKeep, journal.snapshotRecent().size());
}

TEST(RequestId, SixteenLowerCaseHexDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newRequestID();
    ASSERT_EQ(16u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
    // The set swallows duplicates, so a repeated id would leave fewer than 1000.
    seen.insert(id);
  }
  EXPECT_EQ(1000u, seen.size());
}

TEST(Rfc3339, FractionWithoutTrailingZeros) {
  const system_clock::time_point day = sys_days(year{2024} / February / 29);
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  // Trailing zeros go, and a zero fraction loses its point too: 250 microseconds give ".00025".
  // The last time lies half a second before the epoch, so its seconds must round down to 59 with
  // ".5" left over, not towards zero.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {day + hours(23) + minutes(59) + seconds(59), "2024-02-29T23:59:59Z"},
      {day + milliseconds(100), "2024-02-29T00:00:00.1Z"},
      {day + nanoseconds(123456789), "2024-02-29T00:00:00.123456789Z"},
      {day + nanoseconds(1), "2024-02-29T00:00:00.000000001Z"},
      {day + seconds(5) + microseconds(250), "2024-02-29T00:00:05.00025Z"},
      {sys_days(year{1969} / December / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(500),
       "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, rfc3339Utc(c.t));
}

}  // namespace
}  // namespace tsb::logging
