/*
 * Finds GMP.XML in the folder of the device library, pulls out its values as trimmed text and
 * turns them into the interface payload, a time-out or a one-line summary. ReadGmpXmlConfig does
 * the locating, reading and extracting, and answers any failure with an all-empty record. Numbers
 * and flags are interpreted only later, by atoiWithDefault and tcpBoolToInt, so a missing file and
 * a missing tag end in the same defaults.
 */
#include "devcfg/gmp_xml.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/paths.hpp"
#include "util/text.hpp"

namespace tsb::devcfg {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "GMP.XML";
constexpr std::string_view kDefaultPortName = "\\\\.\\COM5";

// The folder of the DLL path, separator kept ("C:\" and "/" stay folders). Either separator ends a path
// element, as operators write both.
fs::path folderOf(std::string_view dllPath) {
  // For "C:\gmp\lib.dll" the cut falls on the second backslash and the folder is "C:\gmp\"; a bare
  // file name means the current folder.
  const auto cut = dllPath.find_last_of("/\\");
  if (cut == std::string_view::npos) return fs::path(".");
  std::string folder(dllPath.substr(0, cut + 1));
#ifndef _WIN32
  // Outside Windows a backslash is an ordinary character in a file name, so the path would not
  // split into folders without this.
  std::ranges::replace(folder, '\\', '/');
#endif
  return platform::toPath(folder);
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return text::asciiLower(a) == text::asciiLower(b);
}

// Windows matches the name in any letter case by itself; elsewhere a file copied from a Windows machine as
// gmp.xml or Gmp.Xml is found by listing the folder when the exact name is absent.
std::optional<fs::path> locateFile(const fs::path& folder) {
  std::error_code ec;
  fs::path exact = folder / fs::path(std::u8string(kFileName.begin(), kFileName.end()));
  if (fs::exists(exact, ec)) return exact;
  std::vector<fs::path> matches;
  // The error_code overloads keep a missing or unreadable folder from throwing; the loop then ends
  // with the matches found so far, possibly none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    if (equalsIgnoreAsciiCase(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), kFileName)) {
      matches.push_back(it->path());
    }
  }
  if (matches.empty()) return std::nullopt;
  // Listing order is the file system's own; the smallest name keeps the choice stable.
  return *std::ranges::min_element(matches);
}

std::optional<std::string> readWholeFile(const fs::path& file) {
  std::error_code ec;
  // A folder that happens to bear the file's name is turned away here, as is a file that vanished
  // after it was located.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    // The stream library reports some read failures (a locked file, a device error) by throwing.
    return std::nullopt;
  }
}

}  // namespace

GmpXmlConfig ReadGmpXmlConfig(const std::string& dllPath) {
  GmpXmlConfig cfg;
  // Without this check an empty path would resolve to "." and pick up a GMP.XML from the working
  // directory.
  if (dllPath.empty()) return cfg;
  const auto file = locateFile(folderOf(dllPath));
  if (!file) return cfg;
  const auto text = readWholeFile(*file);
  if (!text) return cfg;

  const std::string_view doc = *text;
  cfg.IsTcpConnection = extractXmlTag(doc, "IsTcpConnection");
  cfg.IP = extractXmlTag(doc, "IP");
  cfg.Port = extractXmlTag(doc, "Port");
  cfg.IsTcpKeepAlive = extractXmlTag(doc, "IsTcpKeepAlive");
  cfg.CommTimeOut = extractXmlTag(doc, "CommTimeOut");
  cfg.RetryCounter = extractXmlTag(doc, "RetryCounter");
  cfg.IpRetryCount = extractXmlTag(doc, "IpRetryCount");
  cfg.AckTimeOut = extractXmlTag(doc, "AckTimeOut");
  cfg.PortName = extractXmlTag(doc, "PortName");
  cfg.InterCharacterTimeOut = extractXmlTag(doc, "InterCharacterTimeOut");
  cfg.BaudRate = extractXmlTag(doc, "BaudRate");
  cfg.ByteSize = extractXmlTag(doc, "ByteSize");
  // Tag names are matched in exact letter case. The search text includes the opening "<", so
  // looking for "Parity" does not hit "<fParity>".
  cfg.FParity = extractXmlTag(doc, "fParity");
  cfg.Parity = extractXmlTag(doc, "Parity");
  cfg.StopBit = extractXmlTag(doc, "StopBit");
  return cfg;
}

// A plain text search, not an XML parse: the first "<tag>" without attributes wins, nesting is
// ignored and entities stay undecoded. "<Port> 7500 </Port>" gives "7500". A missing opening or
// closing tag gives an empty string, the same as an empty element.
std::string extractXmlTag(std::string_view document, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = document.find(open);
  if (start == std::string_view::npos) return {};
  const auto contentBegin = start + open.size();
  const auto stop = document.find(close, contentBegin);
  if (stop == std::string_view::npos) return {};
  return std::string(text::trimSpace(document.substr(contentBegin, stop - contentBegin)));
}

// Accepts a whole decimal number with an optional sign and surrounding blanks, otherwise returns
// def. "+15" gives 15 and "-3" gives -3, while "12x", "+" and "1.5" give def.
std::int64_t atoiWithDefault(std::string_view text, std::int64_t def) {
  std::string_view s = text::trimSpace(text);
  if (s.empty()) return def;
  // from_chars takes a '-' but not a '+'; either sign must be followed by digits only.
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return def;
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // The digits were checked above, so what fails here is a number beyond 64 bits; it yields def
  // rather than a clamped value.
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return value;
}

// def covers blank text only. Text that is present but is neither "1" nor "true" in any letter
// case gives 0, so "yes" turns a flag off even where def is 1.
std::int64_t tcpBoolToInt(std::string_view text, std::int64_t def) {
  std::string s(text::trimSpace(text));
  if (s.empty()) return def;
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s == "1" || s == "TRUE" ? 1 : 0;
}

// Writes the stored text unconverted and without defaults, so an unset port shows as an empty
// string here although the payload carries 0.
json::Fragment GmpXmlConfig::toJson() const {
  json::RecordWriter w;
  w.add("isTcpConnection", IsTcpConnection)
      .add("ip", IP)
      .add("port", Port)
      .add("isTcpKeepAlive", IsTcpKeepAlive)
      .add("commTimeOut", CommTimeOut)
      .add("retryCounter", RetryCounter)
      .add("ipRetryCount", IpRetryCount)
      .add("ackTimeOut", AckTimeOut)
      .add("portName", PortName)
      .addIfNotEmpty("interCharacterTimeOut", InterCharacterTimeOut)
      .addIfNotEmpty("baudRate", BaudRate)
      .addIfNotEmpty("byteSize", ByteSize)
      .addIfNotEmpty("fParity", FParity)
      .addIfNotEmpty("parity", Parity)
      .addIfNotEmpty("stopBit", StopBit);
  return w.fragment();
}

json::Value GmpXmlConfig::toCreateInterfacePayload() const {
  // The view points into the member or a constant, both of which outlive it; the payload takes its
  // own copy below.
  const std::string_view portName = text::trimSpace(PortName).empty() ? kDefaultPortName : PortName;
  json::Value p = json::Value::object();
  // The defaults apply member by member: a file that sets only BaudRate keeps its rate and gets
  // the fallback for the rest. No range is checked, so a negative or oversized number passes
  // through.
  p["AckTimeOut"] = atoiWithDefault(AckTimeOut, 3000);
  p["BaudRate"] = atoiWithDefault(BaudRate, 115200);
  p["ByteSize"] = atoiWithDefault(ByteSize, 8);
  p["CommTimeOut"] = atoiWithDefault(CommTimeOut, 90000);
  p["IP"] = std::string(text::trimSpace(IP));
  p["InterCharacterTimeOut"] = atoiWithDefault(InterCharacterTimeOut, 100);
  p["IpRetryCount"] = atoiWithDefault(IpRetryCount, 3);
  p["IsTcpConnection"] = tcpBoolToInt(IsTcpConnection, 1);
  p["IsTcpKeepAlive"] = tcpBoolToInt(IsTcpKeepAlive, 0);
  p["Parity"] = atoiWithDefault(Parity, 0);
  p["Port"] = atoiWithDefault(Port, 0);
  p["PortName"] = std::string(portName);
  p["RetryCounter"] = atoiWithDefault(RetryCounter, 3);
  p["StopBit"] = atoiWithDefault(StopBit, 0);
  p["fParity"] = atoiWithDefault(FParity, 0);
  return p;
}

std::string CreateInterfaceJSONFromGmpDllPath(const std::string& dllPath) {
  return json::write(ReadGmpXmlConfig(dllPath).toCreateInterfacePayload());
}

std::int64_t CommTimeOutMsFromGmpDllPath(const std::string& dllPath) {
  // The fallback repeats the CommTimeOut default in toCreateInterfacePayload; both must change
  // together, or this result differs from the payload's value.
  return atoiWithDefault(ReadGmpXmlConfig(dllPath).CommTimeOut, 90000);
}

std::string GetGmpConnectionInfo(const std::string& dllPath) {
  const GmpXmlConfig cfg = ReadGmpXmlConfig(dllPath);
  std::string out;
  auto piece = [&out](std::string_view label, const std::string& value) {
    // Empty values are left out along with their label, and the separator is added only after an
    // earlier piece. With IsTcpConnection "1", no IP and Port "7500" the result is
    // "IsTcpConnection: 1, Port: 7500".
    if (value.empty()) return;
    if (!out.empty()) out += ", ";
    out.append(label).append(value);
  };
  piece("IsTcpConnection: ", cfg.IsTcpConnection);
  piece("IP: ", cfg.IP);
  piece("Port: ", cfg.Port);
  return out;
}

}  // namespace tsb::devcfg
