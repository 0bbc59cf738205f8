// The closing line of a device call, and the probe of the register after a connection-class code.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "logging/device_result.hpp"
#include "logging/logger.hpp"
#include "support/temp_dir.hpp"
#include "util/strformat.hpp"

namespace tsb::logging {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// u8string gives UTF-8 on every platform, whereas string() may use the native narrow encoding. Its
// char8_t units are copied one by one because the two string types do not convert.
std::string utf8Path(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A loopback port that accepts connections into its backlog.
class Listener {
 public:
  // Port 0 lets the system pick a free port. This constructor also binds and listens, so
  // connections succeed although nothing calls accept or runs ioc_.
  Listener() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
};

// A real logger in a fresh folder that also holds the DLL's connection file.
class DeviceResultLog : public testing::Test {
 protected:
  void SetUp() override {
    logger_ = logging::Logger::NewLogger(dir_);
    dllPath_ = utf8Path(dir_ / "GMPSmartDLL.dll");
  }
  void TearDown() override { logger_.reset(); }
  void writeGmp(const std::string& ip, int port) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it. The blanks around the address must not appear in the logged target.
    std::ofstream(dir_ / "GMP.XML") << "<GMP><IP> " << ip << " </IP><Port>" << port << "</Port></GMP>";
  }
  logging::LogEntry lastEntry() {
    const auto entries = logger_->recentEntries();
    // With no entries, an empty one makes the comparisons fail instead of calling back() on an
    // empty container.
    return entries.empty() ? logging::LogEntry{} : entries.back();
  }

  void logDeviceResult(const std::string& label, const std::string& codeText, std::uint32_t code,
                       std::int64_t elapsedMs) {
    logging::logDeviceResult(*logger_, dllPath_, label, codeText, code, elapsedMs);
  }

  tsb::testsupport::TempDir folder_{"tsb-app-state"};
  // Refers into folder_, which therefore has to be declared first.
  const fs::path& dir_ = folder_.path();
  std::shared_ptr<logging::Logger> logger_;
  std::string dllPath_;
};

TEST_F(DeviceResultLog, OtherCodesLogThePlainInfoLine) {
  // 0xF01A borders on 0xF01B, which does count as connection-class, and 0x1F003 matches 0xF003
  // only in its low 16 bits.
  for (const std::uint32_t code : {0u, 2317u, 0xF001u, 0xF01Au, 0x1F003u}) {
    logDeviceResult("FP3_GetTicket [sigQuery]", hex8(code), code, 5);
    const auto e = lastEntry();
    EXPECT_EQ("INF", e.Level);
    EXPECT_EQ("<< FP3_GetTicket [sigQuery] = " + hex8(code) + " (5ms)", e.Message);
  }
}

TEST_F(DeviceResultLog, ConnectionClassWithoutConnectionFile) {
  // No GMP.XML is written here, so the target has an empty address and port 0.
  for (const std::uint32_t code : {0xF000u, 0xF003u, 0xF007u, 0xF01Bu}) {
    logDeviceResult("FP3_Start [sigTrxStart]", hex8(code), code, 12);
    const auto e = lastEntry();
    EXPECT_EQ("WRN", e.Level);
    EXPECT_EQ("<< FP3_Start [sigTrxStart] = " + hex8(code) +
                  " (12ms) \u2014 connection-class error; target=:0 tcp=false (ip/port not configured)",
              e.Message);
  }
}

TEST_F(DeviceResultLog, ConnectionClassProbesTheDevice) {
  Listener listener;
  writeGmp("127.0.0.1", listener.port());
  logDeviceResult("FP3_Start [sigTrxStart]", "0x0000F007", 0xF007, 3);
  EXPECT_EQ("WRN", lastEntry().Level);
  EXPECT_EQ("<< FP3_Start [sigTrxStart] = 0x0000F007 (3ms) \u2014 connection-class error; target=127.0.0.1:" +
                std::to_string(listener.port()) + " tcp=true",
            lastEntry().Message);

  int closed = 0;
  {
    // Binding and then releasing a port yields a number on which nothing listens any more.
    Listener gone;
    closed = gone.port();
  }
  writeGmp("127.0.0.1", closed);
  logDeviceResult("FP3_Start [sigTrxStart]", "0x0000F000", 0xF000, 3);
  // The wording differs between systems, so it is taken from the error code.
  const std::string refused = asio::error::make_error_code(asio::error::connection_refused).message();
  EXPECT_EQ("<< FP3_Start [sigTrxStart] = 0x0000F000 (3ms) \u2014 connection-class error; target=127.0.0.1:" +
                std::to_string(closed) + " tcp=false (" + refused + ")",
            lastEntry().Message);
}

}  // namespace
}  // namespace tsb::logging
