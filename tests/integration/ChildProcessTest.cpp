/*
 * Runs small real programs through runChildProcess and checks what the child is given and what
 * comes back: its environment, its input, its output and its exit status. The programs env, cat
 * and sh must be found by name on the machine.
 */
#include "tls/ChildProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace velkor {
namespace {

// Counts the lines of `env` output that set `name`.
int timesSet(const std::string& environmentListing, const std::string& name) {
  int count = 0;
  std::size_t at = 0;
  const std::string line = name + "=";
  while ((at = environmentListing.find(line, at)) != std::string::npos) {
    // A match counts only at the start of a line. In "XFOO=1\nFOO=2" the search for FOO hits at 1,
    // after the X, and at 7, after the line end, and counts one.
    if (at == 0 || environmentListing[at - 1] == '\n') ++count;
    at += line.size();
  }
  return count;
}

TEST(ChildProcess, OverrideReplacesTheInheritedValueOnceAndLeavesTheRest) {
  setenv("VELKOR_CHILD_TEST_REPLACED", "inherited", 1);
  setenv("VELKOR_CHILD_TEST_KEPT", "kept", 1);
  // A variable whose name starts with an overridden one must not be taken for it.
  setenv("VELKOR_CHILD_TEST_REPLACED_LONGER", "also kept", 1);

  const ChildProcessResult result = runChildProcess(
      {"env"}, {}, {{"VELKOR_CHILD_TEST_REPLACED", "given"}, {"VELKOR_CHILD_TEST_NEW", "added"}});
  // Removed before the first ASSERT, which could end the test early and leave the variables set
  // for later ones.
  unsetenv("VELKOR_CHILD_TEST_REPLACED");
  unsetenv("VELKOR_CHILD_TEST_KEPT");
  unsetenv("VELKOR_CHILD_TEST_REPLACED_LONGER");

  ASSERT_TRUE(result.succeeded()) << result.output;
  EXPECT_EQ(timesSet(result.output, "VELKOR_CHILD_TEST_REPLACED"), 1) << result.output;
  EXPECT_NE(result.output.find("\nVELKOR_CHILD_TEST_REPLACED=given\n"), std::string::npos);
  EXPECT_NE(result.output.find("VELKOR_CHILD_TEST_NEW=added\n"), std::string::npos);
  EXPECT_NE(result.output.find("VELKOR_CHILD_TEST_KEPT=kept\n"), std::string::npos);
  EXPECT_NE(result.output.find("VELKOR_CHILD_TEST_REPLACED_LONGER=also kept\n"), std::string::npos);
}

TEST(ChildProcess, InputReachesTheChildAndItsStatusComesBack) {
  const ChildProcessResult echoed = runChildProcess({"cat"}, "line one\nline two\n");
  ASSERT_TRUE(echoed.succeeded()) << echoed.output;
  EXPECT_EQ(echoed.output, "line one\nline two\n");

  // The output holds both streams. They are searched separately, so their order does not matter. A
  // child that ran and returned 3 counts as started but not as succeeded.
  const ChildProcessResult failed = runChildProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.exitStatus, 3);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_NE(failed.output.find("out\n"), std::string::npos);
  EXPECT_NE(failed.output.find("err\n"), std::string::npos);
}

TEST(ChildProcess, AMissingProgramIsReportedNotThrown) {
  // Here started is false, which tells a program that could not be run from one that ran and
  // failed; the output has to name it.
  const ChildProcessResult result = runChildProcess({"velkor-no-such-program-here"});
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.succeeded());
  EXPECT_NE(result.output.find("velkor-no-such-program-here"), std::string::npos);
}

}  // namespace
}  // namespace velkor
