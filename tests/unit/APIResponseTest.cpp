#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/api/DiscoveryCORS.h"
#include "server/APIResponse.h"
#include "server/AgentServerStartupError.h"
#include "server/Router.h"

namespace velkor {
namespace {

using Case = AgentAPIError::Case;

TEST(APIResponseTest, SuccessEnvelopeIsSortedAtEveryLevel) {
  nlohmann::json data;
  data["serial_number"] = "0A";
  data["certificates"] = nlohmann::json::array({{{"z_last", 1}, {"a_first", true}}});
  data["Upper"] = 2;  // byte order puts upper case before lower case
  const auto envelope = APIResponse::ok("certificates retrieved", data);
  EXPECT_EQ(APIResponse::encodeSorted(envelope.toJSON()),
            R"({"code":0,"data":{"Upper":2,"certificates":[{"a_first":true,"z_last":1}],)"
            R"("serial_number":"0A"},"message":"certificates retrieved","success":true})");
  EXPECT_EQ(APIResponse::encodeSorted(APIResponse::ok("agent healthy").toJSON()),
            R"({"code":0,"message":"agent healthy","success":true})");
}

TEST(APIResponseTest, PingIsNotWrapped) {
  EXPECT_EQ(APIResponse::encodeSorted(PingResponse{true, "1.0.3"}.toJSON()),
            R"({"status":"running","success":true,"version":"1.0.3"})");
}

TEST(APIResponseTest, FailureEnvelopesKeepFieldOrderAndOnlyWrongPINCarriesData) {
  EXPECT_EQ(APIResponse::encodeFailure(AgentAPIError::of(Case::wrongPIN)),
            R"({"code":2102,"success":false,"message":"PIN incorrect","data":{}})");
  EXPECT_EQ(
      APIResponse::encodeFailure(AgentAPIError::wrongPIN(2)),
      R"({"code":2102,"success":false,"message":"PIN incorrect","data":{"retries_remaining":2}})");
  EXPECT_EQ(
      APIResponse::encodeFailure(AgentAPIError::withText(Case::validationFailed, "bad \"nonce\"")),
      R"({"code":1002,"success":false,"message":"bad \"nonce\""})");
  EXPECT_EQ(APIResponse::encodeFailure(AgentAPIError::of(Case::noToken)),
            R"({"code":2201,"success":false,"message":"No token present"})");
  EXPECT_EQ(APIResponse::encodeFailure(1001, "Unknown endpoint"),
            R"({"code":1001,"success":false,"message":"Unknown endpoint"})");
}

TEST(APIResponseTest, ErrorResponseTakesStatusAndCodeFromTheCatalogue) {
  for (int i = 0; i <= static_cast<int>(Case::unknownKeyID); ++i) {
    const auto kind = static_cast<Case>(i);
    const auto error = AgentAPIError::withText(kind, "detail");
    const auto response = Router::errorResponse(error, std::nullopt, std::nullopt, std::nullopt);
    SCOPED_TRACE(error.message());
    EXPECT_EQ(response.status, error.httpStatus());
    const auto body = nlohmann::ordered_json::parse(response.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    std::vector<std::string> expected = {"code", "success", "message"};
    if (kind == Case::wrongPIN) expected.push_back("data");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(body["code"], error.code());
    EXPECT_EQ(body["message"], error.message());
    EXPECT_EQ(response.body.find("null"), std::string::npos);
  }
}

TEST(APIResponseTest, ErrorResponseUsesAllowOriginElseOnlyALocalhostOrigin) {
  const auto error = AgentAPIError::of(Case::agentTicketMissing);
  auto allowOrigin = [](const RouterResponse& r) -> std::optional<std::string> {
    return headerValue(r.headers, "Access-Control-Allow-Origin");
  };
  EXPECT_EQ(allowOrigin(Router::errorResponse(error, std::nullopt, "https://a.example",
                                              std::string("https://a.example"))),
            "https://a.example");
  EXPECT_EQ(
      allowOrigin(Router::errorResponse(error, std::nullopt, "https://a.example", std::nullopt)),
      std::nullopt);
  EXPECT_EQ(allowOrigin(
                Router::errorResponse(error, std::nullopt, "https://localhost:8443", std::nullopt)),
            "https://localhost:8443");
}

TEST(APIResponseTest, UnencodableSuccessBecomesFailedToEncode) {
  const std::vector<nlohmann::json> unencodable = {
      APIResponse::ok("x", nlohmann::json{{"optional_field", nullptr}}).toJSON(),
      APIResponse::ok("x", nlohmann::json{{"list", {1, nullptr}}}).toJSON(),
      APIResponse::ok("\xff\xfe not utf-8").toJSON(),
  };
  for (const auto& payload : unencodable) {
    const auto response = Router::jsonResponse(200, payload, std::string("rid"),
                                               "http://127.0.0.1:9000", std::nullopt);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body,
              R"({"code":3002,"success":false,"message":"Failed to encode response"})");
    EXPECT_EQ(headerValue(response.headers, "Access-Control-Allow-Origin"),
              "http://127.0.0.1:9000");
    EXPECT_EQ(headerValue(response.headers, "X-Request-ID"), "rid");
  }
}

TEST(APIResponseTest, UnencodableFailureKeepsStatusAndHeadersWithEmptyBody) {
  const auto response =
      Router::errorResponse(AgentAPIError::withText(Case::pkcs11Error, "\xc3\x28 broken"),
                            std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(headerValue(response.headers, "Content-Type"), "application/json; charset=utf-8");
}

TEST(DiscoveryCORSTest, AllowOrigin) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"https://shop.example", "https://shop.example"},
      {"https://localhost", "https://localhost"},
      {"http://shop.example", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1.evil.example", std::nullopt},
      {"HTTPS://shop.example", std::nullopt},
  };
  for (const auto& [origin, expected] : cases) {
    EXPECT_EQ(DiscoveryCORS::allowOrigin(origin), expected) << origin.value_or("<absent>");
  }
}

TEST(DiscoveryCORSTest, LocalhostOriginNeedsAPort) {
  EXPECT_TRUE(DiscoveryCORS::isLocalhostOrigin("https://localhost:1"));
  EXPECT_TRUE(DiscoveryCORS::isLocalhostOrigin("https://127.0.0.1:443"));
  EXPECT_FALSE(DiscoveryCORS::isLocalhostOrigin("https://localhost"));
  EXPECT_FALSE(DiscoveryCORS::isLocalhostOrigin("http://localhost.evil.example:80"));
  EXPECT_FALSE(DiscoveryCORS::isLocalhostOrigin("http://[::1]:80"));
}

// A system error whose text says nothing about the cause, so only its code can tell.
class SilentSystemError : public std::system_error {
 public:
  using std::system_error::system_error;
  const char* what() const noexcept override { return "bind failed"; }
};

TEST(AgentServerStartupErrorTest, ClassifiesBindFailures) {
  AgentServerConfiguration configuration;
  configuration.host = "127.0.0.1";
  configuration.port = 57601;
  const std::string portInUseText =
      "Port 57601 is already in use. Velkor Agent may already be running on this computer.";

  const std::runtime_error textual("bind: ADDRESS ALREADY IN USE");
  const std::runtime_error symbolic("listen failed (EADDRINUSE)");
  const SilentSystemError byCode(std::error_code(EADDRINUSE, std::system_category()));
  const SilentSystemError otherCode(std::error_code(EACCES, std::system_category()));
  const std::runtime_error unrelated("permission denied");
  const std::system_error real(std::error_code(EADDRINUSE, std::system_category()), "bind");

  for (const std::exception* error :
       std::initializer_list<const std::exception*>{&textual, &symbolic, &byCode, &real}) {
    EXPECT_TRUE(AgentServerStartupError::isAddressInUse(*error)) << error->what();
    const auto startup = AgentServerStartupError::fromStartFailure(*error, configuration);
    EXPECT_EQ(startup.kind(), AgentServerStartupError::Case::portInUse);
    EXPECT_EQ(startup.errorDescription(), portInUseText);
    EXPECT_EQ(startup.host(), "127.0.0.1");
    EXPECT_EQ(startup.port(), 57601);
  }
  for (const std::exception* error :
       std::initializer_list<const std::exception*>{&otherCode, &unrelated}) {
    EXPECT_FALSE(AgentServerStartupError::isAddressInUse(*error)) << error->what();
    const auto startup = AgentServerStartupError::fromStartFailure(*error, configuration);
    EXPECT_EQ(startup.kind(), AgentServerStartupError::Case::underlying);
    EXPECT_EQ(startup.errorDescription(), error->what());
  }
}

}  // namespace
}  // namespace velkor
