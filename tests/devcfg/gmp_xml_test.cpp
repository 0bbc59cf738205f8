/*
 * Checks how connection settings are read from the GMP.XML beside a DLL and turned into numbers,
 * JSON and a summary line. The file-based tests write a settings file into a temporary folder,
 * pass the path of a DLL in that folder to the readers and compare the results. ReadGmpXmlConfig
 * keeps each field as trimmed text; defaults and number conversion only show up in the payload and
 * the time-out. The tables for extractXmlTag, atoiWithDefault and tcpBoolToInt pin down the text
 * rules without touching the disk.
 */
#include "devcfg/gmp_xml.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tsb::devcfg {
namespace {

namespace fs = std::filesystem;

// u8string() gives UTF-8 on every platform, whereas string() would use the native narrow encoding
// on Windows. Its char8_t elements do not convert to std::string implicitly, hence the copy
// through iterators.
std::string utf8Path(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A fresh folder standing in for the DLL's folder; removed with everything in it.
class DllFolder {
 public:
  DllFolder() = default;

  // Binary mode keeps "\r\n" and zero bytes exactly as given; text mode on Windows would expand
  // each "\n". The length comes from the view, so content with embedded zeros, as in the UTF-16
  // test, is written whole.
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // No DLL is ever created here: the readers only need the path to find the folder.
  std::string dllPath() const { return utf8Path(dir_ / "GMPSmartDLL.dll"); }
  const fs::path& dir() const { return dir_; }

 private:
  tsb::testsupport::TempDir folder_{"tsb-devcfg"};
  // Refers into folder_, so it has to be declared after it.
  const fs::path& dir_ = folder_.path();
};

// Members are in byte order of their names, which puts the lower-case fParity last. The text is
// compared exactly, so order and spacing matter. PortName is shown JSON-escaped and stands for
// \\.\COM5.
constexpr std::string_view kDefaultPayload =
    R"({"AckTimeOut":3000,"BaudRate":115200,"ByteSize":8,"CommTimeOut":90000,"IP":"",)"
    R"("InterCharacterTimeOut":100,"IpRetryCount":3,"IsTcpConnection":1,"IsTcpKeepAlive":0,"Parity":0,"Port":0,)"
    R"("PortName":"\\\\.\\COM5","RetryCounter":3,"StopBit":0,"fParity":0})";

// Flattens the record so that one comparison covers all fifteen fields. Expected vectors must
// follow this order, in which PortName comes after AckTimeOut and FParity before Parity.
std::vector<std::string> fields(const GmpXmlConfig& c) {
  return {c.IsTcpConnection, c.IP,           c.Port,       c.IsTcpKeepAlive, c.CommTimeOut,
          c.RetryCounter,    c.IpRetryCount, c.AckTimeOut, c.PortName,       c.InterCharacterTimeOut,
          c.BaudRate,        c.ByteSize,     c.FParity,    c.Parity,         c.StopBit};
}

TEST(GmpXml, MissingFileGivesEmptyFieldsAndDefaults) {
  DllFolder folder;
  for (const std::string& path : {folder.dllPath(), std::string()}) {
    SCOPED_TRACE(path);
    // Fifteen empty strings: the reader reports what the file holds and fills in no defaults.
    // Those appear only in the payload and the time-out checked next.
    EXPECT_EQ(std::vector<std::string>(15), fields(ReadGmpXmlConfig(path)));
    EXPECT_EQ(kDefaultPayload, CreateInterfaceJSONFromGmpDllPath(path));
    EXPECT_EQ(90000, CommTimeOutMsFromGmpDllPath(path));
    EXPECT_EQ("", GetGmpConnectionInfo(path));
  }
}

TEST(GmpXml, TypicalFileReadsEveryTag) {
  DllFolder folder;
  // Mixes padded values, values spanning lines and several tags on one line, so that trimming and
  // tag search are both exercised.
  folder.write("GMP.XML",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<GMP><Connection>\r\n"
               "  <IsTcpConnection> 1 </IsTcpConnection>\r\n  <IP>\t192.168.1.50\r\n</IP>\r\n"
               "  <PortName>\\\\.\\COM3</PortName>\r\n  <Port>7500</Port>\r\n"
               "  <IsTcpKeepAlive>true</IsTcpKeepAlive>\r\n  <CommTimeOut>120000   </CommTimeOut>\r\n"
               "  <RetryCounter>5</RetryCounter><IpRetryCount>2</IpRetryCount><AckTimeOut>1500</AckTimeOut>\r\n"
               "  <InterCharacterTimeOut>50</InterCharacterTimeOut><BaudRate>9600</BaudRate>"
               "<ByteSize>7</ByteSize><fParity>1</fParity><Parity>2</Parity><StopBit>1</StopBit>\r\n"
               "</Connection></GMP>\r\n");
  const GmpXmlConfig cfg = ReadGmpXmlConfig(folder.dllPath());
  EXPECT_EQ((std::vector<std::string>{"1", "192.168.1.50", "7500", "true", "120000", "5", "2", "1500", "\\\\.\\COM3",
                                      "50", "9600", "7", "1", "2", "1"}),
            fields(cfg));
  // Here the text becomes numbers: IsTcpKeepAlive "true" turns into 1, while the record further
  // down keeps it as "true".
  EXPECT_EQ(R"({"AckTimeOut":1500,"BaudRate":9600,"ByteSize":7,"CommTimeOut":120000,"IP":"192.168.1.50",)"
            R"("InterCharacterTimeOut":50,"IpRetryCount":2,"IsTcpConnection":1,"IsTcpKeepAlive":1,"Parity":2,)"
            R"("Port":7500,"PortName":"\\\\.\\COM3","RetryCounter":5,"StopBit":1,"fParity":1})",
            CreateInterfaceJSONFromGmpDllPath(folder.dllPath()));
  EXPECT_EQ(120000, CommTimeOutMsFromGmpDllPath(folder.dllPath()));
  EXPECT_EQ("IsTcpConnection: 1, IP: 192.168.1.50, Port: 7500", GetGmpConnectionInfo(folder.dllPath()));
  // The record writes every value as a string, in field order rather than sorted by name, under
  // names that start in lower case.
  EXPECT_EQ(R"({"isTcpConnection":"1","ip":"192.168.1.50","port":"7500","isTcpKeepAlive":"true",)"
            R"("commTimeOut":"120000","retryCounter":"5","ipRetryCount":"2","ackTimeOut":"1500",)"
            R"("portName":"\\\\.\\COM3","interCharacterTimeOut":"50","baudRate":"9600","byteSize":"7",)"
            R"("fParity":"1","parity":"2","stopBit":"1"})",
            cfg.toJson().text());
}

// What each kind of file content yields for a few telling fields.
TEST(GmpXml, FileContentTable) {
  struct Case {
    const char* name;
    std::string content;
    std::string ip, port, portName, parity, fParity;
    std::int64_t commTimeOut;
  };
  // The value is whatever lies between the first exact opening tag and the next exact closing tag,
  // with no XML parsing: comments, CDATA and entities are plain text. An unclosed IP gives ""
  // without disturbing Port. "2 min" and "1.5" fall back to 90000, but -1 is a valid number and
  // passes through. In the unicode row the literal is split after \x85, because a hex escape would
  // otherwise swallow the digits 42.
  const Case cases[] = {
      {"tag twice, first wins",
       "<IP>1.1.1.1</IP><IP>2.2.2.2</IP><CommTimeOut>5</CommTimeOut><CommTimeOut>6</CommTimeOut>", "1.1.1.1", "", "",
       "", "", 5},
      {"comment counts when first", "<!-- <IP>9.9.9.9</IP> --><IP>1.1.1.1</IP>", "9.9.9.9", "", "", "", "", 90000},
      {"unicode spaces trimmed",
       "<IP>\xC2\xA0 10.0.0.1\xE2\x80\x83\x0B\x0C</IP><CommTimeOut>\xC2\x85"
       "42 </CommTimeOut>",
       "10.0.0.1", "", "", "", "", 42},
      {"PortName is not Port", "<PortName>COM7</PortName>", "", "", "COM7", "", "", 90000},
      {"fParity is not Parity", "<fParity>1</fParity>", "", "", "", "", "1", 90000},
      {"unclosed tag", "<IP>1.2.3.4<Port>80</Port>", "", "80", "", "", "", 90000},
      {"second opening before the close", "<IP>a<IP>b</IP>", "a<IP>b", "", "", "", "", 90000},
      {"empty element, attributes, case", "<IP/><Port id=\"1\">80</Port><port>81</port>", "", "", "", "", "", 90000},
      {"entities stay", "<IP>a&amp;b</IP>", "a&amp;b", "", "", "", "", 90000},
      {"2 min", "<CommTimeOut>2 min</CommTimeOut>", "", "", "", "", "", 90000},
      {"fraction", "<CommTimeOut>1.5</CommTimeOut>", "", "", "", "", "", 90000},
      {"negative", "<CommTimeOut>-1</CommTimeOut>", "", "", "", "", "", -1},
      {"cdata not recognised", "<IP><![CDATA[x]]></IP>", "<![CDATA[x]]>", "", "", "", "", 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row, so no row can see the file of the one before.
    DllFolder folder;
    folder.write("GMP.XML", c.content);
    const GmpXmlConfig cfg = ReadGmpXmlConfig(folder.dllPath());
    EXPECT_EQ(c.ip, cfg.IP);
    EXPECT_EQ(c.port, cfg.Port);
    EXPECT_EQ(c.portName, cfg.PortName);
    EXPECT_EQ(c.parity, cfg.Parity);
    EXPECT_EQ(c.fParity, cfg.FParity);
    EXPECT_EQ(c.commTimeOut, CommTimeOutMsFromGmpDllPath(folder.dllPath()));
  }
}

TEST(GmpXml, UtfSixteenFileHoldsNoTags) {
  std::string utf16 = "\xFF\xFE";
  // A zero byte after each character means "<IP>" never occurs as four adjacent bytes, so every
  // search misses and the defaults apply.
  for (char c : std::string_view("<GMP><IP>10.0.0.1</IP><Port>7500</Port><CommTimeOut>5</CommTimeOut></GMP>")) {
    utf16 += c;
    utf16 += '\0';
  }
  DllFolder folder;
  folder.write("GMP.XML", utf16);
  EXPECT_EQ(std::vector<std::string>(15), fields(ReadGmpXmlConfig(folder.dllPath())));
  EXPECT_EQ(kDefaultPayload, CreateInterfaceJSONFromGmpDllPath(folder.dllPath()));
  EXPECT_EQ(90000, CommTimeOutMsFromGmpDllPath(folder.dllPath()));
}

TEST(GmpXml, FileNameInAnyCaseAndEitherSeparator) {
  DllFolder folder;
  folder.write("gmp.Xml", "<IP>10.1.1.1</IP>");
  // The name on disk is "gmp.Xml", so on a case-sensitive file system simply opening "GMP.XML"
  // would not find it.
  EXPECT_EQ("10.1.1.1", ReadGmpXmlConfig(folder.dllPath()).IP);
  // The settings file may name the DLL with backslashes.
  EXPECT_EQ("10.1.1.1", ReadGmpXmlConfig(utf8Path(folder.dir()) + "\\GMPSmartDLL.dll").IP);
  // A folder named like the file is no file.
  DllFolder other;
  fs::create_directory(other.dir() / "GMP.XML");
  EXPECT_EQ("", ReadGmpXmlConfig(other.dllPath()).IP);
}

TEST(GmpXml, ExtractXmlTag) {
  struct Case {
    std::string_view doc, tag, want;
  };
  // Tags match by exact bytes: "<A>", "<a >" and "<ab>" do not open "a", and "</a >" does not
  // close it, so that row runs on to the real "</a>". A closing tag ahead of the opening one does
  // not count. The lone \xFF shows that bytes which are not valid UTF-8 come through unchanged.
  const Case cases[] = {
      {"<a>x</a>", "a", "x"},
      {"<a> \t\r\n x y \r\n</a>", "a", "x y"},
      {"<a></a>", "a", ""},
      {"<A>x</A>", "a", ""},
      {"<a >x</a>", "a", ""},
      {"</a><a>x", "a", ""},
      {"<a>x</a >y</a>", "a", "x</a >y"},
      {"<ab>1</ab><a>2</a>", "a", "2"},
      {"<a>\xFF</a>", "a", "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, extractXmlTag(c.doc, c.tag)) << c.doc;
}

TEST(GmpXml, NumberRule) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // No row parses to -99, so getting it back proves the fallback was taken.
  constexpr std::int64_t kDef = -99;
  // After trimming, the whole text must be one optional sign followed by decimal digits. Values
  // outside 64 bits give the default instead of being clamped: 9223372036854775807 is kept, one
  // more is not.
  const Case cases[] = {
      {"", kDef},
      {"   ", kDef},
      {"0", 0},
      {"42", 42},
      {" 42\r\n", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"+-1", kDef},
      {"--1", kDef},
      {"+", kDef},
      {"-", kDef},
      {"1.5", kDef},
      {"2 min", kDef},
      {"0x10", kDef},
      {"1e3", kDef},
      {"1_000", kDef},
      {"\xEF\xBC\x91", kDef},  // a full-width digit is no decimal digit
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", kDef},
      {"99999999999999999999", kDef},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, atoiWithDefault(c.text, kDef)) << "'" << c.text << "'";
}

TEST(GmpXml, FlagRule) {
  struct Case {
    std::string_view text;
    std::int64_t def, want;
  };
  // Blank text yields the default; "1" or "true" in any case yields 1; anything else yields 0,
  // even against a default of 1, as "yes" and "2" show.
  const Case cases[] = {
      {"true", 0, 1},  {"TRUE", 0, 1}, {"True", 0, 1}, {" 1 ", 0, 1}, {"\t1\r\n", 0, 1}, {"yes", 1, 0},
      {"false", 1, 0}, {"0", 1, 0},    {"2", 1, 0},    {"", 1, 1},    {"  ", 0, 0},      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, tcpBoolToInt(c.text, c.def)) << "'" << c.text << "'";
}

TEST(GmpXml, PayloadDefaultsAndEscaping) {
  GmpXmlConfig cfg;
  cfg.IP = "  <a&b>  ";
  cfg.PortName = " \t ";
  cfg.IsTcpConnection = "yes";
  cfg.Port = "x";
  EXPECT_EQ(R"({"AckTimeOut":3000,"BaudRate":115200,"ByteSize":8,"CommTimeOut":90000,"IP":"\u003ca\u0026b\u003e",)"
            R"("InterCharacterTimeOut":100,"IpRetryCount":3,"IsTcpConnection":0,"IsTcpKeepAlive":0,"Parity":0,)"
            R"("Port":0,"PortName":"\\\\.\\COM5","RetryCounter":3,"StopBit":0,"fParity":0})",
            json::write(cfg.toCreateInterfacePayload()));
}

// Members up to portName are written even when empty. The six after it appear only when they hold
// text, so here baudRate alone is added.
TEST(GmpXml, RecordLeavesOutEmptySerialMembersOnly) {
  GmpXmlConfig cfg;
  cfg.BaudRate = "9600";
  EXPECT_EQ(R"({"isTcpConnection":"","ip":"","port":"","isTcpKeepAlive":"","commTimeOut":"","retryCounter":"",)"
            R"("ipRetryCount":"","ackTimeOut":"","portName":"","baudRate":"9600"})",
            cfg.toJson().text());
}

TEST(GmpXml, SummaryTakesOnlyPresentFields) {
  DllFolder folder;
  // Port stands first in the file but last in the summary: the order is fixed, and the absent IP
  // leaves no label or stray comma.
  folder.write("GMP.XML", "<Port> 7500 </Port><IsTcpConnection>0</IsTcpConnection>");
  EXPECT_EQ("IsTcpConnection: 0, Port: 7500", GetGmpConnectionInfo(folder.dllPath()));
}

}  // namespace
}  // namespace tsb::devcfg
