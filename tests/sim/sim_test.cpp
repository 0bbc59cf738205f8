// The device simulator, loaded in-process and driven through its exports as the bridge drives it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/net.hpp"
#include "sim/sim_library.hpp"
#include "support/temp_dir.hpp"

namespace simtest {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Expected return codes as the exports answer them. Some tests compare them in decimal inside JSON
// text: 2317 is 0x090D, 2564 is 0x0A04, 2567 is 0x0A07 and 61443 is 0xF003.
constexpr u64 kOk = 0;
constexpr u64 kTransactionOpen = 0x0820;
constexpr u64 kInvalidTransaction = 0x090D;
constexpr u64 kOffline = 0xF003;
constexpr u64 kBadParameter = 0x0A01;
constexpr u64 kUnknownInterface = 0x0A02;
constexpr u64 kPaymentIncomplete = 0x0A04;
constexpr u64 kWrongPassword = 0x0A05;
constexpr u64 kNotExecuted = 0x0A07;
constexpr u64 kPasswordNotSet = 0x0A08;
// Passed in the timeout slot of the device calls below. It stays well above the 1500 ms delay that
// one test injects.
constexpr u64 kTimeout = 5000;

// A caller's buffer with guard bytes behind it, so that a write past its size shows.
class Buffer {
 public:
  // The usable part starts as zeros, so a call that writes nothing leaves text() empty. The 16
  // bytes behind it hold the fill value and are left out of size(), so a callee that keeps to the
  // size it was given never touches them.
  explicit Buffer(std::size_t size = 4096) : size_(size), bytes_(size + kGuard, kFill) {
    std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size), '\0');
  }
  u64 ptr() { return P(bytes_.data()); }
  u64 size() const { return size_; }
  // The bytes up to the first zero, or the whole buffer when it holds none.
  std::string text() const {
    const auto end = std::find(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_), '\0');
    return std::string(bytes_.begin(), end);
  }
  // Unlike text(), this does not stop at a zero, so a test can check whether a terminator was
  // written. The count must not exceed the usable size plus the guard.
  std::string raw(std::size_t n) const {
    return std::string(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The scan starts right after the usable part, so even a terminator written one byte too far
  // turns this false. With a size of 0 the guard is the whole allocation.
  bool guardIntact() const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.end(),
                       [](char c) { return c == kFill; });
  }

 private:
  static constexpr std::size_t kGuard = 16;
  static constexpr char kFill = '\x7F';
  std::size_t size_;
  std::vector<char> bytes_;
};

// Pads the expected ticket lines to 32 columns. For example "TOPKDV" (6) plus 21 spaces plus
// "*0,70" (5) makes 32; a longer amount takes one space fewer.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Matches the form in which the journal prints slots: upper-case digits, padded to 16. The array
// needs 19 bytes: two for "0x", sixteen digits and the terminating zero.
std::string hex16(u64 value) {
  char hex[19];
  std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(value));
  return hex;
}

std::filesystem::path simPath() { return std::filesystem::path(tsb::testsupport::simPath()); }

// Calls that most tests make, on one loaded library.
class Sim {
 public:
  // Keeps a reference and does not own the library, so the library object must outlive this one.
  explicit Sim(const SimLibrary& lib) : lib_(lib) {}

  template <class... Args>
  u64 call(const char* name, Args... args) const {
    return lib_.call(name, args...);
  }

  // Sim_Control with a request in device text; answers the parsed JSON (and the return code).
  json control(const std::string& request, u64* rc = nullptr, std::size_t size = 1 << 20) const {
    // The default of 1 MiB is large enough for the full journal of 10000 calls that one test reads
    // back whole. Tests of truncation pass a small size instead.
    Buffer out(size);
    const u64 code = call("Sim_Control", 0, P(request.c_str()), out.ptr(), out.size(), kTimeout);
    if (rc != nullptr) *rc = code;
    // With exceptions off, text that does not parse gives a discarded value instead of throwing,
    // so a caller can test for it with is_discarded().
    return json::parse(out.text(), nullptr, false);
  }

  u64 createInterface(const std::string& id, const std::string& payload, u64* rc = nullptr) const {
    // The export writes a 32-bit handle, so the variable has that width. Starting at 0 lets a
    // refused call come back as 0 without a separate check.
    std::uint32_t handle = 0;
    const u64 code = call("Json_FP3_CreateInterface", P(&handle), P(id.c_str()), 1, P(payload.c_str()));
    if (rc != nullptr) *rc = code;
    return handle;
  }

  // A nonzero answer does not prove that a new transaction began: when one is already open, the
  // export writes that handle and returns kTransactionOpen. Pass rc where the difference matters.
  u64 start(u64 hInt, const std::string& uniqueId = "", u64* rc = nullptr) const {
    u64 handle = 0;
    const char zero1 = 0, zero2 = 0;
    std::array<char, 16> area{};
    // The length of the unique id counts its terminating zero, so "ABC" goes in as 4 bytes. The
    // two one-byte areas are passed as valid pointers with length 0. Together these make the 11
    // slots that the journal test expects.
    const u64 code = call("FP3_StartEx", hInt, P(&handle), 0, P(uniqueId.c_str()), uniqueId.size() + 1, P(&zero1), 0,
                          P(&zero2), 0, P(area.data()), kTimeout);
    if (rc != nullptr) *rc = code;
    return handle;
  }

  // A "trxjsonout" call: answers the printed text.
  std::string itemSale(u64 hInt, u64 hTrx, const std::string& item, u64* rc = nullptr) const {
    Buffer out;
    const u64 code = call("Json_FP3_ItemSale", hInt, hTrx, P(item.c_str()), out.ptr(), out.size(), kTimeout);
    if (rc != nullptr) *rc = code;
    return out.text();
  }

  // A "trxjson" call: answers the JSON text and the printed text.
  std::pair<std::string, std::string> payment(u64 hInt, u64 hTrx, const std::string& request, u64* rc = nullptr) const {
    // The payment export fills two separate outputs, each with its own size, so each needs its own
    // buffer.
    Buffer answer, ticket;
    const u64 code = call("Json_FP3_Payment", hInt, hTrx, P(request.c_str()), answer.ptr(), answer.size(), ticket.ptr(),
                          ticket.size(), kTimeout);
    if (rc != nullptr) *rc = code;
    return {answer.text(), ticket.text()};
  }

  // Serves the exports that take just the two handles and one text buffer, such as FP3_Close and
  // FP3_PrintSubtotal, which is why the export name is a parameter.
  std::string ticket(const char* name, u64 hInt, u64 hTrx, u64* rc = nullptr) const {
    Buffer out;
    const u64 code = call(name, hInt, hTrx, out.ptr(), out.size(), kTimeout);
    if (rc != nullptr) *rc = code;
    return out.text();
  }

  std::pair<u64, std::string> currentHandle(u64 hInt) const {
    u64 handle = 0;
    Buffer id(256);
    // The query succeeds even when nothing is open and then leaves handle 0, so the code is
    // checked here and callers look at the handle. The call also lands in the journal, which tests
    // that count entries must allow for.
    const u64 code = call("FP3_GetCurrentHandle", hInt, P(&handle), id.ptr(), id.size(), kTimeout);
    EXPECT_EQ(code, kOk);
    return {handle, id.text()};
  }

  // Sim_Control calls are not journaled, so reading the journal does not change it and can be
  // repeated in a polling loop.
  json journal() const { return control(R"({"op":"journal"})"); }

 private:
  const SimLibrary& lib_;
};

// Loads the library once for the whole suite and isolates the tests by a reset before each one.
// Interfaces survive that reset, so an id created by one test is still known to those that follow.
class SimTest : public ::testing::Test {
 protected:
  // gtest runs this before it constructs the first fixture object, which is what makes
  // dereferencing lib_ in the initializer of sim valid.
  static void SetUpTestSuite() { lib_ = new SimLibrary(simPath()); }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(lib_->loaded()) << simPath();
    // The reset comes before the interface is created, because the previous test may have left the
    // device offline or fault rules in place, and either could refuse the creation. A fatal
    // failure here keeps the test body from running.
    ASSERT_EQ(sim.control(R"({"op":"reset"})"), json::parse(R"({"ok":true})"));
    hInt = sim.createInterface("COM1", "{}");
    ASSERT_NE(hInt, 0u);
  }

  static SimLibrary* lib_;
  Sim sim{*lib_};
  u64 hInt = 0;
};

SimLibrary* SimTest::lib_ = nullptr;

// ---- interfaces ----

TEST_F(SimTest, InterfacesAreCreatedOncePerIdAndFoundLater) {
  // rc starts at a value other than the expected one, here and in the tests below, so that a
  // matching result proves the call set it.
  u64 rc = 1;
  EXPECT_EQ(sim.createInterface("COM1", R"({"IP":"","Port":0})", &rc), hInt) << "stable per id";
  EXPECT_EQ(rc, kOk);
  const u64 other = sim.createInterface("COM2", "{}", &rc);
  EXPECT_EQ(rc, kOk);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, hInt);

  // The handle is a 32-bit value: the bytes after it stay as they were.
  std::array<std::uint32_t, 2> out{0, 0xA5A5A5A5};
  EXPECT_EQ(sim.call("FP3_GetInterfaceHandleByID", P(out.data()), P("COM2")), kOk);
  EXPECT_EQ(out[0], other);
  EXPECT_EQ(out[1], 0xA5A5A5A5u);

  // Clears the handle left from the lookup of COM2, so that the 0 expected below cannot be
  // confused with an old result.
  out[0] = 0;
  EXPECT_EQ(sim.call("FP3_GetInterfaceHandleByID", P(out.data()), P("COM9")), kUnknownInterface);
  EXPECT_EQ(out[0], 0u);
}

TEST_F(SimTest, CreateInterfaceRefusesBadInput) {
  std::uint32_t handle = 0;
  // The output address is held as a plain slot value, so a null pointer can be a row of the table
  // like the other bad inputs.
  struct Case {
    const char* name;
    u64 out;
    const char* id;
    const char* payload;
  };
  const Case cases[] = {
      {"invalid JSON", P(&handle), "COM3", "{\"IP\":"},
      {"empty id", P(&handle), "", "{}"},
      {"null handle pointer", 0, "COM3", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim.call("Json_FP3_CreateInterface", c.out, P(c.id), 1, P(c.payload)), kBadParameter) << c.name;
    EXPECT_EQ(handle, 0u) << c.name;
  }
  EXPECT_EQ(sim.call("Json_FP3_CreateInterface", P(&handle), P("COM3"), 1, 0), kBadParameter);
  // None of the refused calls may have registered the id on the way. This holds as long as no
  // other test creates COM3 on the shared library, since a reset would not remove it.
  std::uint32_t found = 0;
  EXPECT_EQ(sim.call("FP3_GetInterfaceHandleByID", P(&found), P("COM3")), kUnknownInterface);
  // Valid JSON of another kind is taken as it stands.
  EXPECT_EQ(sim.call("Json_FP3_CreateInterface", P(&handle), P("COM3"), 1, P(R"("IP=127.0.0.1")")), kOk);
  EXPECT_NE(handle, 0u);
}

// ---- transactions ----

TEST_F(SimTest, StartOpensOneTransactionAndReportsItWhileOpen) {
  EXPECT_EQ(sim.currentHandle(hInt), std::make_pair(u64{0}, std::string()));

  u64 rc = 1;
  const u64 h = sim.start(hInt, "ABC", &rc);
  EXPECT_EQ(rc, kOk);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(sim.currentHandle(hInt), std::make_pair(h, std::string("ABC")));

  EXPECT_EQ(sim.start(hInt, "", &rc), h) << "start while open writes the open handle";
  EXPECT_EQ(rc, kTransactionOpen);

  // Voiding takes back the contents but leaves the transaction open; the close is what ends it.
  // Both steps are needed before the interface accepts a new start.
  EXPECT_EQ(sim.call("FP3_VoidAll", hInt, h, kTimeout), kOk);
  sim.ticket("FP3_Close", hInt, h, &rc);
  EXPECT_EQ(rc, kOk) << "an empty transaction closes as a cancelled ticket";
  EXPECT_EQ(sim.currentHandle(hInt).first, 0u);

  const u64 next = sim.start(hInt);
  EXPECT_NE(next, h);
  EXPECT_THAT(sim.currentHandle(hInt).second, ::testing::StartsWith("SIM")) << "generated unique id";
}

TEST_F(SimTest, HandlesAreNewEachTimeAndSomeNeedMoreThan53Bits) {
  std::vector<u64> handles;
  // Each round must void and close its transaction. Otherwise the next start would hand back the
  // handle that is still open, and the duplicate check below would fail.
  for (int i = 0; i < 8; ++i) {
    handles.push_back(sim.start(hInt));
    sim.call("FP3_VoidAll", hInt, handles.back(), kTimeout);
    sim.ticket("FP3_Close", hInt, handles.back());
  }
  // Sorting puts equal handles next to each other, which is what adjacent_find needs to see a
  // duplicate from any two rounds.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0u), 0);
  // From 2^53 upwards a double cannot hold every integer exactly, so a handle passed on as a
  // floating-point number could change. Eight rounds must give at least one handle in that range
  // and at least one below it.
  const auto big = std::count_if(handles.begin(), handles.end(), [](u64 h) { return h >= (u64{1} << 53); });
  EXPECT_GT(big, 0);
  EXPECT_LT(big, 8) << "small handles too";
}

TEST_F(SimTest, EveryTransactionExportRefusesAHandleThatIsNotOpen) {
  const u64 open = sim.start(hInt);
  Buffer a, b;
  u64 flags = 0;
  std::uint32_t changed = 0;
  // The inputs are kept bare on purpose: the expected answer is about the handle in all these
  // calls, whatever the inputs themselves would earn.
  const char* empty = "{}";
  const char* text = "";
  // Two ways not to be open: no handle at all, and one that differs from the open handle in its
  // lowest bit, so a near match must be refused too.
  for (const u64 h : {u64{0}, open ^ 1}) {
    EXPECT_EQ(sim.call("FP3_VoidAll", hInt, h, kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_TicketHeader", hInt, h, 1, kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_Close", hInt, h, a.ptr(), a.size(), kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_PrintSubtotal", hInt, h, a.ptr(), a.size(), kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_Minus", hInt, h, 100, a.ptr(), a.size(), kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_VoidPayment", hInt, h, 0, a.ptr(), a.size(), kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("Json_FP3_ItemSale", hInt, h, P(empty), a.ptr(), a.size(), kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_VoidItem", hInt, h, 0, 1, 0, a.ptr(), a.size(), kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_Plus_Ex", hInt, h, 100, P(text), a.ptr(), a.size(), 0xFFFF, kTimeout), kInvalidTransaction);
    EXPECT_EQ(sim.call("Json_FP3_Payment", hInt, h, P(empty), a.ptr(), a.size(), b.ptr(), b.size(), kTimeout),
              kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_Inc", hInt, h, 10, P(text), a.ptr(), a.size(), 0xFFFF, P(&changed), kTimeout),
              kInvalidTransaction);
    EXPECT_EQ(sim.call("Json_FP3_ReversePayment", hInt, h, P(empty), a.ptr(), a.size(), 1, b.ptr(), b.size(), kTimeout),
              kInvalidTransaction);
    EXPECT_EQ(sim.call("FP3_OptionFlags", hInt, h, P(&flags), 1, 0, kTimeout), kInvalidTransaction);
  }
  EXPECT_EQ(sim.currentHandle(hInt).first, open) << "refused calls leave the transaction open";
}

// ---- a sale, printed in ISO-8859-9 ----

TEST_F(SimTest, SalePrintsTurkishLettersAsLatin5Bytes) {
  // Amounts are in hundredths, so 1250 prints as 12,50. The literals here are split after some
  // escapes because a hex escape takes in every hex digit that follows: in "\xDEEKER" the first E
  // would become part of the number.
  const u64 h = sim.start(hInt);
  u64 rc = 1;
  // "ŞEKER", two at 12,50 in department 1 (GIDA, %1).
  EXPECT_EQ(sim.itemSale(hInt, h,
                         "{\"name\":\"\xDE"
                         "EKER\",\"price\":1250,\"quantity\":2}",
                         &rc),
            "2 X 12,50\n\xDE"
            "EKER" +
                spaces(18) + "%1 *25,00");
  EXPECT_EQ(rc, kOk);
  // "İÇECEK" by department 2 (%10) at its given price.
  EXPECT_EQ(sim.itemSale(hInt, h, R"({"department":2,"price":500})", &rc), "\xDD\xC7"
                                                                           "ECEK" +
                                                                               spaces(17) + "%10 *5,00");
  EXPECT_EQ(rc, kOk);

  // Nothing is paid yet, so this close must fail without ending the transaction; the payment below
  // uses the same handle.
  sim.ticket("FP3_Close", hInt, h, &rc);
  EXPECT_EQ(rc, kPaymentIncomplete) << "an unpaid ticket stays open";

  // 30,00 is due and 40,00 is handed over in cash, so nothing remains and the change is 10,00. The
  // ticket line shows the amount handed over, not the amount due.
  const auto [answer, printed] = sim.payment(hInt, h, R"({"type":"cash","amount":4000})", &rc);
  EXPECT_EQ(rc, kOk);
  EXPECT_EQ(answer, R"({"index":0,"type":"cash","amount":4000,"remaining":0,"change":1000})");
  EXPECT_EQ(printed, "NAK\xDDT" + spaces(21) + "*40,00");

  // The tax is taken out of tax-inclusive prices: 2500 * 1 / 101 is about 25 and 500 * 10 / 110 is
  // about 45, together 70, printed as *0,70. The change line appears because more than the total
  // was paid.
  EXPECT_EQ(sim.ticket("FP3_Close", hInt, h, &rc),
            "TOPKDV" + spaces(21) +
                "*0,70\n"  // 25,00 at %1 and 5,00 at %10, tax included
                "TOPLAM" +
                spaces(20) +
                "*30,00\n"
                "PARA \xDCST\xDC" +
                spaces(17) +
                "*10,00\n"
                "F\xDD\xDE NO: 0001\n"
                "\xDDY\xDD G\xDCNLER");
  EXPECT_EQ(rc, kOk);
  EXPECT_EQ(sim.currentHandle(hInt).first, 0u);

  // The closed sale is fiscal record 1.
  Buffer record;
  EXPECT_EQ(sim.call("Json_FP3_GetRecord", hInt, 1, P(R"({"fields":["total","paid","change"]})"), record.ptr(),
                     record.size(), kTimeout),
            kOk);
  // The record number comes first although the request did not ask for it; the other fields are
  // those listed in the request.
  EXPECT_EQ(record.text(), R"({"number":1,"total":3000,"paid":4000,"change":1000})");
}

TEST_F(SimTest, AdjustmentsVoidsAndRefusals) {
  // The running subtotal in this test: 3 at 10,00 is 30,00; plus 10 percent is 33,00; minus 1,50
  // is 31,50; voiding one item at 10,00 leaves 21,50. The surcharge already taken is not
  // recalculated by the void.
  const u64 h = sim.start(hInt);
  u64 rc = 1;
  sim.itemSale(hInt, h, R"({"name":"UN","price":1000,"quantity":3})", &rc);
  ASSERT_EQ(rc, kOk);
  Buffer out;
  std::uint32_t changed = 0;

  // Items are numbered from 0; 65535 means the subtotal.
  EXPECT_EQ(sim.call("FP3_Inc", hInt, h, 10, P("SERV\xDDS"), out.ptr(), out.size(), 0xFFFF, P(&changed), kTimeout),
            kOk);
  EXPECT_EQ(changed, 300u);
  EXPECT_EQ(out.text(), "SERV\xDDS" + spaces(21) + "+3,00");
  EXPECT_EQ(sim.call("FP3_Minus", hInt, h, 150, out.ptr(), out.size(), kTimeout), kOk);
  EXPECT_EQ(out.text(), "\xDDND\xDDR\xDDM" + spaces(20) + "-1,50");
  // Voids a quantity of 1 from item 0. The value after the quantity is its number of decimals,
  // which the refusal below uses to pass 2,5 as 2500 with 3.
  EXPECT_EQ(sim.call("FP3_VoidItem", hInt, h, 0, 1, 0, out.ptr(), out.size(), kTimeout), kOk);
  EXPECT_EQ(out.text(), "UN \xDDPTAL" + spaces(18) + "-10,00");
  EXPECT_EQ(sim.ticket("FP3_PrintSubtotal", hInt, h), "ARA TOPLAM" + spaces(16) + "*21,50");

  struct Refusal {
    const char* name;
    u64 rc;
  };
  // The calls run while the array is built, and a braced list is evaluated in order. The comma
  // operator makes each helper call finish before rc is read, so every row keeps its own code. The
  // limits are 1 above the subtotal of 2150, and 2,5 is asked where 2 of the item are left.
  const Refusal refusals[] = {
      {"discount above the subtotal", sim.call("FP3_Minus", hInt, h, 2151, out.ptr(), out.size(), kTimeout)},
      {"item that does not exist", sim.call("FP3_VoidItem", hInt, h, 5, 1, 0, out.ptr(), out.size(), kTimeout)},
      {"more than is left of the item", sim.call("FP3_VoidItem", hInt, h, 0, 2500, 3, out.ptr(), out.size(), kTimeout)},
      {"item JSON that does not parse", (sim.itemSale(hInt, h, "{\"price\":", &rc), rc)},
      {"price that is not an integer", (sim.itemSale(hInt, h, R"({"price":12.5})", &rc), rc)},
      {"unknown payment type", (sim.payment(hInt, h, R"({"type":"gold"})", &rc), rc)},
      {"card beyond the amount due", (sim.payment(hInt, h, R"({"type":"card","amount":2151})", &rc), rc)},
  };
  for (const auto& r : refusals) EXPECT_NE(r.rc, kOk) << r.name;

  // The amount taken shows that none of the refusals changed the sale: the void of this payment
  // prints -21,50, the same subtotal as before them. Unlike cash, a card payment may not exceed
  // what is due.
  sim.payment(hInt, h, R"({"type":"card"})", &rc);
  EXPECT_EQ(rc, kOk) << "without an amount the payment takes what is due";
  EXPECT_EQ(sim.itemSale(hInt, h, R"({"price":100})", &rc), "");
  EXPECT_NE(rc, kOk) << "no sales once payment has begun";
  EXPECT_EQ(sim.call("FP3_VoidPayment", hInt, h, 0, out.ptr(), out.size(), kTimeout), kOk);
  EXPECT_EQ(out.text(), "KRED\xDD KARTI \xDDPTAL" + spaces(9) + "-21,50");
}

// ---- output buffers ----

TEST_F(SimTest, OutputNeverPassesTheBufferSize) {
  sim.start(hInt, "ABC");
  struct Case {
    std::size_t size;
    std::string expected;  // the buffer's bytes
  };
  // The id "ABC" is cut to the buffer size and gets a terminator just when there is room: size 3
  // holds the letters alone, size 4 the zero as well. The last value is built with a length, since
  // a plain C string would end before that zero.
  const Case cases[] = {{0, ""}, {1, "A"}, {3, "ABC"}, {4, std::string("ABC\0", 4)}};
  for (const auto& c : cases) {
    Buffer id(c.size);
    u64 handle = 0;
    EXPECT_EQ(sim.call("FP3_GetCurrentHandle", hInt, P(&handle), id.ptr(), id.size(), kTimeout), kOk);
    // Compares raw bytes, because text() would give "ABC" both with and without a terminator.
    EXPECT_EQ(id.raw(c.expected.size()), c.expected) << c.size;
    EXPECT_TRUE(id.guardIntact()) << c.size;
  }

  const std::string info =
      R"({"name":"devicesim","version":"1.0.0","description":"Tembrix x Sarvelion device simulator"})";
  Buffer exact(info.size());
  EXPECT_EQ(sim.call("FP3_GetLibraryInfo", hInt, exact.ptr(), exact.size()), kOk);
  EXPECT_EQ(exact.raw(info.size()), info) << "a buffer of exactly the text's size gets no zero";
  EXPECT_TRUE(exact.guardIntact());

  u64 handle = 0;
  // A null output pointer with a nonzero size is refused, whereas a valid pointer with size 0 was
  // accepted above and simply received nothing.
  EXPECT_EQ(sim.call("FP3_GetCurrentHandle", hInt, P(&handle), 0, 256, kTimeout), kBadParameter);
  EXPECT_EQ(sim.call("FP3_GetLibraryInfo", hInt, 0, 100), kBadParameter);
}

// ---- tables ----

TEST_F(SimTest, TablesArePagedByOffsetAndCount) {
  // The offset counts from 0 while the index inside a record starts at 1, so offset 2 begins at
  // index 3. The last row allows 48 bytes: two records with brackets and comma take 45, and a
  // third would bring it to 68, so whole records are dropped rather than cut.
  struct Case {
    const char* name;
    u64 offset;
    u64 count;
    std::size_t size;
    std::int32_t total, received;
    std::string json;
  };
  const Case cases[] = {
      {"middle page", 2, 3, 4096, 6, 3, R"([{"index":3,"rate":800},{"index":4,"rate":1000},{"index":5,"rate":1800}])"},
      {"past the end", 9, 8, 4096, 6, 0, "[]"},
      {"no records asked", 0, 0, 4096, 6, 0, "[]"},
      {"only what fits", 0, 8, 48, 6, 2, R"([{"index":1,"rate":0},{"index":2,"rate":100}])"},
  };
  for (const auto& c : cases) {
    // Starting at -1 proves that both counters are written, including the cases where 0 records
    // are received.
    std::int32_t counts[2] = {-1, -1};
    Buffer out(c.size);
    EXPECT_EQ(sim.call("Json_FP3_GetTaxRates_Ex", hInt, c.offset, P(&counts[0]), P(&counts[1]), P("{}"), out.ptr(),
                       out.size(), c.count),
              kOk)
        << c.name;
    EXPECT_EQ(counts[0], c.total) << c.name;
    EXPECT_EQ(counts[1], c.received) << c.name;
    EXPECT_EQ(out.text(), c.json) << c.name;
  }

  std::int32_t counts[2] = {0, 0};
  Buffer out;
  EXPECT_EQ(
      sim.call("Json_FP3_GetDepartments_Ex", hInt, 1, P(&counts[0]), P(&counts[1]), P("{}"), out.ptr(), out.size(), 1),
      kOk);
  EXPECT_EQ(out.text(), "[{\"index\":2,\"name\":\"\xDD\xC7"
                        "ECEK\",\"price\":0,\"taxIndex\":4,\"taxRate\":1000}]");
  // This export takes no offset and starts at the first record. Asking for 20 answers the whole
  // table of 12, so total and received agree.
  EXPECT_EQ(sim.call("Json_FP3_GetDepartments", hInt, P(&counts[0]), P(&counts[1]), P("{}"), out.ptr(), out.size(), 20),
            kOk);
  EXPECT_EQ(counts[0], 12);
  EXPECT_EQ(counts[1], 12);
  EXPECT_TRUE(json::parse(out.text(), nullptr, false).is_discarded()) << "Latin-5 bytes are not UTF-8";
}

TEST_F(SimTest, SetDepartmentsNeedsTheSupervisorPassword) {
  Buffer out;
  const std::string change = "[{\"index\":3,\"name\":\"\xDE"
                             "EKER\",\"price\":995}]";
  EXPECT_EQ(sim.call("Json_FP3_SetDepartments", hInt, P(change.c_str()), out.ptr(), out.size(), 20, P("4321")),
            kWrongPassword);
  EXPECT_EQ(sim.call("Json_FP3_SetDepartments", hInt, P(change.c_str()), out.ptr(), out.size(), 20, P("")),
            kWrongPassword);
  // The password is right here, so the refusal comes from the index: the table has 12 departments.
  EXPECT_EQ(sim.call("Json_FP3_SetDepartments", hInt, P("[{\"index\":99}]"), out.ptr(), out.size(), 20, P("1234")),
            kBadParameter);
  EXPECT_EQ(sim.call("Json_FP3_SetDepartments", hInt, P(change.c_str()), out.ptr(), out.size(), 20, P("1234")), kOk);
  EXPECT_EQ(out.text(), R"({"updated":1})");

  std::int32_t counts[2] = {0, 0};
  EXPECT_EQ(
      sim.call("Json_FP3_GetDepartments_Ex", hInt, 2, P(&counts[0]), P(&counts[1]), P("{}"), out.ptr(), out.size(), 1),
      kOk);
  // The change gave just a name and a price, yet the record still carries its tax index and rate:
  // fields left out of a change are not cleared.
  EXPECT_EQ(out.text(), "[{\"index\":3,\"name\":\"\xDE"
                        "EKER\",\"price\":995,\"taxIndex\":4,\"taxRate\":1000}]");

  // A department with a price sells without one; reset brings the shipped table back.
  const u64 h = sim.start(hInt);
  u64 rc = 1;
  EXPECT_THAT(sim.itemSale(hInt, h, R"({"department":3})", &rc), HasSubstr("*9,95"));
  EXPECT_EQ(rc, kOk);
  // The transaction is still open at this point; the reset does not need it to be closed first.
  sim.control(R"({"op":"reset"})");
  EXPECT_EQ(
      sim.call("Json_FP3_GetDepartments_Ex", hInt, 2, P(&counts[0]), P(&counts[1]), P("{}"), out.ptr(), out.size(), 1),
      kOk);
  EXPECT_THAT(out.text(), HasSubstr("\"price\":0"));
}

// ---- batches ----

class Batch {
 public:
  explicit Batch(const Sim& sim) : sim_(sim) {}

  // Runs a prepare export into a fresh 4096-byte scratch area and keeps what it wrote.
  template <class... Args>
  std::int64_t add(const char* name, Args... args) {
    std::vector<char> scratch(4096, 0);
    // The slot value is unsigned, but prepare exports answer a signed number: the bytes written,
    // or minus the bytes needed when the area is too small. The cast brings the sign back, and a
    // negative answer appends nothing.
    const auto n = static_cast<std::int64_t>(sim_.call(name, P(scratch.data()), scratch.size(), args...));
    if (n > 0) commands_.append(scratch.data(), static_cast<std::size_t>(n));
    return n;
  }

  struct Result {
    u64 rc;
    u64 hTrx;
    std::uint16_t count;
    std::string codes;
    std::string ticket;
  };

  // The transaction handle is taken by value and its address is passed on, so the export updates
  // this copy and the caller's variable stays as it was. The new value comes back in the result: 0
  // after a successful close, otherwise the open transaction.
  Result run(u64 hInt, u64 hTrx) const {
    Buffer codes, ticket(8192);
    // The counter goes in as 512 and comes back as the number of commands the batch held, for
    // example 4 for four prepared commands.
    std::uint16_t count = 512;
    const u64 rc = sim_.call("Json_FP3_MultipleCommand", hInt, P(&hTrx), codes.ptr(), codes.size(), P(&count),
                             P(commands_.data()), commands_.size(), ticket.ptr(), ticket.size(), kTimeout);
    return {rc, hTrx, count, codes.text(), ticket.text()};
  }

  // Gives write access, so that a test can cut the batch at a command boundary or append damaged
  // bytes.
  std::string& bytes() { return commands_; }

 private:
  const Sim& sim_;
  std::string commands_;
};

TEST_F(SimTest, BatchRunsPreparedCommandsInOrder) {
  Batch batch(sim);
  Buffer unused;
  const char zero = 0;
  EXPECT_GT(batch.add("prepare_Start", P("B1"), 3, P(&zero), 0, P(&zero), 0), 0);
  EXPECT_GT(batch.add("prepare_ItemSale",
                      P("{\"name\":\"\xDD\xC7"
                        "ECEK\",\"price\":750}"),
                      unused.ptr(), unused.size()),
            0);
  EXPECT_GT(batch.add("prepare_Minus", 50, 0), 0);
  EXPECT_GT(batch.add("prepare_Payment", P(R"({"type":"cash"})"), unused.ptr(), unused.size()), 0);
  // Remembered before the close is added, so that the batch can later be cut exactly between two
  // commands.
  const auto beforeClose = batch.bytes().size();
  EXPECT_GT(batch.add("prepare_Close"), 0);

  // Without the close the transaction stays open and its handle comes back.
  Batch open(sim);
  open.bytes() = batch.bytes().substr(0, beforeClose);
  auto result = open.run(hInt, 0);
  EXPECT_EQ(result.rc, kOk);
  EXPECT_EQ(result.count, 4);
  EXPECT_EQ(result.codes, "[0,0,0,0]");
  EXPECT_EQ(sim.currentHandle(hInt), std::make_pair(result.hTrx, std::string("B1")));
  EXPECT_EQ(result.ticket, "\xDD\xC7"
                           "ECEK" +
                               spaces(18) +
                               "%1 *7,50\n"
                               "\xDDND\xDDR\xDDM" +
                               spaces(20) +
                               "-0,50\n"
                               "NAK\xDDT" +
                               spaces(22) + "*7,00");
  // The open sale is undone from its last step back: payment, contents, then the ticket itself.
  // The interface holds one transaction at a time, so the start command of the full batch could
  // not succeed while this one is open.
  sim.call("FP3_VoidPayment", hInt, result.hTrx, 0, unused.ptr(), unused.size(), kTimeout);
  sim.call("FP3_VoidAll", hInt, result.hTrx, kTimeout);
  sim.ticket("FP3_Close", hInt, result.hTrx);

  // The whole sale in one call: the close clears the handle.
  result = batch.run(hInt, 0);
  EXPECT_EQ(result.rc, kOk);
  EXPECT_EQ(result.hTrx, 0u);
  EXPECT_EQ(result.codes, "[0,0,0,0,0]");
  // 7,50 less the discount of 0,50 makes the total. The cash payment names no amount and takes
  // exactly that, so the close can succeed.
  EXPECT_THAT(result.ticket, HasSubstr("TOPLAM" + spaces(21) + "*7,00"));
  EXPECT_EQ(sim.currentHandle(hInt).first, 0u);
}

// The three commands are chosen so that each run stops at a different place: a handle that is not
// open fails at the sale, while the right handle passes the sale and fails at the unpaid close.
// What follows the failure is reported as not executed.
TEST_F(SimTest, BatchStopsAtTheFirstFailure) {
  const u64 h = sim.start(hInt);
  Batch batch(sim);
  Buffer unused;
  batch.add("prepare_ItemSale", P(R"({"price":100})"), unused.ptr(), unused.size());
  batch.add("prepare_Close");
  batch.add("prepare_VoidAll");

  auto result = batch.run(hInt, h ^ 1);
  EXPECT_EQ(result.rc, kInvalidTransaction) << "a stale handle, as the bridge would retry";
  EXPECT_EQ(result.codes, "[2317,2567,2567]");
  EXPECT_EQ(result.hTrx, h ^ 1);

  result = batch.run(hInt, h);
  EXPECT_EQ(result.rc, kPaymentIncomplete);
  // The sale before the failure stays in effect, since nothing is rolled back. The codes list has
  // an entry for each command, including the one that was not reached.
  EXPECT_EQ(result.codes, "[0,2564,2567]");
  EXPECT_EQ(result.hTrx, h) << "a failed close keeps the transaction";
  EXPECT_EQ(kNotExecuted, 2567u);
}

TEST_F(SimTest, BatchRefusesMalformedCommandsAndPrepareReportsRoom) {
  Batch batch(sim);
  batch.add("prepare_VoidAll");
  batch.bytes() += "SC\x7F";  // a cut-off command
  const auto result = batch.run(hInt, 0);
  // The first command is complete, yet the count is 0 and the code is about the parameter rather
  // than the transaction: the damaged end refuses the batch as a whole.
  EXPECT_EQ(result.rc, kBadParameter);
  EXPECT_EQ(result.count, 0);

  // A scratch area too small for the command: nothing written, minus the bytes needed.
  std::array<char, 8> small{};
  small.fill('\x7F');
  // The size given is 4 although the array has 8 bytes, and the command needs 14, hence -14. All 8
  // fill bytes must survive, including the 4 that the export was allowed to use.
  const auto n = static_cast<std::int64_t>(sim.call("prepare_TicketHeader", P(small.data()), 4, 1));
  EXPECT_EQ(n, -14);
  EXPECT_EQ(std::count(small.begin(), small.end(), '\x7F'), 8);

  // An empty batch is a valid one.
  Batch empty(sim);
  const auto none = empty.run(hInt, 0);
  EXPECT_EQ(none.rc, kOk);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.codes, "[]");
}

// ---- Sim_Control ----

TEST_F(SimTest, FaultRulesReplaceDelayAndCount) {
  // The steps build on each other and must run in this order. The newest matching rule wins: the
  // second rule covers two calls through "times", then the first one applies again.
  struct Step {
    const char* rule;  // added before the calls, or nullptr
    u64 expectedRc;
    const char* expectedOutput;  // in the first output buffer (device text)
  };
  // The second code, 0x100000005, does not fit in 32 bits and so shows that the full slot width is
  // returned; it is given as a hex string. The "*" rule leaves Sim_Control alone, or the
  // clearFaults request after it could not be answered as usual.
  const Step steps[] = {
      {R"({"op":"fault","export":"FP3_GetDeviceInfo","rc":4660,"output":"HATA Ş"})", 4660, "HATA \xDE"},
      {R"({"op":"fault","export":"FP3_GetDeviceInfo","rc":"0x100000005","times":2})", 0x100000005, ""},
      {nullptr, 0x100000005, ""},
      {nullptr, 4660, "HATA \xDE"},                             // the older rule again once the newer one is used up
      {R"({"op":"fault","export":"*","output":"X"})", 0, "X"},  // "output" alone answers 0
      {R"({"op":"clearFaults"})", 0, R"({"model":"SIM-FP3","serialNumber":"SIM00000001","firmware":"1.0.0"})"},
  };
  for (const auto& s : steps) {
    if (s.rule != nullptr) {
      u64 rc = 1;
      EXPECT_EQ(sim.control(s.rule, &rc), json::parse(R"({"ok":true})")) << s.rule;
      EXPECT_EQ(rc, kOk);
    }
    Buffer out;
    EXPECT_EQ(sim.call("FP3_GetDeviceInfo", hInt, out.ptr(), out.size(), kTimeout), s.expectedRc);
    EXPECT_EQ(out.text(), s.expectedOutput);
  }
}

TEST_F(SimTest, ControlRefusesBadRequestsWithAnError) {
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "request is not a JSON object"},
      {R"({"export":"FP3_Ping"})", "op is missing"},
      {R"({"op":"explode"})", "unknown op: explode"},
      {R"({"op":"fault","rc":1})", "fault needs an export name or \"*\""},
      {R"({"op":"fault","export":"FP3_Ping"})", "fault needs rc, output or delayMs"},
      {R"({"op":"fault","export":"FP3_Ping","rc":-1})", "rc must be an unsigned 64-bit integer"},
      {R"({"op":"fault","export":"FP3_Ping","rc":1,"times":0})", "times must be a positive integer"},
  };
  for (const auto& c : cases) {
    u64 rc = 0;
    EXPECT_EQ(sim.control(c.request, &rc), (json{{"ok", false}, {"error", c.error}})) << c.request;
    EXPECT_EQ(rc, kBadParameter);
  }
  // Several of the refused requests named this export with a code of their own, so a plain success
  // shows that none of them was stored halfway.
  EXPECT_EQ(sim.call("FP3_Ping", hInt), kOk) << "no rule was added";
  EXPECT_EQ(sim.call("Sim_Control", 0, P(R"({"op":"reset"})"), 0, 100, kTimeout), kBadParameter);
}

TEST_F(SimTest, SlowCallsDoNotHoldUpControl) {
  // The rule is added before the journal is cleared and before the thread starts, so the first
  // entry to appear can be no other call than the delayed ping.
  sim.control(R"({"op":"fault","export":"FP3_Ping","delayMs":1500,"times":1})");
  sim.control(R"({"op":"clearJournal"})");
  std::atomic<bool> finished = false;
  const auto started = std::chrono::steady_clock::now();
  std::thread slow([&] {
    EXPECT_EQ(sim.call("FP3_Ping", hInt), kOk) << "a delay alone lets the call run";
    finished = true;
  });
  // Wait until the slow call is in the journal, then use control while it sleeps.
  while (sim.journal()["calls"].empty()) std::this_thread::yield();
  EXPECT_EQ(sim.control(R"({"op":"status"})")["ok"], true);
  // The call is journaled before it sleeps, so most of the 1500 ms is still left for the status
  // request. The check assumes that control answers within that time.
  EXPECT_FALSE(finished) << "control answered while the call slept";
  // The checks before the join are non-fatal for a reason: returning early would destroy a thread
  // that can still be joined, which ends the process.
  slow.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(SimTest, OfflineRefusesDeviceCallsButNotControlOrPreparation) {
  EXPECT_EQ(sim.control(R"({"op":"offline"})")["ok"], true);
  Buffer out;
  EXPECT_EQ(sim.call("FP3_Ping", hInt), kOffline);
  EXPECT_EQ(sim.call("FP3_Echo", hInt, kTimeout), kOffline);
  EXPECT_EQ(sim.call("FP3_GetDeviceInfo", hInt, out.ptr(), out.size(), kTimeout), kOffline);
  u64 rc = 0;
  sim.start(hInt, "", &rc);
  EXPECT_EQ(rc, kOffline);
  // Preparing a command and asking for library information do not involve the device, so both go
  // on working while it is offline.
  EXPECT_GT(static_cast<std::int64_t>(sim.call("prepare_Close", out.ptr(), out.size())), 0);
  EXPECT_EQ(sim.call("FP3_GetLibraryInfo", hInt, out.ptr(), out.size()), kOk);

  EXPECT_EQ(sim.control(R"({"op":"online"})")["ok"], true);
  EXPECT_EQ(sim.call("FP3_Ping", hInt), kOk);
}

TEST_F(SimTest, RotateTransactionMakesTheOldHandleStale) {
  const u64 old = sim.start(hInt);
  const json answer = sim.control(R"({"op":"rotateTransaction"})");
  ASSERT_EQ(answer["ok"], true);
  const u64 fresh = sim.currentHandle(hInt).first;
  EXPECT_NE(fresh, old);
  // The new handle is answered as hex text, which keeps all 64 bits where a reader that uses
  // doubles for JSON numbers could lose some.
  EXPECT_EQ(answer["hTrxHex"], hex16(fresh));
  EXPECT_EQ(sim.call("FP3_VoidAll", hInt, old, kTimeout), kInvalidTransaction);
  EXPECT_EQ(sim.call("FP3_VoidAll", hInt, fresh, kTimeout), kOk);
}

TEST_F(SimTest, JournalRecordsSlotsAndInputTextsButNotControl) {
  // Drops the interface creation made in SetUp, so that the calls below are entries 0 to 3.
  sim.control(R"({"op":"clearJournal"})");
  EXPECT_EQ(sim.call("Sim_Args3", 1, ~u64{0}, 0x20), kOk);
  const u64 h = sim.start(hInt, "\xDE");
  const std::string item = "{\"name\":\"\xDE\"}";
  Buffer out;
  sim.call("Json_FP3_ItemSale", hInt, h, P(item.c_str()), out.ptr(), out.size(), kTimeout);
  sim.call("Json_FP3_SetDepartments", hInt, P("[]"), out.ptr(), out.size(), 0, P("1234"));

  const json journal = sim.journal();
  ASSERT_EQ(journal["ok"], true);
  const json& calls = journal["calls"];
  ASSERT_EQ(calls.size(), 4u) << journal.dump();
  EXPECT_EQ(calls[0], json::parse(R"({"export":"Sim_Args3","slots":["0x0000000000000001","0xFFFFFFFFFFFFFFFF",
                                   "0x0000000000000020"],"texts":{}})"));
  EXPECT_EQ(calls[1]["export"], "FP3_StartEx");
  EXPECT_EQ(calls[1]["slots"].size(), 11u);
  // Keys in "texts" are slot positions counted from 1, while "slots" is an array from 0: the
  // unique id is the fourth argument. The bytes are in hex and include the terminating zero, so
  // the one-letter id becomes de00.
  EXPECT_EQ(calls[1]["texts"], json::parse(R"({"4":"de00"})"));
  EXPECT_EQ(calls[2]["export"], "Json_FP3_ItemSale");
  EXPECT_EQ(calls[2]["slots"][1], hex16(h));
  EXPECT_EQ(calls[2]["texts"], json::parse(R"({"3":"7b226e616d65223a22de227d00"})"));
  EXPECT_EQ(calls[3]["texts"], json::parse(R"({"2":"5b5d00"})")) << "the password slot is never recorded";
}

TEST_F(SimTest, JournalKeepsTheNewestCallsAndFitsTheBuffer) {
  // The journal keeps 10000 entries, so of these calls the first one left has the argument 51,
  // which is 0x33.
  for (u64 i = 1; i <= 10050; ++i) sim.call("Sim_Args1", i);
  const json all = sim.journal();
  ASSERT_EQ(all["calls"].size(), 10000u);
  EXPECT_EQ(all["calls"][0]["slots"][0], "0x0000000000000033") << "the 50 oldest calls were dropped";

  // A small answer buffer gets as many whole calls as fit, and says so.
  const json some = sim.control(R"({"op":"journal","offset":9998})", nullptr, 150);
  ASSERT_FALSE(some.is_discarded());
  EXPECT_EQ(some["truncated"], true);
  ASSERT_EQ(some["calls"].size(), 1u);
  // Entry 0 is call 51, so entry 9998 is call 10049, which is 0x2741. Two entries remain from that
  // offset, but 150 bytes have room for one.
  EXPECT_EQ(some["calls"][0]["slots"][0], "0x0000000000002741");
  // With a limit of 1 everything asked for fits in the same 150 bytes, so the answer is complete
  // and carries no mark.
  const json tail = sim.control(R"({"op":"journal","offset":9998,"limit":1})", nullptr, 150);
  EXPECT_FALSE(tail.contains("truncated"));
  EXPECT_EQ(tail["calls"].size(), 1u);
}

TEST_F(SimTest, ResetBringsBackTheLoadedState) {
  // The transaction is opened first because the fault rule and the offline state set up below it
  // would get in the way of device calls.
  sim.start(hInt);
  sim.control(R"({"op":"fault","export":"FP3_Ping","rc":7})");
  sim.control(R"({"op":"offline"})");
  EXPECT_EQ(sim.control(R"({"op":"reset"})"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(sim.call("FP3_Ping", hInt), kOk) << "online and without rules";
  EXPECT_EQ(sim.currentHandle(hInt).first, 0u);
  // The count depends on the two checks above being the only device calls since the reset; another
  // call added before this line changes it.
  EXPECT_EQ(sim.journal()["calls"].size(), 2u) << "the journal starts again (ping and the handle query)";
  std::uint32_t found = 0;
  EXPECT_EQ(sim.call("FP3_GetInterfaceHandleByID", P(&found), P("COM1")), kOk) << "interfaces stay";
  EXPECT_EQ(found, hInt);
}

// Each Sim_ArgsN takes N slots and records them as passed.
template <std::size_t... I>
void callArgs(const Sim& sim, std::index_sequence<I...>) {
  // The number of slots comes from the length of the index sequence. Slot k is filled with the
  // byte k repeated eight times, so a slot that is swapped or cut to 32 bits shows in the journal.
  // With at most 11 slots no byte carries into the next.
  const std::string name = "Sim_Args" + std::to_string(sizeof...(I));
  EXPECT_EQ(sim.call(name.c_str(), (u64{0x0101010101010101} * (I + 1))...), kOk);
}

// Turns the sequence 0 to 10 into calls of Sim_Args1 to Sim_Args11. A fold over the comma operator
// runs from left to right, so the test can find the call with n slots at journal position n - 1.
template <std::size_t... N>
void callAllArgs(const Sim& sim, std::index_sequence<N...>) {
  (callArgs(sim, std::make_index_sequence<N + 1>()), ...);
}

TEST_F(SimTest, SimArgsRecordEverySlot) {
  sim.control(R"({"op":"clearJournal"})");
  callAllArgs(sim, std::make_index_sequence<11>());
  const json calls = sim.journal()["calls"];
  ASSERT_EQ(calls.size(), 11u);
  for (std::size_t n = 1; n <= 11; ++n) {
    const json& call = calls[n - 1];
    EXPECT_EQ(call["export"], "Sim_Args" + std::to_string(n));
    ASSERT_EQ(call["slots"].size(), n);
    EXPECT_EQ(call["slots"][n - 1], hex16(0x0101010101010101ull * n));
  }
}

// ---- the loopback listener ----

TEST_F(SimTest, LoopbackInterfaceIsReachableWhileOnline) {
  const std::uint16_t port = freePort();
  // Makes sure nothing else answers on the port beforehand; otherwise the successful connection
  // below would prove nothing.
  ASSERT_FALSE(canConnect(port));
  u64 rc = 1;
  sim.createInterface("TCP1", R"({"IP":"127.0.0.1","Port":)" + std::to_string(port) + "}", &rc);
  ASSERT_EQ(rc, kOk);
  EXPECT_TRUE(canConnect(port));
  EXPECT_TRUE(canConnect(port)) << "connections are accepted one after another";

  sim.control(R"({"op":"offline"})");
  EXPECT_FALSE(canConnect(port));
  sim.control(R"({"op":"online"})");
  EXPECT_TRUE(canConnect(port));

  // The same id with a payload that names no port stops listening there.
  sim.createInterface("TCP1", R"({"IP":"10.0.0.5","Port":)" + std::to_string(port) + "}", &rc);
  EXPECT_FALSE(canConnect(port));
}

TEST_F(SimTest, ConcurrentCallsAndControlStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The rest is
    // captured by reference and stays alive, since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          sim.control(i % 2 == 0 ? R"({"op":"rotateTransaction"})" : R"({"op":"journal","limit":5})");
        } else {
          // One thread may rotate the handle between this query and the sale, so the result of the
          // sale is not checked. The query itself must succeed every time.
          const u64 h = sim.currentHandle(hInt).first;
          sim.itemSale(hInt, h, R"({"price":100})");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sim.journal()["ok"], true);
}

// ---- loading and unloading a copy with its own devicesim.json ----

class SimCopy {
 public:
  // Places a copy of the library and its settings file side by side in a folder of its own, so
  // each test can load with different settings without touching the shared library.
  explicit SimCopy(const std::string& config) : folder_("devicesim-test") {
    // Another file name, so the loader cannot hand back the copy already loaded by the other tests.
    library_ = folder_.path() / ("copy-" + simPath().filename().string());
    std::filesystem::copy_file(simPath(), library_);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a test loads the library.
    std::ofstream(folder_.path() / "devicesim.json", std::ios::binary) << config;
  }
  const std::filesystem::path& library() const { return library_; }

 private:
  tsb::testsupport::TempDir folder_;
  std::filesystem::path library_;
};

TEST(SimLoading, DevicesimJsonAppliesFromTheFirstCall) {
  // The copy is declared before the library object, here and in the tests below, so that the
  // library object is destroyed first, while the folder holding its file still exists.
  SimCopy copy(
      R"({"faults":[{"export":"Json_FP3_CreateInterface","rc":61443,"times":1}],"supervisorPassword":"9876"})");
  SimLibrary lib(copy.library());
  ASSERT_TRUE(lib.loaded());
  Sim sim(lib);

  u64 rc = 0;
  // The rule answers 61443, which is 0xF003, and covers one call. No handle is written, and the
  // same request goes through the second time.
  EXPECT_EQ(sim.createInterface("COM1", "{}", &rc), 0u);
  EXPECT_EQ(rc, kOffline) << "the first interface creation meets the rule";
  const u64 hInt = sim.createInterface("COM1", "{}", &rc);
  EXPECT_EQ(rc, kOk);

  Buffer out;
  // The password from the settings file replaces the shipped one rather than being accepted beside
  // it.
  EXPECT_EQ(lib.call("Json_FP3_SetDepartments", hInt, P("[]"), out.ptr(), out.size(), 0, P("1234")), kWrongPassword);
  EXPECT_EQ(lib.call("Json_FP3_SetDepartments", hInt, P("[]"), out.ptr(), out.size(), 0, P("9876")), kOk);
  EXPECT_EQ(sim.control(R"({"op":"status"})")["config"]["errors"], json::array());
}

TEST(SimLoading, BrokenOrMissingPasswordRefusesTableChanges) {
  SimCopy copy(R"({"faults":[{"export":"FP3_Ping"}],"supervisorPassword":""})");
  SimLibrary lib(copy.library());
  ASSERT_TRUE(lib.loaded());
  Sim sim(lib);
  const u64 hInt = sim.createInterface("COM1", "{}");
  Buffer out;
  EXPECT_EQ(lib.call("Json_FP3_SetDepartments", hInt, P("[]"), out.ptr(), out.size(), 0, P("")), kPasswordNotSet);
  EXPECT_EQ(lib.call("FP3_Ping", hInt), kOk) << "the rule without an answer was left out";
  const json status = sim.control(R"({"op":"status"})");
  EXPECT_EQ(status["config"]["supervisorPassword"], "not set");
  // A rule that cannot be used is skipped and reported with its position in the "faults" array,
  // counted from 0, while the library still loads and works.
  EXPECT_EQ(status["config"]["errors"], json::array({"faults[0]: fault needs rc, output or delayMs"}));
}

TEST(SimLoading, UnloadingStopsTheListenerAndLoadsAgain) {
  SimCopy copy("{}");
  const std::uint16_t port = freePort();
  const std::string payload = R"({"IP":"127.0.0.1","Port":)" + std::to_string(port) + "}";
  // The second round uses the same file and the same port, so it succeeds only if the first one
  // released both its state and its listener.
  for (int round = 0; round < 2; ++round) {
    SimLibrary lib(copy.library());
    ASSERT_TRUE(lib.loaded());
    Sim sim(lib);
    std::uint32_t found = 0;
    EXPECT_EQ(lib.call("FP3_GetInterfaceHandleByID", P(&found), P("TCP1")), kUnknownInterface)
        << "a fresh load knows no interface";
    u64 rc = 1;
    sim.createInterface("TCP1", payload, &rc);
    ASSERT_EQ(rc, kOk);
    EXPECT_TRUE(canConnect(port)) << round;
    // Unloading explicitly, rather than leaving it to the end of the scope, lets the port be
    // checked right after it.
    lib.unload();
    EXPECT_FALSE(canConnect(port)) << round;
  }
}

}  // namespace
}  // namespace simtest
