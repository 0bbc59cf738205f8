#pragma once
// The simulated fiscal register: one transaction at a time, its items, adjustments and payments, the
// printed ticket lines, the tables and the fiscal records of closed sales. Amounts are kuruş (1/100
// TRY), quantities thousandths of a unit, rates hundredths of a percent. Every text here is UTF-8; the
// export layer converts to and from the device's ISO-8859-9.
//
// Not thread-safe: the simulator guards it with its one mutex.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codes.hpp"
#include "json.hpp"
#include "tables.hpp"

namespace sim {

// What one register operation answers.
struct Outcome {
  std::uint32_t rc = kRcOk;
  std::vector<std::string> lines;  // printed ticket lines
  std::string json;                // JSON answer, for the operations that give one
  std::uint64_t value = 0;         // a handle, an added amount or the active option flags
};

inline constexpr std::uint16_t kWholeTicket = 0xFFFF;  // "indexOfItem": the subtotal, not an item

class Register {
 public:
  // Back to the state after loading. The handle sequence goes on, so a handle from before the reset
  // is never handed out again and stays stale.
  void reset();

  Outcome start(std::string uniqueId, bool background);
  std::uint64_t openHandle() const { return trx_ ? trx_->handle : 0; }
  std::string openUniqueId() const { return trx_ ? trx_->uniqueId : std::string(); }
  // The operator abandons the open transaction (if any) and starts another one.
  std::uint64_t rotate();

  Outcome ticketHeader(std::uint64_t h, std::int64_t type);
  Outcome itemSale(std::uint64_t h, std::string_view json);
  Outcome payment(std::uint64_t h, std::string_view json);
  Outcome invoice(std::uint64_t h, std::string_view json, bool online);
  Outcome reversePayment(std::uint64_t h, std::string_view json, std::int64_t requests);
  Outcome adjustAmount(std::uint64_t h, bool surcharge, std::uint32_t amount, std::string text,
                       std::uint16_t itemIndex);
  Outcome adjustRate(std::uint64_t h, bool surcharge, std::uint8_t rate, std::string text, std::uint16_t itemIndex);
  Outcome voidPayment(std::uint64_t h, std::uint16_t index);
  Outcome voidItem(std::uint64_t h, std::uint16_t index, std::int64_t count, std::uint8_t precision);
  Outcome voidAll(std::uint64_t h);
  Outcome subtotal(std::uint64_t h);
  Outcome close(std::uint64_t h);
  Outcome optionFlags(std::uint64_t h, std::uint64_t set, std::uint64_t clear);

  // Fiscal record `number` (0: the newest), its members filtered by {"fields": [...]}.
  Outcome record(std::int64_t number, std::string_view filterJson) const;

  Tables& tables() { return tables_; }
  const Tables& tables() const { return tables_; }

 private:
  struct Item {
    std::string name;
    std::int64_t unitPrice = 0;
    std::int64_t quantity = 0;  // thousandths, as sold
    std::int64_t voided = 0;    // thousandths taken back
    int department = 0;
    std::int64_t taxRate = 0;
  };
  struct Adjustment {
    std::int64_t amount = 0;  // negative for a discount
    std::string text;
    std::optional<std::size_t> item;  // empty: on the subtotal
  };
  enum class PaymentType { Cash, Card, Other };
  struct Payment {
    PaymentType type = PaymentType::Cash;
    std::int64_t amount = 0;
    bool voided = false;
  };
  struct Transaction {
    std::uint64_t handle = 0;
    std::string uniqueId;
    bool background = false;
    std::int64_t ticketType = 0;
    std::uint64_t flags = 0;
    Json invoice;
    std::vector<Item> items;
    std::vector<Adjustment> adjustments;
    std::vector<Payment> payments;
    std::vector<std::string> ticket;
  };

  std::uint64_t nextHandle();
  Transaction* find(std::uint64_t h, Outcome& out);
  Transaction* findWithRoom(std::uint64_t h, Outcome& out);
  Outcome print(Transaction& t, Outcome out) const;

  std::int64_t itemNet(const Transaction& t, std::size_t index) const;
  std::int64_t itemsTotal(const Transaction& t) const;
  std::int64_t total(const Transaction& t) const;
  std::int64_t paid(const Transaction& t) const;
  std::int64_t taxIncluded(const Transaction& t) const;
  bool paymentStarted(const Transaction& t) const;
  bool hasLines(const Transaction& t) const;
  Outcome adjust(Transaction& t, std::int64_t amount, std::string text, std::uint16_t itemIndex);
  Json recordOf(const Transaction& t, std::uint64_t number) const;

  static const char* paymentLabel(PaymentType type);
  static const char* paymentName(PaymentType type);

  Tables tables_;
  std::optional<Transaction> trx_;
  std::uint64_t handleSequence_ = 0;
  std::deque<Json> records_;
  std::uint64_t nextRecord_ = 1;
};

}  // namespace sim
