/*
 * Describes the arguments each batch prepare export takes and picks the description that fits a
 * command. A signature name is either given by the caller or inferred from words in the export
 * name, and is then looked up in a table that leads to one of the shapes. In each shape the
 * scratch area and its size come first, followed by what is read from the command's members. The
 * table is built once and only read afterwards, so no state passes from one command to the next.
 */
#include "shapes/prepare.hpp"

#include <array>
#include <map>
#include <utility>

#include "util/text.hpp"

namespace tsb::shapes {

// The slot and output vocabulary the shapes are written in.
using namespace device;

namespace {

constexpr std::uint16_t kWholeTicket = 0xFFFF;  // "indexOfItem": the subtotal rather than one item

// The first rule whose word the lower-cased export name contains gives the signature, so the order
// matters: a start command may also name a sale, a payment void is not a payment.
struct InferenceRule {
  // One word of anyOf is enough to match and one of noneOf is enough to veto. Words must be lower
  // case, because the name is lower-cased before the search; unused places stay empty.
  std::array<std::string_view, 2> anyOf;
  std::array<std::string_view, 2> noneOf;
  std::string_view signature;
};
// "plus_ex" must stay ahead of "plus", which it contains. A name with "reversepayment" is vetoed
// in the "payment" rule by "reverse" and goes on to PrepJsonNum; "voidpayment" likewise reaches
// PrepIndex.
constexpr std::array<InferenceRule, 12> kInference{{
    {{"start"}, {}, "PrepStart"},
    {{"itemsale"}, {}, "PrepJson"},
    {{"payment"}, {"void", "reverse"}, "PrepJson"},
    {{"ticketheader"}, {}, "PrepParam"},
    {{"setinvoice"}, {}, "PrepJson"},
    {{"setonlineinvoice"}, {}, "PrepJsonIn"},
    {{"reversepayment"}, {}, "PrepJsonNum"},
    {{"plus_ex", "minus_ex"}, {}, "PrepAmountTextIndex"},
    {{"plus", "minus"}, {}, "PrepAmountIndex"},
    {{"inc", "dec"}, {}, "PrepRateIndex"},
    {{"voidpayment"}, {}, "PrepIndex"},
    {{"voiditem"}, {}, "PrepVoidItem"},
}};

bool containsAny(const std::string& name, const std::array<std::string_view, 2>& words) {
  for (std::string_view w : words) {
    // An empty word would be found at position 0 of any name, so without this test an unused
    // noneOf place would veto every rule.
    if (!w.empty() && name.find(w) != std::string::npos) return true;
  }
  return false;
}

using PrepareTable = std::map<std::string, const ShapeSpec*, std::less<>>;

const PrepareTable& prepareTable() {
  // Keys are lower case to match the lowered lookup: "PrepJson" finds "prepjson". A signature
  // added to kInference needs an entry here too, or prepareShape returns null for it.
  static const PrepareTable table = {
      {"prepsimple", &prepSimple},
      {"prepparam", &prepParam},
      {"prepstart", &prepStart},
      {"prepjson", &prepJSON},
      {"prepjsonin", &prepJSONIn},
      {"prepjsonnum", &prepJSONNum},
      {"prepamountindex", &prepAmountIndex},
      {"prepamounttextindex", &prepAmountTextIndex},
      {"preprateindex", &prepRateIndex},
      {"prepindex", &prepIndex},
      {"prepvoiditem", &prepVoidItem},
  };
  return table;
}

}  // namespace

const ShapeSpec prepSimple{.slots = {scratch(), scratchSize()}};

const ShapeSpec prepParam{.slots = {scratch(), scratchSize(), integer("param")}};

// The two one-byte inputs are empty, each followed by its length 0.
const ShapeSpec prepStart{
    .slots = {scratch(), scratchSize(), inputText("uniqueId"), textLength(), zeroByte(), constant(0), zeroByte(),
              constant(0)},
};

// The output buffer is the library's to write into; nothing is read back from it.
const ShapeSpec prepJSON{.slots = {scratch(), scratchSize(), inputJson("json"), workBuffer(), bufferSize()}};

const ShapeSpec prepJSONIn{.slots = {scratch(), scratchSize(), inputJson("json")}};

const ShapeSpec prepJSONNum{
    .slots = {scratch(), scratchSize(), inputJson("json"), workBuffer(), bufferSize(),
              uint16("numberOfPaymentRequests", 1)},
};

const ShapeSpec prepAmountIndex{
    .slots = {scratch(), scratchSize(), uint32("amount"), uint16("indexOfItem", kWholeTicket)},
};

// Unlike in prepStart, no length slot follows the text.
const ShapeSpec prepAmountTextIndex{
    .slots = {scratch(), scratchSize(), uint32("amount"), inputText("text"), uint16("indexOfItem", kWholeTicket)},
};

const ShapeSpec prepRateIndex{
    .slots = {scratch(), scratchSize(), byte8("rate"), uint16("indexOfItem", kWholeTicket)},
};

const ShapeSpec prepIndex{.slots = {scratch(), scratchSize(), uint16("index")}};

const ShapeSpec prepVoidItem{
    .slots = {scratch(), scratchSize(), uint16("index"), int64("itemCount"), byte8("itemCountPrecision")},
};

std::string inferPrepSig(std::string_view exportName) {
  const std::string name = text::lowerForMatch(exportName);
  for (const InferenceRule& rule : kInference) {
    if (containsAny(name, rule.anyOf) && !containsAny(name, rule.noneOf)) return std::string(rule.signature);
  }
  // Names that match no rule, the empty one included, get the shape that passes no command
  // members.
  return "PrepSimple";
}

const ShapeSpec* prepareShape(std::string_view signature) {
  const PrepareTable& table = prepareTable();
  const auto it = table.find(text::lowerForMatch(signature));
  return it != table.end() ? it->second : nullptr;
}

std::int64_t dispatchPrepare(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                             const device::Payload& command, std::span<std::uint8_t> scratchArea) {
  // The result 0 also covers an export that itself returned 0, so the caller cannot tell the
  // causes apart.
  const ShapeSpec* spec = prepareShape(signature);
  if (spec == nullptr) return 0;
  Result<NativeOutcome> outcome =
      bridge.run(*spec, ShapeCall{.exportName = exportName, .payload = &command, .scratch = scratchArea});
  if (!outcome) return 0;
  return static_cast<std::int64_t>(outcome->returnValue);
}

}  // namespace tsb::shapes
