// The vendor's connection file beside the device library, read as the bridge reads it before every
// interface set-up and for the diagnose answer.
#include <cstdint>
#include <fstream>
#include <string>

#include "devcfg/gmp_xml.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"

using namespace tsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is stored in the same folder as GMP.XML; nothing here creates a library at this
  // path.
  static const std::string dllPath = (fuzz::scratchFolder() / "GMPSmartDLL.dll").string();
  {
    // The inner scope closes the stream, which flushes it, before the readers below run; trunc
    // keeps a longer earlier input from leaving its tail behind.
    std::ofstream out(fuzz::scratchFolder() / "GMP.XML", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto cfg = devcfg::ReadGmpXmlConfig(dllPath);
  const std::string payload = devcfg::CreateInterfaceJSONFromGmpDllPath(dllPath);
  const auto members = json::parseObjectRaw(payload);
  // Must come before the size test: check aborts on failure, and members may be dereferenced only
  // when it holds a value.
  fuzz::check(members.has_value(), "the interface payload is no JSON object", payload);
  fuzz::check(members->size() == 15, "the interface payload does not have its fifteen members", payload);
  const std::string shown = cfg.toJson().text();
  fuzz::check(json::parseValue(shown).has_value(), "the diagnose record is no JSON", shown);
  (void)devcfg::CommTimeOutMsFromGmpDllPath(dllPath);
  (void)devcfg::GetGmpConnectionInfo(dllPath);
  return 0;
}
