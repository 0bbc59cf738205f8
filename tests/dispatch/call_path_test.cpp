// The call path: refusals before anything is queued, dispatch by signature, and the one refresh and
// retry after a stale transaction handle.
#include "dispatch/call_path.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "device/request_error.hpp"
#include "dispatch/signature_table.hpp"
#include "support/sim_bridge.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace {

using tsb::testing::exportsOf;
using tsb::testing::logLines;
using tsb::testing::SimBridge;
using tsb::testing::simControl;
using tsb::testing::simJournal;

// Each part is trimmed at its ends before the two are joined with "|", so the inner space of "A B"
// survives as "a b|c d", and two empty parts still give the bare separator "|".
TEST(GenericLookupKey, TrimsBothPartsAndLowerCasesTheWhole) {
  const struct {
    const char* exportName;
    const char* signature;
    const char* key;
  } cases[] = {
      {"Json_FP3_GetTaxRates_Ex", "GetTaxRatesEx", "json_fp3_gettaxrates_ex|gettaxratesex"},
      {"  Json_FP3_GetTaxRates_Ex\t", " GETTAXRATESEX \r\n", "json_fp3_gettaxrates_ex|gettaxratesex"},
      {"", "", "|"},
      {"A B", "c d", "a b|c d"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::genericLookupKey(c.exportName, c.signature), c.key);
}

// One simulator serves the whole suite, so everything a test leaves behind must be cleared between
// tests: SetUp resets the simulator and moves the log mark. A test that loops over cases has to do
// the same itself at the top of each round, because SetUp runs once per test and not once per
// case.
class CallPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, which is what lets bridge()
    // dereference the pointer without a check.
    ASSERT_TRUE(sim_->bridge);
    sim_->reset();
    // Taken after the reset, so that warnings() returns only what the test itself causes and not
    // lines logged earlier in the suite.
    mark_ = sim_->logger->recentEntries().size();
  }
  static DllBridge& bridge() { return *sim_->bridge; }
  std::vector<std::string> warnings() const { return logLines(*sim_->logger, "WRN", mark_); }
  // Opens a transaction at the register, as if a sale had started there, and gives its handle.
  static std::uint64_t openTransaction() {
    // Only the register's side changes: the handle the bridge tracks is left as it was, and that
    // mismatch is what the stale-handle tests build on. An answer without hTrxHex reads as 0, so
    // callers that need a real handle check for it.
    const auto answer = simControl(bridge(), R"({"op":"rotateTransaction"})");
    return std::stoull(answer.value("hTrxHex", "0"), nullptr, 16);
  }
  // The expected warning in full. 0x0000090D is 2317, the code the faults below inject. `tracked`
  // is the handle held after the refresh: the register's own when it gave one, otherwise the old
  // value. The escaped bytes are the UTF-8 form of an em dash.
  static std::string staleLine(std::uint32_t refreshCode, std::uint64_t tracked) {
    return format("Stale hTrx (APP_ERR_INVALID_HANDLE 0x0000090D): GetCurrentHandle rc=0x%08X tracked=0x%016X "
                  "\xE2\x80\x94 retry once",
                  refreshCode, tracked);
  }

  static std::unique_ptr<SimBridge> sim_;
  // Number of log entries to skip; a loop over cases moves it forward so that one case's warnings
  // are not counted in the next.
  std::size_t mark_ = 0;
};
std::unique_ptr<SimBridge> CallPath::sim_;

// Signatures are lower-cased by the Unicode rules but never trimmed: only the generic registry trims its key.
TEST_F(CallPath, SignatureTableLowerCasesByUnicodeAndIsNotTrimmed) {
  // A no-break or ideographic space at either end makes the signature a different one, and the
  // message repeats it with that space intact.
  for (const char* signature : {"\u00A0noargs", "noargs\u00A0", "noargs\u3000"}) {
    auto unknown = dispatch::CallAsync(bridge(), "FP3_Ping", signature, device::readPayload("{}"));
    ASSERT_FALSE(unknown) << signature;
    EXPECT_EQ(device::failureOf(unknown.error()), device::RequestFailure::UnsupportedSignature);
    EXPECT_EQ(unknown.error().message(), std::string("unknown signature: ") + signature);
  }
  EXPECT_TRUE(simJournal(bridge()).empty());

  // U+0130, the dotted capital I, lower-cases to a plain "i", so both spellings become
  // "simplequery" and are found. An ASCII-only conversion would leave the letter alone and refuse
  // them.
  for (const char* signature : {"S\u0130MPLEQUERY", "s\u0130mplequery"}) {
    auto found = dispatch::CallAsync(bridge(), "FP3_GetDeviceInfo", signature, device::readPayload("{}"));
    ASSERT_TRUE(found) << found.error().message();
  }
  EXPECT_EQ(exportsOf(simJournal(bridge())), (std::vector<std::string>{"FP3_GetDeviceInfo", "FP3_GetDeviceInfo"}));
}

// The key treats no-break, em and ideographic spaces as trimmable. Two non-ASCII letters fold into
// ASCII: U+212A (the Kelvin sign) to "k" and U+0130 to "i", which is how the third case yields
// "ki|ik".
TEST(GenericLookupKey, TrimsUnicodeSpaceAndLowerCasesByUnicode) {
  const struct {
    const char* exportName;
    const char* signature;
    const char* key;
  } cases[] = {
      {"\u00A0Json_FP3_GetTaxRates_Ex\u2003", "\u00A0GetTaxRatesEx\u00A0", "json_fp3_gettaxrates_ex|gettaxratesex"},
      {"Json_FP3_GetTaxRates_Ex", "GETTAXRATESEX\u3000", "json_fp3_gettaxrates_ex|gettaxratesex"},
      {"\u212A\u0130", "\u0130\u212A", "ki|ik"},
      // Other non-ASCII letters keep their bytes: no ASCII name can match them.
      {"\u00C9", "\u00C9", "\u00C9|\u00C9"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::genericLookupKey(c.exportName, c.signature), c.key);
}

// The two refusals put different things in the error's field: the export name when the export is
// missing, the signature exactly as sent when that is unknown. The journal is checked before the
// one good call at the end, since that call would fill it.
TEST_F(CallPath, RefusalsComeBeforeAnyNativeCall) {
  auto missing = dispatch::CallAsync(bridge(), "FP3_NoSuchExport", "noargs", device::readPayload("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(device::failureOf(missing.error()), device::RequestFailure::EntryPointNotFound);
  EXPECT_EQ(missing.error().message(), "export not found in DLL: FP3_NoSuchExport");
  EXPECT_EQ(missing.error().field(), "FP3_NoSuchExport");

  for (const char* signature : {" noargs", "noargs ", "no args", "", "unknown"}) {
    auto unknown = dispatch::CallAsync(bridge(), "FP3_Ping", signature, device::readPayload("{}"));
    ASSERT_FALSE(unknown) << signature;
    EXPECT_EQ(device::failureOf(unknown.error()), device::RequestFailure::UnsupportedSignature);
    EXPECT_EQ(unknown.error().message(), std::string("unknown signature: ") + signature);
    EXPECT_EQ(unknown.error().field(), signature);
  }
  EXPECT_TRUE(simJournal(bridge()).empty());

  auto anyCase = dispatch::CallAsync(bridge(), "FP3_Ping", "NoArgs", device::readPayload("{}"));
  ASSERT_TRUE(anyCase) << anyCase.error().message();
  EXPECT_EQ(exportsOf(simJournal(bridge())), std::vector<std::string>{"FP3_Ping"});
}

// The bridge tracks no handle at first, so the first call goes out with 0 and is answered as
// stale. The refresh fetches the open handle, stores it as the tracked one, and the second call
// carries it and succeeds.
TEST_F(CallPath, AStaleHandleIsRefreshedFromTheDeviceAndTheCallRetriedWithIt) {
  const std::uint64_t open = openTransaction();
  ASSERT_NE(open, 0u);

  auto r = dispatch::CallAsync(bridge(), "FP3_OptionFlags", "optionflags",
                               device::readPayload(R"({"flagsToBeSet":1,"timeout":4321})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 0u);
  EXPECT_EQ(r->text(), R"({"flagsActive":1})");
  EXPECT_EQ(bridge().TrackedHTrx(), open);
  EXPECT_EQ(warnings(), std::vector<std::string>{staleLine(0, open)});

  const auto calls = simJournal(bridge());
  ASSERT_EQ(exportsOf(calls), (std::vector<std::string>{"FP3_OptionFlags", "FP3_GetCurrentHandle", "FP3_OptionFlags"}));
  // In this export slot 1 is the transaction handle and slot 5 the time-out; in
  // FP3_GetCurrentHandle the time-out is in slot 4 and the interface handle in slot 0.
  EXPECT_EQ(calls[0].slots[1], 0u);
  EXPECT_EQ(calls[0].slots[5], 4321u);
  EXPECT_EQ(calls[1].slots[0], bridge().hInt());
  EXPECT_EQ(calls[1].slots[3], 256u);
  EXPECT_EQ(calls[1].slots[4], 4321u) << "the request's time-out also bounds the refresh";
  EXPECT_EQ(calls[2].slots[1], open);
}

// The refresh still updates the tracked handle, but the request's own 0x1A takes precedence over
// it on both calls. The retry is therefore stale as well, and its code is returned as an ordinary
// result, not as an error.
TEST_F(CallPath, AHandleNamedByTheRequestIsPassedAgainOnTheRetry) {
  const std::uint64_t open = openTransaction();
  auto r =
      dispatch::CallAsync(bridge(), "FP3_OptionFlags", "optionflags", device::readPayload(R"({"hTrxHex":"0x1A"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReturnCode, kStaleHandle);
  EXPECT_EQ(bridge().TrackedHTrx(), open);
  const auto calls = simJournal(bridge());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].slots[1], 0x1Au);
  EXPECT_EQ(calls[2].slots[1], 0x1Au);
  EXPECT_EQ(calls[2].slots[5], static_cast<std::uint64_t>(tsb::testing::kTestTimeout));
}

// The fault on FP3_Echo answers 2317 to both calls. In the first case the refresh succeeds without
// a handle to give; in the second it fails with 61443, which is 0xF003. Neither may overwrite the
// tracked 0x77, and neither may lead to a third attempt.
TEST_F(CallPath, AStaleAnswerToTheRetryIsReturnedAfterExactlyOneRefresh) {
  const struct {
    const char* name;
    std::vector<const char*> faults;
    std::uint32_t refreshCode;
  } cases[] = {
      {"no transaction at the register", {R"({"export":"FP3_Echo","rc":2317})"}, 0},
      {"refresh fails",
       {R"({"export":"FP3_Echo","rc":2317})", R"({"export":"FP3_GetCurrentHandle","rc":61443})"},
       0xF003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    trackedTrx(bridge()).store(0x77);
    for (const char* f : c.faults) sim_->fault(f);
    // The mark moves only after the faults are set, so the single expected warning is compared
    // against the lines of this call alone.
    mark_ = sim_->logger->recentEntries().size();

    auto r = dispatch::CallAsync(bridge(), "FP3_Echo", "simple", device::readPayload("{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ReturnCode, kStaleHandle);
    EXPECT_EQ(bridge().TrackedHTrx(), 0x77u) << "no handle from the device, none tracked in its place";
    EXPECT_EQ(warnings(), std::vector<std::string>{staleLine(c.refreshCode, 0x77)});
    const auto calls = simJournal(bridge());
    EXPECT_EQ(exportsOf(calls), (std::vector<std::string>{"FP3_Echo", "FP3_GetCurrentHandle", "FP3_Echo"}));
    // The time-out is the last slot of both exports here, so one check covers the call, the
    // refresh and the retry.
    for (const auto& call : calls) EXPECT_EQ(call.slots.back(), static_cast<std::uint64_t>(tsb::testing::kTestTimeout));
  }
}

// These signatures choose the native export themselves: the request names FP3_Ping, yet
// FP3_StartEx or FP3_GetCurrentHandle is what gets called. The fault must therefore be set on the
// export in the table, and the journal must show it once.
TEST_F(CallPath, TheTwoHandleSignaturesAreNeverRetried) {
  const struct {
    const char* signature;
    const char* faultedExport;
  } cases[] = {
      {"start", "FP3_StartEx"},
      {"START", "FP3_StartEx"},
      {"getcurrenthandle", "FP3_GetCurrentHandle"},
      {"GetCurrentHandle", "FP3_GetCurrentHandle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    sim_->reset();
    sim_->fault(format(R"({"export":"%s","rc":2317})", c.faultedExport));
    mark_ = sim_->logger->recentEntries().size();

    auto r = dispatch::CallAsync(bridge(), "FP3_Ping", c.signature, device::readPayload("{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ReturnCode, kStaleHandle);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(exportsOf(simJournal(bridge())), std::vector<std::string>{c.faultedExport});
  }
}

// A batch that answers 2317 is sent again only when nothing of it can have run at the register: its first
// command was the stale one and no ticket was printed, or the library reports no command at all.
TEST_F(CallPath, ABatchIsRetriedOnlyWhenNothingOfItCanHaveRun) {
  // Three commands joined by commas with none at either end, so that a case can put a start before
  // them or another command after them.
  const std::string sale = R"({"export":"prepare_ItemSale","json":{"price":1000}},)"
                           R"({"export":"prepare_Payment","json":{"type":"cash","amount":1000}},)"
                           R"({"export":"prepare_Close"})";
  // Command numbers count from 0. In the first case the start is 0, the three sale commands are 1
  // to 3, and the void after the close is 4. An output of "[0,2317]" likewise blames command 1.
  // Output that is not an array names no command, but it is not the same as no output, so that
  // batch is not sent again.
  const struct {
    const char* name;
    std::string commands;
    std::vector<std::string> faults;
    bool openAtRegister;  // a transaction the stale tracked handle is not
    std::size_t batchCalls;
    std::string failedCommand;
  } cases[] = {
      {"a command after the close",
       R"({"export":"prepare_Start"},)" + sale + R"(,{"export":"prepare_VoidAll"})",
       {},
       false,
       1,
       "batch command 4 (prepare_VoidAll) answered 0x0000090D"},
      {"the first command stale", sale, {}, true, 2, ""},
      {"no command reported", sale, {R"({"export":"Json_FP3_MultipleCommand","rc":2317})"}, false, 2, ""},
      {"an earlier command answered 0",
       sale,
       {R"({"export":"Json_FP3_MultipleCommand","rc":2317,"output":"[0,2317]"})"},
       false,
       1,
       "batch command 1 (prepare_Payment) answered 0x0000090D"},
      {"codes that are no array",
       sale,
       {R"({"export":"Json_FP3_MultipleCommand","rc":2317,"output":"2317"})"},
       false,
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    const std::uint64_t open = c.openAtRegister ? openTransaction() : 0;
    // 0x77 differs from the register's handle, which makes the first command stale. With 0 nothing
    // is tracked, so the batch that begins with a start is sent without first asking for an open
    // transaction, and the count of FP3_GetCurrentHandle stays that of the refreshes.
    trackedTrx(bridge()).store(c.openAtRegister ? 0x77 : 0);
    for (const auto& f : c.faults) sim_->fault(f);
    mark_ = sim_->logger->recentEntries().size();

    auto r =
        dispatch::CallAsync(bridge(), "FP3_Ping", "batch", device::readPayload(R"({"commands":[)" + c.commands + "]}"));
    ASSERT_TRUE(r) << r.error().message();
    const auto calls = exportsOf(simJournal(bridge()));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Json_FP3_MultipleCommand"), c.batchCalls);
    // Each retry costs exactly one refresh: two batch calls mean one, a single batch call means
    // none.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FP3_GetCurrentHandle"), c.batchCalls - 1);
    const bool retried = c.batchCalls == 2;
    // Only an open transaction gives the retry a handle that works. In the case where no command
    // is reported the batch is sent twice and the stale code still comes back.
    EXPECT_EQ(r->ReturnCode, c.openAtRegister ? 0u : kStaleHandle);
    EXPECT_EQ(r->FailedCommand, c.failedCommand);
    // One warning is logged either way, and its wording tells the operator whether the batch was
    // sent again.
    ASSERT_EQ(warnings().size(), 1u);
    if (retried) {
      EXPECT_EQ(warnings()[0], staleLine(0, open));
    } else {
      EXPECT_NE(warnings()[0].find("not retried"), std::string::npos) << warnings()[0];
    }
  }
}

// A start, or a batch that begins with one, while a transaction is tracked asks the register first; an open
// transaction there refuses it before anything else is sent, and becomes the tracked one.
TEST_F(CallPath, ARequestOpeningATransactionOverAnOpenOneIsRefused) {
  // The bodies cover the less obvious ways to open a transaction: an empty hTrxHex does not count
  // as naming a handle, signatures match in any letter case, and in the last body the command's
  // "sig" makes it a start although its "export" says prepare_VoidAll.
  const struct {
    const char* signature;
    std::string body;
  } cases[] = {
      {"start", R"({"uniqueId":"B-1"})"},
      {"Start", R"({"hTrxHex":"","timeout":700})"},
      {"batch", R"({"commands":[{"export":"prepare_Start","uniqueId":"B-1"},{"export":"prepare_Close"}]})"},
      {"BATCH", R"({"commands":[{"export":"prepare_VoidAll","sig":"PREPSTART"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sim_->reset();
    const std::uint64_t open = openTransaction();
    // Any nonzero tracked handle triggers the question to the register. Since 0x77 is not the open
    // one, the later check on TrackedHTrx shows that the register's answer was adopted.
    trackedTrx(bridge()).store(0x77);
    mark_ = sim_->logger->recentEntries().size();

    auto r = dispatch::CallAsync(bridge(), "FP3_Ping", c.signature, device::readPayload(c.body), "r1");
    ASSERT_FALSE(r);
    EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::TransactionOpen);
    EXPECT_EQ(r.error().field(), hex16(open));
    EXPECT_EQ(r.error().message(),
              format("a transaction is open (hTrx %s): close or void it, or name it with hTrxHex to continue it",
                     hex16(open)));
    EXPECT_EQ(device::failureTypeName(r.error()), "TransactionOpenError");
    // The question is the only call made: no start and no prepare command follows it.
    EXPECT_EQ(exportsOf(simJournal(bridge())), std::vector<std::string>{"FP3_GetCurrentHandle"});
    EXPECT_EQ(bridge().TrackedHTrx(), open);
    EXPECT_EQ(warnings(), std::vector<std::string>{format(
                              "[req=r1] FP3_Ping [%s]: refused, a transaction is open on the register (hTrx 0x%016X)",
                              c.signature, open)});
  }
}

// Which of two values of one parameter was meant cannot be told: the request is refused before anything
// is called, also one that would first have asked the register for its open transaction. The envelope's
// names keep their last occurrence, and objects inside a member are the library's to read.
TEST_F(CallPath, AParameterGivenMoreThanOnceIsRefusedBeforeAnythingIsCalled) {
  const struct {
    const char* signature;
    std::string body;
    const char* repeated;  // none: called
  } cases[] = {
      {"start", R"({"uniqueId":"B-1","uniqueId":"B-2"})", "uniqueId"},
      {"noargs", R"({"timeout":700,"timeout":700})", "timeout"},
      {"batch", R"({"commands":[{"export":"prepare_Close"}],"commands":[]})", "commands"},
      {"noargs", R"({"b":1,"a":1,"a":2,"b":2})", "a"},
      {"noargs", R"({"hTrx":1,"h\u0054rx":2})", "hTrx"},
      {"noargs", R"({"export":"FP3_Nothing","export":"FP3_Ping","signature":"x","signature":"noargs","t":1,"t":2})",
       "t"},
      {"noargs", R"({"export":"FP3_Nothing","export":"FP3_Ping","signature":"x","signature":"noargs"})", nullptr},
      {"noargs", R"({"json":{"a":1,"a":2},"list":[{"a":1,"a":2}]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sim_->reset();
    // Together with the tracked 0x77 this sets up the state in which a start would ask the
    // register. An empty journal and an unchanged 0x77 then show that the repeated parameter was
    // found before that question.
    openTransaction();
    trackedTrx(bridge()).store(0x77);

    auto r = dispatch::CallAsync(bridge(), "FP3_Ping", c.signature, device::readPayload(c.body));
    if (c.repeated == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(exportsOf(simJournal(bridge())), std::vector<std::string>{"FP3_Ping"});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
    EXPECT_EQ(r.error().message(), format(R"(invalid parameter "%s": given more than once)", c.repeated));
    EXPECT_TRUE(simJournal(bridge()).empty());
    EXPECT_EQ(bridge().TrackedHTrx(), 0x77u);
  }
}

TEST_F(CallPath, ARequestOpeningATransactionGoesAheadOtherwise) {
  // An empty `called` list marks the case that must be refused. There the start's uniqueId is a
  // number, and the batch is rejected as an invalid parameter before the register is asked about
  // its open transaction, although one is open and a handle is tracked.
  const struct {
    const char* name;
    const char* signature;
    std::string body;
    bool openAtRegister;
    std::uint64_t tracked;
    std::vector<std::string> faults;
    std::vector<std::string> called;
    const char* warning;  // the beginning of the one WRN line, if any
  } cases[] = {
      {"no transaction at the register: the stale tracked one is dropped",
       "start",
       "{}",
       false,
       0x77,
       {},
       {"FP3_GetCurrentHandle", "FP3_StartEx"},
       nullptr},
      {"the request names the handle", "start", R"({"hTrxHex":"0x77"})", true, 0x77, {}, {"FP3_StartEx"}, nullptr},
      {"no transaction tracked", "start", "{}", true, 0, {}, {"FP3_StartEx"}, nullptr},
      {"a batch that does not begin with a start",
       "batch",
       R"({"commands":[{"export":"prepare_VoidAll"},{"export":"prepare_Start"}]})",
       true,
       0x77,
       {R"({"export":"Json_FP3_MultipleCommand","rc":0})"},
       {"prepare_VoidAll", "prepare_Start", "Json_FP3_MultipleCommand"},
       nullptr},
      {"a batch refused as sent asks nothing",
       "batch",
       R"({"commands":[{"export":"prepare_Start","uniqueId":5}]})",
       true,
       0x77,
       {},
       {},
       nullptr},
      {"the register cannot be asked",
       "start",
       "{}",
       true,
       0x77,
       {R"({"export":"FP3_GetCurrentHandle","rc":61443})"},
       {"FP3_GetCurrentHandle", "FP3_StartEx"},
       "[req=] FP3_Ping [start]: the open transaction could not be checked (GetCurrentHandle rc=0x0000F003)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    if (c.openAtRegister) openTransaction();
    trackedTrx(bridge()).store(c.tracked);
    // In the last case the question itself fails with 61443, logged as 0x0000F003. That does not
    // block the sale: the start is still sent, and the warning is the only trace of the check that
    // could not be made.
    for (const auto& f : c.faults) sim_->fault(f);
    mark_ = sim_->logger->recentEntries().size();

    auto r = dispatch::CallAsync(bridge(), "FP3_Ping", c.signature, device::readPayload(c.body));
    if (c.called.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(exportsOf(simJournal(bridge())), c.called);
    if (c.warning == nullptr) {
      // The message operand is evaluated only when the expectation fails, that is when there is at
      // least one warning, so index 0 exists whenever it is read.
      EXPECT_TRUE(warnings().empty()) << warnings()[0];
    } else {
      ASSERT_EQ(warnings().size(), 1u);
      // Only as many characters as the expected beginning are compared, which leaves the rest of
      // the line free to change.
      EXPECT_EQ(warnings()[0].substr(0, std::string(c.warning).size()), c.warning);
    }
  }
}

}  // namespace
}  // namespace tsb::device
