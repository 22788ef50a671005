#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(AgentBinaryTest, ReportsVersion) {
  FILE* pipe = popen((std::string(VELKOR_AGENT_BINARY) + " --version").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  std::string output;
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_NE(output.find("1.0.3"), std::string::npos);
}
