// The control messages: strict request decoding (a malformed request must
// never reach the service), and replies that the client reads back exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/front/control_message.h"

namespace helper {
namespace {

using ::testing::HasSubstr;

constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

std::string withNonce(std::string text) {
  const std::string marker = "$N";
  for (size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), kNonce);
  return text;
}

TEST(ControlMessageTest, EveryOperationDecodesWithItsArguments) {
  auto ping = decodeRequest(withNonce(R"({"nonce":"$N","id":0,"op":"ping"})"), kNonce);
  ASSERT_TRUE(ping.value) << ping.error;
  EXPECT_EQ(ping.value->op, ControlOperation::ping);

  auto activate = decodeRequest(
      withNonce(R"({"nonce":"$N","id":9007199254740991,"op":"activate","proxyURL":"socks5://h:1","clientPID":-2147483648,"extra":[1]})"),
      kNonce);
  ASSERT_TRUE(activate.value) << activate.error;
  EXPECT_EQ(activate.value->id, kMaxRequestId);
  EXPECT_EQ(activate.value->proxyURL, "socks5://h:1");
  EXPECT_EQ(activate.value->clientPID, INT32_MIN);

  auto heartbeat = decodeRequest(withNonce(R"({"op":"heartbeat","sessionToken":"","nonce":"$N","id":3})"), kNonce);
  ASSERT_TRUE(heartbeat.value) << heartbeat.error;
  EXPECT_EQ(heartbeat.value->op, ControlOperation::heartbeat);
  EXPECT_EQ(heartbeat.value->sessionToken, "");
}

TEST(ControlMessageTest, MalformedRequestsAreRefusedWithAReason) {
  struct Case {
    std::string packet;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty packet"},
      {"ping", "not JSON"},
      {withNonce(R"({"nonce":"$N","id":1,"op":"ping"} trailing)"), "not JSON"},
      {withNonce(R"({"nonce":"$N","id":1,"op":"ping"})") + std::string(1, '\0'), "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"\"ping\"", "not a JSON object"},
      {R"({"id":1,"op":"ping"})", "\"nonce\" must be a string"},
      {R"({"nonce":"00112233445566778899AABBCCDDEEFF","id":1,"op":"ping"})", "wrong nonce"},
      {withNonce(R"({"nonce":"$N","op":"ping"})"), "\"id\""},
      {withNonce(R"({"nonce":"$N","id":-1,"op":"ping"})"), "\"id\""},
      {withNonce(R"({"nonce":"$N","id":1.5,"op":"ping"})"), "\"id\""},
      {withNonce(R"({"nonce":"$N","id":9007199254740992,"op":"ping"})"), "\"id\""},
      {withNonce(R"({"nonce":"$N","id":"1","op":"ping"})"), "\"id\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"Ping"})"), "unknown operation"},
      {withNonce(R"({"nonce":"$N","id":1,"op":"exit"})"), "unknown operation"},
      {withNonce(R"({"nonce":"$N","id":1})"), "\"op\" must be a string"},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","clientPID":1})"), "\"proxyURL\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","proxyURL":5,"clientPID":1})"), "\"proxyURL\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","proxyURL":"h:1"})"), "\"clientPID\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","proxyURL":"h:1","clientPID":"1"})"), "\"clientPID\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","proxyURL":"h:1","clientPID":2147483648})"), "\"clientPID\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","proxyURL":"h:1","clientPID":-2147483649})"), "\"clientPID\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"activate","proxyURL":"h:1","clientPID":1.0})"), "\"clientPID\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"deactivate"})"), "\"sessionToken\""},
      {withNonce(R"({"nonce":"$N","id":1,"op":"heartbeat","sessionToken":null})"), "\"sessionToken\""},
      // Invalid UTF-8 inside a string.
      {withNonce("{\"nonce\":\"$N\",\"id\":1,\"op\":\"heartbeat\",\"sessionToken\":\"\xff\"}"), "not JSON"},
      {withNonce(R"({"nonce":"$N","id":1,"op":"ping","x":[[[[1]]]]})"), "nested too deeply"},
  };
  for (const Case& c : cases) {
    const auto decoded = decodeRequest(c.packet, kNonce);
    EXPECT_FALSE(decoded.value) << c.packet;
    EXPECT_THAT(decoded.error, HasSubstr(c.reason)) << c.packet;
  }
}

TEST(ControlMessageTest, DeepNestingIsRefusedEarly) {
  const std::string deep = "{\"x\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  const auto decoded = decodeRequest(deep, kNonce);
  EXPECT_FALSE(decoded.value);
  EXPECT_EQ(decoded.error, "nested too deeply");
  // Brackets inside strings do not count.
  const auto quoted = decodeRequest(
      withNonce(R"({"nonce":"$N","id":1,"op":"heartbeat","sessionToken":"[[[[{{{{\"]]"})"), kNonce);
  ASSERT_TRUE(quoted.value) << quoted.error;
  EXPECT_EQ(quoted.value->sessionToken, "[[[[{{{{\"]]");
}

TEST(ControlMessageTest, RequestsTheClientEncodesAreTheOnesTheServiceDecodes) {
  ControlRequest request;
  request.id = 77;
  request.op = ControlOperation::activate;
  request.proxyURL = "http://user:пароль@host:3128";
  request.clientPID = 4242;
  const auto back = decodeRequest(encodeRequest(request, kNonce), kNonce);
  ASSERT_TRUE(back.value) << back.error;
  EXPECT_EQ(back.value->id, 77u);
  EXPECT_EQ(back.value->proxyURL, request.proxyURL);
  EXPECT_EQ(back.value->clientPID, 4242);
  EXPECT_FALSE(decodeRequest(encodeRequest(request, kNonce), "another nonce").value);
}

TEST(ControlMessageTest, RepliesRoundTripForEveryOperation) {
  const std::pair<ControlOperation, ControlResult> cases[] = {
      {ControlOperation::ping, PingResult{"1.0.0"}},
      {ControlOperation::activate, ActivateResult{true, "TOKEN", std::nullopt}},
      {ControlOperation::activate, ActivateResult{false, std::nullopt, "Невалидный proxy URL"}},
      {ControlOperation::deactivate, DeactivateResult{false, "session token mismatch"}},
      {ControlOperation::deactivate, DeactivateResult{true, std::nullopt}},
      {ControlOperation::heartbeat, HeartbeatResult{true}},
      {ControlOperation::status, HelperStatus(true, "h", 12.5, 0, "1.0.0", 0)},
  };
  for (const auto& [op, result] : cases) {
    const std::string packet = encodeReply(ControlReply{5, result});
    const auto back = decodeReply(packet, op);
    ASSERT_TRUE(back.value) << packet << ": " << back.error;
    EXPECT_EQ(back.value->id, 5u);
    EXPECT_EQ(back.value->result.index(), result.index()) << packet;
    EXPECT_EQ(encodeReply(*back.value), packet);
  }
  EXPECT_EQ(encodeReply(ControlReply{1, ActivateResult{false, std::nullopt, "m"}}),
            R"({"id":1,"op":"activate","success":false,"token":null,"message":"m"})");
}

TEST(ControlMessageTest, AReplyToAnotherOperationOrWithoutItsRecordIsRefused) {
  EXPECT_FALSE(decodeReply(R"({"id":1,"op":"ping","version":"1.0.0"})", ControlOperation::status).value);
  EXPECT_FALSE(decodeReply(R"({"id":1,"op":"status","status":{"isActive":true}})", ControlOperation::status).value);
  EXPECT_FALSE(decodeReply(R"({"id":1,"op":"heartbeat","success":"true"})", ControlOperation::heartbeat).value);
  EXPECT_FALSE(decodeReply(R"({"id":1,"op":"activate","success":true,"token":5})", ControlOperation::activate).value);
  // The record inside a status reply is read leniently.
  const auto lenient = decodeReply(R"({"id":1,"op":"status","status":{"$class":"CorvalethHelperStatus"}})",
                                   ControlOperation::status);
  ASSERT_TRUE(lenient.value) << lenient.error;
  EXPECT_EQ(std::get<HelperStatus>(lenient.value->result).helperVersion(), "");
}

TEST(ControlMessageTest, GreetingsAreHellosOrRefusals) {
  const auto hello = decodeGreeting(R"({"hello":"svc","nonce":"ab","maxPacketSize":65536})");
  ASSERT_TRUE(hello.value) << hello.error;
  EXPECT_EQ(std::get<Hello>(*hello.value).nonce, "ab");
  const auto refused = decodeGreeting(R"({"refused":"too many connections"})");
  ASSERT_TRUE(refused.value) << refused.error;
  EXPECT_EQ(std::get<Refusal>(*refused.value).reason, "too many connections");
  EXPECT_FALSE(decodeGreeting(R"({"hello":"svc","nonce":"ab"})").value);
  EXPECT_FALSE(decodeGreeting(R"({"refused":1})").value);
}

}  // namespace
}  // namespace helper
