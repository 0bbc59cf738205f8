// The wire form of one native call between the bridge and the device host: what goes in comes out the
// same, output areas travel up to their last byte that is not zero (a workspace does not come back at
// all), and damaged messages are refused rather than read past their end.
#include "device/native_request.hpp"

#include <gtest/gtest.h>

namespace tsb::device {
namespace {

NativeRequest sample() {
  return {"Json_FP3_ItemSale",
          {NativeArg::of(0x2A), NativeArg::variable(0x1122334455667788ull), NativeArg::input(Bytes{'a', 0, 'b', 0}),
           NativeArg::area(16), NativeArg::of(16), NativeArg::workspace(32), NativeArg::area(12)}};
}

TEST(NativeRequestWire, ARequestComesBackAsItWasSent) {
  const NativeRequest sent = sample();
  std::string wire;
  encodeRequest(sent, wire);
  const std::optional<NativeRequest> got = decodeRequest(wire);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->exportName, sent.exportName);
  ASSERT_EQ(got->args.size(), sent.args.size());
  for (std::size_t i = 0; i < sent.args.size(); ++i) {
    EXPECT_EQ(got->args[i].kind, sent.args[i].kind) << i;
    EXPECT_EQ(got->args[i].value, sent.args[i].value) << i;
    EXPECT_EQ(got->args[i].size, sent.args[i].size) << i;
    EXPECT_EQ(got->args[i].bytes, sent.args[i].bytes) << i;
  }
}

TEST(NativeRequestWire, AReplysAreasTravelWithoutTheirTrailingZeros) {
  const NativeRequest request = sample();
  NativeReply sent{
      0xF003,
      {Bytes{'O', 'K', 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {7}};
  std::string wire;
  encodeReply(sent, wire);
  EXPECT_EQ(wire.size(), 8u + 8u + (8u + 4u) + (8u + 12u) + 8u + 8u);
  const std::optional<NativeReply> got = decodeReply(wire, request);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->returnValue, sent.returnValue);
  EXPECT_EQ(got->areas, (std::vector<Bytes>{Bytes{'O', 'K', 0, 'x'}, sent.areas[1]}));
  EXPECT_EQ(got->variables, sent.variables);
}

TEST(NativeRequestWire, DamagedMessagesAreRefused) {
  const NativeRequest request = sample();
  std::string wire;
  encodeRequest(request, wire);
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_FALSE(decodeRequest(std::string_view(wire).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decodeRequest(wire + "x"));

  std::string reply;
  encodeReply(NativeReply{0, {Bytes(16, 1), Bytes(12, 1)}, {1}}, reply);
  // More bytes in an area than the request made room for.
  const NativeRequest smaller{"x", {NativeArg::area(8), NativeArg::area(12)}};
  EXPECT_FALSE(decodeReply(reply, smaller));
  // A different number of areas than the request has.
  EXPECT_FALSE(decodeReply(reply, NativeRequest{"x", {NativeArg::area(16)}}));
  // More slots than any export takes.
  std::string many;
  encodeRequest(NativeRequest{"x", std::vector<NativeArg>(12, NativeArg::of(0))}, many);
  EXPECT_FALSE(decodeRequest(many));
}

}  // namespace
}  // namespace tsb::device
