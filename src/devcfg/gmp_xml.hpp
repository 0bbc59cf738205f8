#pragma once
// The device vendor's connection file GMP.XML beside the device library: read only, afresh on every use.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tsb::devcfg {

struct GmpXmlConfig {
  std::string IsTcpConnection, IP, Port, IsTcpKeepAlive, CommTimeOut, RetryCounter, IpRetryCount, AckTimeOut, PortName,
      InterCharacterTimeOut, BaudRate, ByteSize, FParity, Parity, StopBit;

  // The record as the diagnose answer shows it: declared order, the six serial-line members only when set.
  json::Fragment toJson() const;
  // The interface payload: fifteen members with their defaults, as a map-like object.
  json::Value toCreateInterfacePayload() const;
};

GmpXmlConfig ReadGmpXmlConfig(const std::string& dllPath);
std::string extractXmlTag(std::string_view document, std::string_view tag);
std::int64_t atoiWithDefault(std::string_view text, std::int64_t def);
std::int64_t tcpBoolToInt(std::string_view text, std::int64_t def);

std::string CreateInterfaceJSONFromGmpDllPath(const std::string& dllPath);
std::int64_t CommTimeOutMsFromGmpDllPath(const std::string& dllPath);
std::string GetGmpConnectionInfo(const std::string& dllPath);

}  // namespace tsb::devcfg
