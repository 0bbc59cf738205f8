/*
 * Turns commands into a byte string and back, and runs them on a Register. Each command is a
 * header of mark, opcode, version and payload length, followed by the fields that layout lists for
 * its opcode; encodeCommand and decodeCommands both walk that list, so a change there alters the
 * two sides together. executeCommand runs one command at a time and updates hTrx in place, so
 * passing the same variable through a batch lets Start set the handle for the commands after it.
 */
#include "batch.hpp"

#include <span>

#include "text.hpp"

namespace sim {
namespace {

// Wire kinds: Text is a 2-byte length and its bytes, Number takes 8 bytes, Amount 4, Index and
// Requests 2, Byte 1. A new kind needs a case in both the encoder's and the decoder's switch.
enum class Field { Text, Number, Amount, Index, Byte, Requests };

// The payload of each opcode: one list read by both the encoder and the decoder.
std::span<const Field> layout(Op op) {
  static constexpr Field kText[] = {Field::Text};
  static constexpr Field kNumber[] = {Field::Number};
  static constexpr Field kTextRequests[] = {Field::Text, Field::Requests};
  static constexpr Field kAmountTextIndex[] = {Field::Amount, Field::Text, Field::Index};
  static constexpr Field kAmountIndex[] = {Field::Amount, Field::Index};
  static constexpr Field kByteIndex[] = {Field::Byte, Field::Index};
  static constexpr Field kIndex[] = {Field::Index};
  static constexpr Field kVoidItem[] = {Field::Index, Field::Number, Field::Byte};
  switch (op) {
    case Op::Start:
    case Op::ItemSale:
    case Op::Payment:
    case Op::SetInvoice:
    case Op::SetOnlineInvoice: return kText;
    case Op::TicketHeader: return kNumber;
    case Op::ReversePayment: return kTextRequests;
    case Op::PlusEx:
    case Op::MinusEx: return kAmountTextIndex;
    case Op::Plus:
    case Op::Minus: return kAmountIndex;
    case Op::Inc:
    case Op::Dec: return kByteIndex;
    case Op::VoidPayment: return kIndex;
    case Op::VoidItem: return kVoidItem;
    // An empty list means a payload length of zero; a payload byte sent with these makes decoding
    // fail.
    case Op::VoidAll:
    case Op::Close: return {};
  }
  return {};
}

// Lowest byte first: 300 in two bytes is 300 & 0xFF = 0x2C, then 300 >> 8 = 0x01.
void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) out += static_cast<char>(v & 0xFF);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool le(int n, std::uint64_t& v) {
    // pos_ never passes the end, so the subtraction cannot wrap; pos_ moves only once the bytes
    // are known to be there.
    if (bytes_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ + static_cast<std::size_t>(i)]);
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool text(std::string& out) {
    std::uint64_t len = 0;
    if (!le(2, len) || bytes_.size() - pos_ < len) return false;
    out.assign(bytes_.substr(pos_, static_cast<std::size_t>(len)));
    pos_ += static_cast<std::size_t>(len);
    return true;
  }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr std::uint8_t kVersion = 1;

}  // namespace

std::string encodeCommand(const Command& c) {
  std::string payload;
  for (const Field f : layout(c.op)) {
    switch (f) {
      case Field::Text:
        putLE(payload, c.text.size(), 2);
        payload += c.text;
        break;
      case Field::Number: putLE(payload, static_cast<std::uint64_t>(c.number), 8); break;
      case Field::Amount: putLE(payload, c.amount, 4); break;
      case Field::Index: putLE(payload, c.index, 2); break;
      case Field::Byte: putLE(payload, c.byte, 1); break;
      case Field::Requests: putLE(payload, c.requests, 2); break;
    }
  }
  std::string out = "SC";
  out += static_cast<char>(c.op);
  out += static_cast<char>(kVersion);
  // For Inc with byte 10 and index 2 the payload is 0A 02 00, so the length is written as 03 00.
  putLE(out, payload.size(), 2);
  return out + payload;
}

// All or nothing: one bad command discards those already decoded, while empty input gives an empty
// list.
std::optional<std::vector<Command>> decodeCommands(std::string_view bytes) {
  std::vector<Command> commands;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The length test comes first, as it guards the header reads that follow.
    if (bytes.size() - pos < kCommandHeader || bytes[pos] != 'S' || bytes[pos + 1] != 'C') return std::nullopt;
    const auto op = static_cast<std::uint8_t>(bytes[pos + 2]);
    if (op < static_cast<std::uint8_t>(Op::Start) || op > static_cast<std::uint8_t>(Op::Close) ||
        static_cast<std::uint8_t>(bytes[pos + 3]) != kVersion) {
      return std::nullopt;
    }
    const std::size_t len = static_cast<unsigned char>(bytes[pos + 4]) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(bytes[pos + 5])) << 8);
    if (bytes.size() - pos - kCommandHeader < len) return std::nullopt;

    Command c;
    c.op = static_cast<Op>(op);
    // The reader sees this payload alone, so a wrong text length cannot run into the next command,
    // and done() below catches bytes left over.
    Reader r(bytes.substr(pos + kCommandHeader, len));
    for (const Field f : layout(c.op)) {
      std::uint64_t v = 0;
      bool ok = true;
      switch (f) {
        case Field::Text: ok = r.text(c.text); break;
        case Field::Number: ok = r.le(8, v), c.number = static_cast<std::int64_t>(v); break;
        case Field::Amount: ok = r.le(4, v), c.amount = static_cast<std::uint32_t>(v); break;
        case Field::Index: ok = r.le(2, v), c.index = static_cast<std::uint16_t>(v); break;
        case Field::Byte: ok = r.le(1, v), c.byte = static_cast<std::uint8_t>(v); break;
        case Field::Requests: ok = r.le(2, v), c.requests = static_cast<std::uint16_t>(v); break;
      }
      if (!ok) return std::nullopt;
    }
    if (!r.done()) return std::nullopt;
    commands.push_back(std::move(c));
    pos += kCommandHeader + len;
  }
  return commands;
}

Outcome executeCommand(Register& reg, const Command& c, std::uint64_t& hTrx) {
  const std::string text = fromDeviceText(c.text);
  switch (c.op) {
    case Op::Start: {
      Outcome out = reg.start(text, false);
      // Like the start export, an open transaction is reported with its handle, and the batch goes on in it.
      if (out.rc == kRcOk || out.rc == kRcTransactionOpen) hTrx = out.value;
      return out;
    }
    case Op::TicketHeader: return reg.ticketHeader(hTrx, c.number);
    case Op::ItemSale: return reg.itemSale(hTrx, text);
    case Op::Payment: return reg.payment(hTrx, text);
    case Op::SetInvoice: return reg.invoice(hTrx, text, false);
    case Op::SetOnlineInvoice: return reg.invoice(hTrx, text, true);
    // The 16 bits travel unsigned and are read as signed here: 0xFFFF becomes -1.
    case Op::ReversePayment: return reg.reversePayment(hTrx, text, static_cast<std::int16_t>(c.requests));
    case Op::PlusEx: return reg.adjustAmount(hTrx, true, c.amount, text, c.index);
    case Op::MinusEx: return reg.adjustAmount(hTrx, false, c.amount, text, c.index);
    case Op::Plus: return reg.adjustAmount(hTrx, true, c.amount, {}, c.index);
    case Op::Minus: return reg.adjustAmount(hTrx, false, c.amount, {}, c.index);
    case Op::Inc: return reg.adjustRate(hTrx, true, c.byte, {}, c.index);
    case Op::Dec: return reg.adjustRate(hTrx, false, c.byte, {}, c.index);
    case Op::VoidPayment: return reg.voidPayment(hTrx, c.index);
    case Op::VoidItem: return reg.voidItem(hTrx, c.index, c.number, c.byte);
    case Op::VoidAll: return reg.voidAll(hTrx);
    case Op::Close: {
      Outcome out = reg.close(hTrx);
      // The handle is cleared only on success, so after a failed close later commands still
      // address the same transaction.
      if (out.rc == kRcOk) hTrx = 0;
      return out;
    }
  }
  // Reached only for an op value without a case above.
  return Outcome{kRcBadParameter, {}, {}, 0};
}

}  // namespace sim
