/*
 * Runs one sales transaction at a time, from start() to close(), and keeps the records of those
 * closed with something to pay. Operations find the transaction by its handle, make their checks
 * before changing it, and answer with an Outcome whose lines print() also adds to the ticket.
 * Totals are not stored: they are worked out again from the items, adjustments and unvoided
 * payments whenever they are needed. Sales, adjustments and item voids are refused while a payment
 * stands, and close() wants the total covered before it writes a record.
 */
#include "register.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.hpp"
#include "ticket.hpp"

namespace sim {
namespace {

constexpr std::int64_t kMaxPrice = 999'999'999;        // 9.999.999,99 TRY for one unit
constexpr std::int64_t kMaxQuantity = 99'999'000;      // 99.999 units, in thousandths
constexpr std::int64_t kMaxPayment = 999'999'999'999;  // 9.999.999.999,99 TRY
constexpr std::size_t kMaxUniqueId = 128;              // bytes; FP3_GetCurrentHandle gives 256
constexpr std::size_t kMaxRecords = 1000;
// A transaction's ticket is bounded like a real register's paper roll: past this many lines it takes
// nothing more than a void-all, a subtotal or the close.
constexpr std::size_t kMaxTicketLines = 5000;
constexpr std::uint64_t kHandleSalt = 0x7E3B'19A5'C04D'2F61;

// Indexed by ticketType. ticketHeader() takes 0 to 4 and invoice() picks 1 or 3, so the order of
// the names matters.
const char* const kTicketTypes[] = {"SATIŞ FİŞİ", "FATURA", "E-FATURA", "E-ARŞİV FATURA", "YEMEK KARTI"};

// The SplitMix64 mixing step. It maps different inputs to different outputs, and relies on
// unsigned arithmetic wrapping around.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Quantity is in thousandths, so the product is divided by 1000, rounding half up: a price of 5
// for 500 thousandths gives (2500 + 500) / 1000 = 3. At the largest price and quantity the product
// is about 10^17, which fits in 64 bits.
std::int64_t gross(std::int64_t unitPrice, std::int64_t quantity) { return (unitPrice * quantity + 500) / 1000; }

Outcome failed(std::uint32_t rc) {
  Outcome out;
  out.rc = rc;
  return out;
}

// Lets callers use find() and contains() without a type check of their own: arrays, plain values
// and malformed text all come back empty.
std::optional<Json> parseObject(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace

// handleSequence_ is left running, so handles go on along their series after a reset, while record
// numbers start again at 1.
void Register::reset() {
  tables_ = Tables();
  trx_.reset();
  records_.clear();
  nextRecord_ = 1;
}

// Handles look random like a real register's; every second one stays below 2^53 and the others have
// bit 62 set, so that clients meet both handles a double holds exactly and handles it cannot.
std::uint64_t Register::nextHandle() {
  ++handleSequence_;
  std::uint64_t h = splitmix64(handleSequence_ ^ kHandleSalt);
  if (handleSequence_ % 2 == 0) {
    h &= (1ull << 53) - 1;
  } else {
    h |= 1ull << 62;
  }
  // Masking could leave 0. The sequence number, already raised to at least 1, then takes its
  // place.
  return h != 0 ? h : handleSequence_;
}

// On a wrong handle, or with no transaction open, this puts the error in `out` and gives null, and
// the caller returns `out` as it stands. The pointer leads into trx_ and must not be used once
// trx_ is reset.
Register::Transaction* Register::find(std::uint64_t h, Outcome& out) {
  if (!trx_ || trx_->handle != h) {
    out.rc = kRcInvalidTransaction;
    return nullptr;
  }
  return &*trx_;
}

// The limit is tested before the operation adds its lines, so a ticket may end slightly past it:
// at 4999 lines, a sale that prints two lines is still taken and leaves 5001.
Register::Transaction* Register::findWithRoom(std::uint64_t h, Outcome& out) {
  Transaction* t = find(h, out);
  if (t != nullptr && t->ticket.size() >= kMaxTicketLines) {
    out.rc = kRcInvalidSequence;
    return nullptr;
  }
  return t;
}

// The ticket gets a copy of the lines and the caller gets the outcome back, so operations can end
// with this call. It has to come after the last line is added to `out`.
Outcome Register::print(Transaction& t, Outcome out) const {
  t.ticket.insert(t.ticket.end(), out.lines.begin(), out.lines.end());
  return out;
}

Outcome Register::start(std::string uniqueId, bool background) {
  Outcome out;
  if (trx_) {
    // The open transaction is left alone, and its handle goes out with the error so that the
    // caller can carry on with it.
    out.rc = kRcTransactionOpen;
    out.value = trx_->handle;
    return out;
  }
  if (uniqueId.size() > kMaxUniqueId) return failed(kRcBadParameter);
  Transaction t;
  t.handle = nextHandle();
  // Uses the sequence number that nextHandle() has just raised: at 7 the id becomes SIM00000007.
  if (uniqueId.empty()) {
    char id[32];
    std::snprintf(id, sizeof id, "SIM%08llu", static_cast<unsigned long long>(handleSequence_));
    uniqueId = id;
  }
  t.uniqueId = std::move(uniqueId);
  t.background = background;
  trx_ = std::move(t);
  out.value = trx_->handle;
  return out;
}

// Drops the open transaction without writing a record. The reset has to come first, or start()
// would answer kRcTransactionOpen; with nothing open and an empty id, start() has no way to fail.
std::uint64_t Register::rotate() {
  trx_.reset();
  return start({}, false).value;
}

// What an item still brings in: the quantity left at its unit price, plus its own adjustments.
// Those are not scaled down by a partial void, hence the floor at 0: two units at 1000 with 1500
// off give 500, but after one is voided 1000 - 1500 counts as 0.
std::int64_t Register::itemNet(const Transaction& t, std::size_t index) const {
  const Item& item = t.items[index];
  const std::int64_t remaining = item.quantity - item.voided;
  if (remaining <= 0) return 0;
  std::int64_t net = gross(item.unitPrice, remaining);
  for (const auto& a : t.adjustments) {
    if (a.item == index) net += a.amount;
  }
  return net > 0 ? net : 0;
}

std::int64_t Register::itemsTotal(const Transaction& t) const {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < t.items.size(); ++i) sum += itemNet(t, i);
  return sum;
}

// Adjustments tied to an item are already inside itemsTotal(), so adding them here would count
// them twice. The floor covers a discount on the whole ticket that was given before items were
// voided.
std::int64_t Register::total(const Transaction& t) const {
  std::int64_t sum = itemsTotal(t);
  for (const auto& a : t.adjustments) {
    if (!a.item) sum += a.amount;
  }
  return sum > 0 ? sum : 0;
}

// Voided payments stay in the list, which keeps the indexes of the others valid, and are skipped
// here.
std::int64_t Register::paid(const Transaction& t) const {
  std::int64_t sum = 0;
  for (const auto& p : t.payments) {
    if (!p.voided) sum += p.amount;
  }
  return sum;
}

// Tax is included in the prices; adjustments on the subtotal spread over the items in proportion.
std::int64_t Register::taxIncluded(const Transaction& t) const {
  const std::int64_t items = itemsTotal(t);
  // Also keeps the division by `items` below from dividing by zero.
  if (items <= 0) return 0;
  long double tax = 0;
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const auto rate = static_cast<long double>(t.items[i].taxRate);
    // Takes the tax out of a price that includes it. A rate of 2000 means 20%, so an item of 12000
    // holds 12000 * 2000 / 12000 = 2000.
    tax += static_cast<long double>(itemNet(t, i)) * rate / (10000.0L + rate);
  }
  // Scales the tax by what ticket-wide adjustments did to the total: with items of 12000 and 1200
  // off, 2000 * 10800 / 12000 gives 1800. Rounding once at the end keeps small errors of single
  // items from adding up.
  tax = tax * static_cast<long double>(total(t)) / static_cast<long double>(items);
  return static_cast<std::int64_t>(std::llround(tax));
}

// Once all payments are voided this is false again, which reopens the ticket for sales,
// adjustments and item voids.
bool Register::paymentStarted(const Transaction& t) const {
  for (const auto& p : t.payments) {
    if (!p.voided) return true;
  }
  return false;
}

// Voided items still count, so the ticket type stays fixed after a first sale even if everything
// is taken back.
bool Register::hasLines(const Transaction& t) const { return !t.items.empty() || !t.adjustments.empty(); }

// The label printed on the ticket. paymentName() gives the word used in JSON, the same one that
// payment() accepts as "type".
const char* Register::paymentLabel(PaymentType type) {
  switch (type) {
    case PaymentType::Cash: return "NAKİT";
    case PaymentType::Card: return "KREDİ KARTI";
    case PaymentType::Other: return "DİĞER";
  }
  return "";
}

const char* Register::paymentName(PaymentType type) {
  switch (type) {
    case PaymentType::Cash: return "cash";
    case PaymentType::Card: return "card";
    case PaymentType::Other: return "other";
  }
  return "";
}

Outcome Register::ticketHeader(std::uint64_t h, std::int64_t type) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  // `type` is used as an index into kTicketTypes, so it has to be in range before anything reads
  // the name.
  if (type < 0 || type >= static_cast<std::int64_t>(std::size(kTicketTypes))) return failed(kRcBadParameter);
  if (hasLines(*t) || paymentStarted(*t)) return failed(kRcInvalidSequence);
  t->ticketType = type;
  out.lines.push_back(ticketLine(std::string("*** ") + kTicketTypes[type] + " ***"));
  return print(*t, std::move(out));
}

// Starts from the department's defaults and lets the JSON members override name, price, quantity
// and tax rate. A member that is present but unusable fails the sale instead of falling back on
// the default. The item is stored after all checks, so a failure leaves the ticket as it was.
Outcome Register::itemSale(std::uint64_t h, std::string_view json) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  const auto item = parseObject(json);
  if (!item) return failed(kRcBadParameter);
  if (paymentStarted(*t)) return failed(kRcInvalidSequence);

  std::int64_t deptIndex = 1;
  if (item->contains("department")) {
    const auto d = intMember(*item, "department");
    if (!d) return failed(kRcBadParameter);
    deptIndex = *d;
  }
  const Department* dept = tables_.department(deptIndex);
  if (dept == nullptr) return failed(kRcBadParameter);

  Item sale;
  sale.department = dept->index;
  sale.name = dept->name;
  if (const auto it = item->find("name"); it != item->end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) return failed(kRcBadParameter);
    sale.name = it->get<std::string>();
  }
  sale.unitPrice = dept->price;
  if (item->contains("price")) {
    const auto p = intMember(*item, "price");
    if (!p || *p <= 0 || *p > kMaxPrice) return failed(kRcBadParameter);
    sale.unitPrice = *p;
  }
  // Catches a department without a price of its own when the JSON names none either.
  if (sale.unitPrice <= 0) return failed(kRcBadParameter);
  sale.quantity = 1000;
  if (const auto it = item->find("quantity"); it != item->end()) {
    if (!it->is_number()) return failed(kRcBadParameter);
    // Converts units to thousandths, 1.5 becoming 1500. The range is tested before llround so that
    // the result fits; 0.0004 gives 0.4 and is refused, since it would round to a quantity of 0.
    // The negated form also turns away NaN.
    const double q = it->get<double>() * 1000.0;
    if (!(q >= 0.5 && q <= static_cast<double>(kMaxQuantity))) return failed(kRcBadParameter);
    sale.quantity = std::llround(q);
  }
  std::int64_t taxIndex = dept->taxIndex;
  if (item->contains("taxIndex")) {
    const auto ti = intMember(*item, "taxIndex");
    if (!ti) return failed(kRcBadParameter);
    taxIndex = *ti;
  }
  const TaxRate* rate = tables_.taxRate(taxIndex);
  if (rate == nullptr) return failed(kRcBadParameter);
  // Keeps the rate itself and not its index, so later totals need no lookup in the tables.
  sale.taxRate = rate->rate;

  const std::int64_t amount = gross(sale.unitPrice, sale.quantity);
  // A single unit prints on one line; any other quantity gets a line of its own above the name.
  if (sale.quantity != 1000) {
    out.lines.push_back(ticketLine(formatQuantity(sale.quantity) + " X " + formatMoney(sale.unitPrice)));
  }
  out.lines.push_back(ticketLine(sale.name, formatRate(sale.taxRate) + " *" + formatMoney(amount)));
  out.value = static_cast<std::uint64_t>(amount);
  t->items.push_back(std::move(sale));
  return print(*t, std::move(out));
}

Outcome Register::payment(std::uint64_t h, std::string_view json) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  const auto request = parseObject(json);
  if (!request) return failed(kRcBadParameter);

  Payment p;
  if (const auto it = request->find("type"); it != request->end()) {
    if (!it->is_string()) return failed(kRcBadParameter);
    const auto& type = it->get_ref<const std::string&>();
    if (type == "cash") {
      p.type = PaymentType::Cash;
    } else if (type == "card") {
      p.type = PaymentType::Card;
    } else if (type == "other") {
      p.type = PaymentType::Other;
    } else {
      return failed(kRcBadParameter);
    }
  }
  // Both figures are taken before the new payment is stored. A ticket with nothing due, or one
  // already covered, takes no payment.
  const std::int64_t due = total(*t);
  const std::int64_t remaining = due - paid(*t);
  if (due <= 0 || remaining <= 0) return failed(kRcInvalidSequence);
  // Without an "amount" the payment settles all that is left.
  p.amount = remaining;
  if (request->contains("amount")) {
    const auto a = intMember(*request, "amount");
    if (!a || *a <= 0 || *a > kMaxPayment) return failed(kRcBadParameter);
    p.amount = *a;
  }
  // Only cash can be handed over beyond the amount due; the rest is given back as change.
  if (p.type != PaymentType::Cash && p.amount > remaining) return failed(kRcBadParameter);

  t->payments.push_back(p);
  // Counted again so that the answer includes this payment: with 1000 due, 600 already paid and
  // 500 more in cash, nowPaid is 1100, "remaining" 0 and "change" 100.
  const std::int64_t nowPaid = paid(*t);
  // "index" is the position in t->payments, which voidPayment() and reversePayment() take to name
  // this payment.
  out.json = dumpJson(Json{{"index", t->payments.size() - 1},
                           {"type", paymentName(p.type)},
                           {"amount", p.amount},
                           {"remaining", nowPaid < due ? due - nowPaid : 0},
                           {"change", nowPaid > due ? nowPaid - due : 0}});
  out.lines.push_back(ticketLine(paymentLabel(p.type), "*" + formatMoney(p.amount)));
  return print(*t, std::move(out));
}

Outcome Register::invoice(std::uint64_t h, std::string_view json, bool online) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  const auto details = parseObject(json);
  if (!details) return failed(kRcBadParameter);
  if (hasLines(*t) || paymentStarted(*t)) return failed(kRcInvalidSequence);
  // Selects "E-ARŞİV FATURA" when online and plain "FATURA" when not.
  t->ticketType = online ? 3 : 1;
  // The whole object is kept for the record, although the ticket shows just the buyer's name and
  // tax number.
  t->invoice = *details;
  out.lines.push_back(ticketLine(std::string("*** ") + kTicketTypes[t->ticketType] + " ***"));
  for (const auto& [key, label] : {std::pair{"name", "ALICI: "}, std::pair{"taxNumber", "VKN/TCKN: "}}) {
    const auto it = details->find(key);
    if (it == details->end()) continue;
    // A number may come as a string or as a JSON integer. Values of other types are left off the
    // ticket without failing the call.
    if (it->is_string()) {
      out.lines.push_back(ticketLine(label + it->get<std::string>()));
    } else if (it->is_number_integer()) {
      out.lines.push_back(ticketLine(label + it->dump()));
    }
  }
  return print(*t, std::move(out));
}

// Takes either a bare array or an object with a "payments" array. It works in two passes, first
// checking the chosen entries and then voiding them, so that one bad entry leaves all payments
// standing.
Outcome Register::reversePayment(std::uint64_t h, std::string_view json, std::int64_t requests) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  auto request = parseJson(json);
  if (!request) return failed(kRcBadParameter);
  const Json* list = &*request;
  if (request->is_object()) {
    const auto it = request->find("payments");
    if (it == request->end()) return failed(kRcBadParameter);
    list = &*it;
  }
  if (!list->is_array() || requests < 1 || list->empty()) return failed(kRcBadParameter);

  // Entries past the first `requests` are ignored, and a larger `requests` is cut to the list's
  // size: 3 with a list of 2 gives 2. The test for less than 1 above keeps a negative number from
  // becoming a huge one in the cast.
  const std::size_t n = std::min(list->size(), static_cast<std::size_t>(requests));
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < n; ++i) {
    const auto index = intMember((*list)[i], "index");
    if (!index || *index < 0) return failed(kRcBadParameter);
    const auto k = static_cast<std::size_t>(*index);
    if (k >= t->payments.size() || t->payments[k].voided) return failed(kRcNotFound);
    // The first pass has voided nothing yet, so the check above cannot see a repeated index.
    // Without this one, the same payment would be printed as reversed twice.
    if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) return failed(kRcBadParameter);
    chosen.push_back(k);
  }
  Json reversed = Json::array();
  for (const std::size_t k : chosen) {
    Payment& p = t->payments[k];
    p.voided = true;
    reversed.push_back(Json{{"index", k}, {"type", paymentName(p.type)}, {"amount", p.amount}});
    out.lines.push_back(ticketLine(std::string(paymentLabel(p.type)) + " İADE", "-" + formatMoney(p.amount)));
  }
  // Read after the loop, so the reversed amounts are due again.
  const std::int64_t left = total(*t) - paid(*t);
  out.json = dumpJson(Json{{"reversed", reversed}, {"remaining", left > 0 ? left : 0}});
  return print(*t, std::move(out));
}

// The shared last step of adjustAmount() and adjustRate(), which have already checked the amount
// and the item. The stored amount keeps its sign, negative for a discount, because the totals
// simply add it; the ticket line and `value` carry its size.
Outcome Register::adjust(Transaction& t, std::int64_t amount, std::string text, std::uint16_t itemIndex) {
  Outcome out;
  Adjustment a;
  a.amount = amount;
  a.text = std::move(text);
  // Leaving `item` empty marks an adjustment of the whole ticket, which is how total() tells the
  // two kinds apart.
  if (itemIndex != kWholeTicket) a.item = itemIndex;
  t.adjustments.push_back(std::move(a));
  const std::string sign = amount < 0 ? "-" : "+";
  out.lines.push_back(ticketLine(t.adjustments.back().text, sign + formatMoney(amount < 0 ? -amount : amount)));
  out.value = static_cast<std::uint64_t>(amount < 0 ? -amount : amount);
  return print(t, std::move(out));
}

Outcome Register::adjustAmount(std::uint64_t h, bool surcharge, std::uint32_t amount, std::string text,
                               std::uint16_t itemIndex) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  if (paymentStarted(*t)) return failed(kRcInvalidSequence);
  std::int64_t base = 0;
  if (itemIndex == kWholeTicket) {
    base = total(*t);
    if (base <= 0) return failed(kRcInvalidSequence);
  } else {
    if (itemIndex >= t->items.size() || itemNet(*t, itemIndex) <= 0) return failed(kRcNotFound);
    base = itemNet(*t, itemIndex);
  }
  // `base` already includes earlier adjustments: an item of 1000 with 300 off can lose 700 more,
  // down to 0. Surcharges are not held to the base.
  if (amount == 0 || (!surcharge && amount > base)) return failed(kRcBadParameter);
  if (text.empty()) text = surcharge ? "ARTIRIM" : "İNDİRİM";
  // Widened to a signed 64-bit value before the minus, since negating the unsigned amount would
  // wrap around.
  const auto signedAmount = surcharge ? static_cast<std::int64_t>(amount) : -static_cast<std::int64_t>(amount);
  return adjust(*t, signedAmount, std::move(text), itemIndex);
}

Outcome Register::adjustRate(std::uint64_t h, bool surcharge, std::uint8_t rate, std::string text,
                             std::uint16_t itemIndex) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  if (paymentStarted(*t)) return failed(kRcInvalidSequence);
  if (rate == 0 || rate > 100) return failed(kRcBadParameter);
  std::int64_t base = 0;
  if (itemIndex == kWholeTicket) {
    base = total(*t);
    if (base <= 0) return failed(kRcInvalidSequence);
  } else {
    if (itemIndex >= t->items.size() || itemNet(*t, itemIndex) <= 0) return failed(kRcNotFound);
    base = itemNet(*t, itemIndex);
  }
  // Rounds half up: 10% of 1005 is (10050 + 50) / 100 = 101. A small base can round to 0, as 10%
  // of 4 does, and is then refused. The amount is fixed here, so items sold later do not change a
  // percentage given on the whole ticket.
  const std::int64_t amount = (base * rate + 50) / 100;
  if (amount <= 0) return failed(kRcInvalidSequence);
  if (text.empty()) text = "%" + std::to_string(rate) + (surcharge ? " ARTIRIM" : " İNDİRİM");
  return adjust(*t, surcharge ? amount : -amount, std::move(text), itemIndex);
}

Outcome Register::voidPayment(std::uint64_t h, std::uint16_t index) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  if (index >= t->payments.size() || t->payments[index].voided) return failed(kRcNotFound);
  Payment& p = t->payments[index];
  // Marked instead of erased, because erasing would shift the indexes payment() has already given
  // out.
  p.voided = true;
  out.lines.push_back(ticketLine(std::string(paymentLabel(p.type)) + " İPTAL", "-" + formatMoney(p.amount)));
  return print(*t, std::move(out));
}

Outcome Register::voidItem(std::uint64_t h, std::uint16_t index, std::int64_t count, std::uint8_t precision) {
  Outcome out;
  Transaction* t = findWithRoom(h, out);
  if (t == nullptr) return out;
  if (paymentStarted(*t)) return failed(kRcInvalidSequence);
  if (index >= t->items.size()) return failed(kRcNotFound);
  Item& item = t->items[index];
  const std::int64_t remaining = item.quantity - item.voided;
  if (remaining <= 0) return failed(kRcNotFound);
  // The upper bound is the largest quantity written with six decimals. It also keeps count * scale
  // below 10^14, far from overflow.
  if (count < 0 || precision > 6 || count > kMaxQuantity * 1000) return failed(kRcBadParameter);

  // "count" is a number of units with `precision` decimals; 0 takes back all that is left.
  std::int64_t quantity = remaining;
  if (count > 0) {
    // Quantities have three decimals, so a count with fewer is scaled up: 15 with precision 1 is
    // 1.5 units and becomes 1500.
    if (precision <= 3) {
      std::int64_t scale = 1;
      for (int i = precision; i < 3; ++i) scale *= 10;
      quantity = count * scale;
    } else {
      std::int64_t divisor = 1;
      for (int i = 3; i < precision; ++i) divisor *= 10;
      // Digits finer than a thousandth must be zero: 1500000 with precision 6 becomes 1500, while
      // 1500001 is refused instead of rounded.
      if (count % divisor != 0) return failed(kRcBadParameter);
      quantity = count / divisor;
    }
  }
  if (quantity <= 0 || quantity > remaining) return failed(kRcBadParameter);

  // The amount taken back is the drop in the item's net, not quantity times price, so its
  // adjustments are counted. Two units at 1000 with 500 off are worth 1500: voiding one takes
  // 1000, and voiding the other takes the last 500.
  const std::int64_t before = itemNet(*t, index);
  item.voided += quantity;
  const std::int64_t taken = before - itemNet(*t, index);
  if (quantity != 1000) {
    out.lines.push_back(ticketLine(formatQuantity(quantity) + " X " + formatMoney(item.unitPrice)));
  }
  out.lines.push_back(ticketLine(item.name + " İPTAL", "-" + formatMoney(taken)));
  out.value = static_cast<std::uint64_t>(taken);
  return print(*t, std::move(out));
}

Outcome Register::voidAll(std::uint64_t h) {
  Outcome out;
  Transaction* t = find(h, out);
  if (t == nullptr) return out;
  if (paymentStarted(*t)) return failed(kRcInvalidSequence);
  // The items stay in the list with nothing left of them. The adjustments have to go as well,
  // because a surcharge on the whole ticket would otherwise keep the total above 0.
  for (auto& item : t->items) item.voided = item.quantity;
  t->adjustments.clear();
  out.lines.push_back(ticketLine("TÜM SATIRLAR İPTAL"));
  return print(*t, std::move(out));
}

Outcome Register::subtotal(std::uint64_t h) {
  Outcome out;
  Transaction* t = find(h, out);
  if (t == nullptr) return out;
  // This is the full total; payments already made do not lower it.
  out.value = static_cast<std::uint64_t>(total(*t));
  out.lines.push_back(ticketLine("ARA TOPLAM", "*" + formatMoney(total(*t))));
  return print(*t, std::move(out));
}

Outcome Register::close(std::uint64_t h) {
  Outcome out;
  Transaction* t = find(h, out);
  if (t == nullptr) return out;
  const std::int64_t due = total(*t);
  const std::int64_t got = paid(*t);
  // A total of 0 passes without payment, which is how an empty or fully voided ticket is ended.
  if (due > 0 && got < due) return failed(kRcPaymentIncomplete);

  if (due == 0) {
    // Nothing left to sell: the ticket is cancelled and no fiscal record is written.
    out.lines.push_back(ticketLine("FİŞ İPTAL EDİLDİ"));
  } else {
    char number[32];
    std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(nextRecord_));
    out.lines.push_back(ticketLine("TOPKDV", "*" + formatMoney(taxIncluded(*t))));
    out.lines.push_back(ticketLine("TOPLAM", "*" + formatMoney(due)));
    if (got > due) out.lines.push_back(ticketLine("PARA ÜSTÜ", "*" + formatMoney(got - due)));
    out.lines.push_back(ticketLine(std::string("FİŞ NO: ") + number));
    out.lines.push_back(ticketLine("İYİ GÜNLER"));
  }
  // Has to come before recordOf(), which copies the ticket, or the record would lack these closing
  // lines. `out` is passed as a copy because its value is still to be set.
  print(*t, out);
  if (due > 0) {
    out.value = nextRecord_;
    // The record gets the number printed above and returned in `value`, and the counter then moves
    // on. It must be built before trx_ is reset, since t points into it.
    records_.push_back(recordOf(*t, nextRecord_++));
    // Drops the oldest record while numbers keep rising: with 1001 written since the last reset,
    // number 1 can no longer be found.
    if (records_.size() > kMaxRecords) records_.pop_front();
  }
  trx_.reset();
  return out;
}

Outcome Register::optionFlags(std::uint64_t h, std::uint64_t set, std::uint64_t clear) {
  Outcome out;
  Transaction* t = find(h, out);
  if (t == nullptr) return out;
  // A bit in both masks ends up cleared: flags 1 with set 6 and clear 2 give 7, then 5. With both
  // masks 0 the call just reads the flags.
  t->flags = (t->flags | set) & ~clear;
  out.value = t->flags;
  return out;
}

// Turns the transaction into finished JSON, so that record() needs nothing from it afterwards.
// Voided items are listed with what is left of them, down to quantity 0 and amount 0, and voided
// payments carry a mark, so both lists keep their original positions.
Json Register::recordOf(const Transaction& t, std::uint64_t number) const {
  Json items = Json::array();
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const Item& item = t.items[i];
    items.push_back(Json{{"name", item.name},
                         {"department", item.department},
                         {"quantity", item.quantity - item.voided},
                         {"unitPrice", item.unitPrice},
                         {"taxRate", item.taxRate},
                         {"amount", itemNet(t, i)}});
  }
  Json payments = Json::array();
  for (const auto& p : t.payments) {
    payments.push_back(Json{{"type", paymentName(p.type)}, {"amount", p.amount}, {"voided", p.voided}});
  }
  const std::int64_t due = total(t);
  const std::int64_t got = paid(t);
  Json record{{"number", number},
              {"uniqueId", t.uniqueId},
              {"ticketType", t.ticketType},
              {"total", due},
              {"tax", taxIncluded(t)},
              {"paid", got},
              {"change", got > due ? got - due : 0},
              {"items", items},
              {"payments", payments},
              {"ticket", t.ticket}};
  // The member exists just when invoice() has stored details; other records lack it, and asking
  // for it by name then fails in record().
  if (!t.invoice.is_null()) record["invoice"] = t.invoice;
  return record;
}

Outcome Register::record(std::int64_t number, std::string_view filterJson) const {
  Outcome out;
  if (number < 0) return failed(kRcBadParameter);
  // Empty text is not valid JSON, so it is read as a filter without conditions.
  const auto filter = parseObject(filterJson.empty() ? std::string_view("{}") : filterJson);
  if (!filter) return failed(kRcBadParameter);

  const Json* found = nullptr;
  // Records are numbered from 1, which leaves 0 free to mean the latest one.
  if (number == 0) {
    if (!records_.empty()) found = &records_.back();
  } else {
    for (const auto& r : records_) {
      if (r.at("number").get<std::int64_t>() == number) found = &r;
    }
  }
  if (found == nullptr) return failed(kRcNotFound);

  const auto fields = filter->find("fields");
  if (fields == filter->end()) {
    out.json = dumpJson(*found);
    return out;
  }
  if (!fields->is_array()) return failed(kRcBadParameter);
  // The number leads the answer even if it was not asked for. The other fields follow in the order
  // requested, and naming one twice just assigns the same value again.
  Json picked{{"number", found->at("number")}};
  for (const auto& f : *fields) {
    // A single unknown name fails the whole request, so the caller does not get an answer with a
    // field silently left out.
    if (!f.is_string() || !found->contains(f.get_ref<const std::string&>())) return failed(kRcBadParameter);
    picked[f.get<std::string>()] = found->at(f.get<std::string>());
  }
  out.json = dumpJson(picked);
  return out;
}

}  // namespace sim
