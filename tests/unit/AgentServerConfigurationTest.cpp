#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "fixtures/TempDir.h"
#include "server/AgentServerConfiguration.h"

namespace velkor {
namespace {

TEST(AgentServerConfigurationTest, PortSwitchTakesOnlyADecimalPortAndOtherwiseKeepsTheDefault) {
  const std::vector<std::pair<const char*, std::optional<std::uint16_t>>> cases = {
      {"1", 1},
      {"443", 443},
      {"57602", 57602},
      {"65535", 65535},
      {"00080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"4294967297", std::nullopt},  // wraps to 1 in 32 bits
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"80x", std::nullopt},
      {"0x50", std::nullopt},
      {"8e1", std::nullopt},
      {"80.0", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(AgentServerConfiguration::parsePort(value), expected) << '"' << value << '"';
    test::ScopedEnv port("VELKOR_AGENT_PORT", value);
    EXPECT_EQ(AgentServerConfiguration::portFromEnvironment(), expected.value_or(57601))
        << '"' << value << '"';
  }
  test::ScopedEnv unset("VELKOR_AGENT_PORT", nullptr);
  EXPECT_EQ(AgentServerConfiguration::portFromEnvironment(), 57601);
}

}  // namespace
}  // namespace velkor
