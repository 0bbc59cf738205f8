// Call parameters read from a request body by member name, as every call shape reads them, and the
// transaction handle taken from a body.
#include "device/payload.hpp"

#include <cstdint>
#include <string>

#include "device/request_error.hpp"
#include "fuzz_support.hpp"

using namespace tsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::asText(data, size);
  const auto members = device::readPayload(body);

  // The names the shapes read, and every name the body itself has.
  static const char* const kNames[] = {"amount", "quantity", "index", "hTrx",  "hTrxHex", "timeout",
                                       "text",   "json",     "flag",  "count", "type",    "id"};
  // The integer results are thrown away: those calls only have to return, whatever the member
  // holds. The two text readers are also held to a rule on success and on refusal.
  auto readAll = [&](std::string_view name) {
    (void)device::pInt(members, name, -1);
    (void)device::pInt64(members, name, -1);
    (void)device::pUint32(members, name, 7);
    (void)device::pUint64(members, name, 7);
    (void)device::pUint16(members, name, 7);
    (void)device::pIntWithin(members, name, 7, -32768, 65535);
    // The emptiness test comes first because back() on an empty container is undefined. Even a
    // text of no characters must therefore hold one byte, its zero.
    if (const auto text = device::pStringBytes(members, name)) {
      fuzz::check(!text->empty() && text->back() == 0, "device text without its closing zero byte");
    } else {
      fuzz::check(device::failureOf(text.error()) == device::RequestFailure::InvalidParameter &&
                      text.error().field() == name,
                  "a refused text does not name its member");
    }
    if (const auto raw = device::pJSONBytes(members, name)) {
      fuzz::check(!raw->empty() && raw->back() == 0, "device JSON text without its closing zero byte");
    } else {
      // A prefix is enough here, unlike the exact match above: for "json", a field that goes on
      // after those four letters passes too.
      fuzz::check(device::failureOf(raw.error()) == device::RequestFailure::InvalidParameter &&
                      raw.error().field().starts_with(name),
                  "a refused JSON text does not name its member");
    }
  };
  for (const char* name : kNames) readAll(name);
  // A body member called "amount" goes through twice, once from each loop, which is harmless as
  // the readers' results are not kept.
  for (const auto& [name, raw] : members) readAll(name);

  // No handle at all passes; only a handle that is present and zero stops the run.
  const auto handle = device::trxHandleFromPayload(members, 5);
  fuzz::check(!handle || *handle != 0, "a zero handle was taken from the body");

  // The whole input serves as the hex text here, not a member of it.
  const auto [value, ok] = device::parseUint64HexString(body);
  fuzz::check(ok || value == 0, "a refused hex text gave a value");
  return 0;
}
