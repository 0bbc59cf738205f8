/*
 * Maps a request's signature, or its export and signature together, to the handler that runs it.
 * Most entries wrap a declared shape in a closure that passes it to device::runShape, while a few
 * are handlers of their own. The caller tries the generic registry first and falls back to the
 * signature table. Both are built on first lookup and constant from then on, so the handler
 * pointers given out stay valid.
 */
#include "dispatch/signature_table.hpp"

#include <map>
#include <string>

#include "shapes/batch.hpp"
#include "shapes/handle_shapes.hpp"
#include "shapes/plain_shapes.hpp"
#include "shapes/table_shapes.hpp"
#include "shapes/trx_shapes.hpp"
#include "util/text.hpp"

namespace tsb::dispatch {
namespace {

using device::ShapeSpec;
using namespace shapes;

// A declared shape as a table entry; the declaration is a global that outlives the table.
SignatureHandler declared(const ShapeSpec& spec) {
  // Captures a reference, not a copy: passing a temporary or local ShapeSpec here would leave the
  // handler with a dangling reference.
  return [&spec](DllBridge& bridge, const ShapeCall& call) { return device::runShape(bridge, spec, call); };
}

GenericHandler generic(const ShapeSpec& spec) {
  return [&spec](DllBridge& bridge, const device::Payload& members) {
    // The call carries just the export and the members; its time-out stays 0 and its arrays
    // pointer null, so array members are read from the text.
    return device::runShape(bridge, spec, ShapeCall{.exportName = spec.fixedExport, .payload = &members});
  };
}

using SignatureTable = std::map<std::string, SignatureHandler, std::less<>>;
using GenericRegistry = std::map<std::string, GenericHandler, std::less<>>;

const SignatureTable& signatureTable() {
  // Keys must be written in lower case, since lookups arrive lower-cased and the map compares
  // exactly: an entry "TrxJson" would never be found. std::less<> lets a string_view be looked up
  // without building a string.
  static const SignatureTable table = {
      {"noargs", declared(sigNoArgs)},
      {"simple", declared(sigSimple)},
      {"query", declared(sigQuery)},
      {"simplequery", declared(sigSimpleQuery)},
      {"queryjson", declared(sigQueryJson)},
      {"intqueryjson", declared(sigIntQueryJson)},
      {"pairing", declared(sigPairing)},
      {"optionflags", declared(sigOptionFlags)},
      {"trxsimple", declared(sigTrxSimple)},
      {"trxparam", declared(sigTrxParam)},
      {"trxticket", declared(sigTrxTicket)},
      {"trxamount", declared(sigTrxAmount)},
      {"trxjson", declared(sigTrxJson)},
      {"trxjsonout", declared(sigTrxJsonOut)},
      {"trxindexticket", declared(sigTrxIndexTicket)},
      {"trxvoiditem", declared(sigTrxVoidItem)},
      {"trxamounttext", declared(sigTrxAmountText)},
      {"trxratetext", declared(sigTrxRateText)},
      {"reversepayment", declared(sigReversePayment)},
      {"start", declared(sigStart)},
      {"getcurrenthandle", sigGetCurrentHandle},
      {"getdepts", declared(sigGetDepts)},
      {"gettaxrates", declared(sigGetTaxRates)},
      {"setdepts", declared(sigSetDepts)},
      {"batch", sigBatch},
  };
  return table;
}

const GenericRegistry& genericRegistry() {
  // Keys go through the same function as the lookups, so the names can keep their usual case here.
  static const GenericRegistry registry = {
      {genericLookupKey("Json_FP3_GetTaxRates_Ex", "GetTaxRatesEx"), generic(runGetTaxRatesEx)},
      {genericLookupKey("Json_FP3_GetDepartments_Ex", "GetDeptsEx"), generic(runGetDepartmentsEx)},
  };
  return registry;
}

}  // namespace

std::string genericLookupKey(std::string_view exportName, std::string_view signature) {
  // For example " Json_FP3_GetTaxRates_Ex" with "GetTaxRatesEx " gives
  // "json_fp3_gettaxrates_ex|gettaxratesex". Each part is trimmed before joining, as white space
  // next to the bar would no longer be at an end.
  std::string key(text::trimSpace(exportName));
  key += '|';
  key += text::trimSpace(signature);
  return text::lowerForMatch(key);
}

const SignatureHandler* findSignatureHandler(std::string_view loweredSignature) {
  const SignatureTable& table = signatureTable();
  auto it = table.find(loweredSignature);
  return it == table.end() ? nullptr : &it->second;
}

const GenericHandler* findGenericHandler(std::string_view key) {
  const GenericRegistry& registry = genericRegistry();
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : &it->second;
}

}  // namespace tsb::dispatch
