#include "shapes/trx_shapes.hpp"

#include "util/text.hpp"

namespace tsb::shapes {

// The slot and output vocabulary the shapes are written in.
using namespace device;

namespace {

// After a closing call the transaction is over, or in doubt when the device answered a failure; either
// way the next call should learn the device's current handle (start, getcurrenthandle or the stale-handle
// refresh) rather than reuse one that may be gone.
std::optional<std::uint64_t> clearAfterClose(const NativeOutcome& outcome) {
  if (text::lowerContains(outcome.exportName, "close")) return 0;
  return std::nullopt;
}

constexpr std::uint16_t kWholeTicket = 0xFFFF;  // "indexOfItem": the subtotal rather than one item

}  // namespace

const ShapeSpec sigTrxSimple{.slots = {iface(), trx(), timeout()}};

const ShapeSpec sigTrxParam{.slots = {iface(), trx(), integer("param"), timeout()}};

const ShapeSpec sigTrxTicket{
    .slots = {iface(), trx(), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
    .effect = clearAfterClose,
};

const ShapeSpec sigTrxAmount{
    .slots = {iface(), trx(), uint32("amount"), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigTrxIndexTicket{
    .slots = {iface(), trx(), uint16("index"), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigTrxJsonOut{
    .slots = {iface(), trx(), inputJson("json"), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigTrxVoidItem{
    .slots = {iface(), trx(), uint16("index"), uint64("itemCount"), byte8("itemCountPrecision"), outBuffer(),
              bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigTrxAmountText{
    .slots = {iface(), trx(), uint32("amount"), inputText("text"), outBuffer(), bufferSize(),
              uint16("indexOfItem", kWholeTicket), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigTrxJson{
    .slots = {iface(), trx(), inputJson("json"), outBuffer(), bufferSize(), outBuffer(), bufferSize(), timeout()},
    .output = object({{"json", buffer(0), Rule::JsonOrText, Presence::WhenNotEmpty},
                      {"ticket", buffer(1), Rule::JsonOrText, Presence::WhenNotEmpty}}),
};

const ShapeSpec sigTrxRateText{
    .slots = {iface(), trx(), byte8("rate"), inputText("text"), outBuffer(), bufferSize(),
              uint16("indexOfItem", kWholeTicket), outU32(), timeout()},
    .output = object({{"changedAmount", outVar(0)}, {"ticket", buffer(0), Rule::JsonOrText, Presence::WhenNotEmpty}}),
};

const ShapeSpec sigReversePayment{
    .slots = {iface(), trx(), inputJson("json"), outBuffer(), bufferSize(), int16("numberOfPaymentRequests", 1),
              outBuffer(), bufferSize(), timeout()},
    .output = object({{"json", buffer(0), Rule::JsonOrText, Presence::WhenNotEmpty},
                      {"ticket", buffer(1), Rule::JsonOrText, Presence::WhenNotEmpty}}),
};

}  // namespace tsb::shapes
