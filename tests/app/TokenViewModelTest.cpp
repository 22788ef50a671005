// The token view model against the mock PKCS#11 module: what each operation leaves in the fields
// on success and failure, and when observers are told.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AppModelHarness.h"
#include "app/TokenViewModel.h"
#include "core/log/AgentEventLog.h"
#include "core/token/PKCS11Manager.h"
#include "core/token/PKCS11Provider.h"
#include "demo/CertificateMinting.h"
#include "fixtures/MockPKCS11.h"
#include "fixtures/SoftHSMToken.h"

namespace velkor {
namespace {

std::vector<std::uint8_t> certificateDER(const std::string& commonName) {
  return CertificateMinting::mintCertificate(test::signingProfile(commonName),
                                             test::sharedRSAKey(0), test::sharedECKey());
}

class TokenViewModelTest : public ::testing::Test {
 protected:
  // An empty path means the mock module. mock_ is declared before manager_ and so already exists
  // when its path is asked for here; viewModel_ likewise has to follow the three members it is
  // built from.
  explicit TokenViewModelTest(const std::string& modulePath = "")
      : manager_(PKCS11Provider{"Mock", modulePath.empty() ? mock_.path() : modulePath}) {}

  // The flags each change of the view model left, in order.
  void recordFlags() {
    // Has to be called before the operation under test. Both flags are down again when it ends, so
    // their rise can be seen only in these recordings.
    QObject::connect(&viewModel_, &TokenViewModel::changed, [this] {
      initializing_.push_back(viewModel_.isInitializing());
      reading_.push_back(viewModel_.isReadingCertificates());
    });
  }

  test::MockPKCS11 mock_;
  PKCS11Manager manager_;
  AgentEventLog log_;
  BackgroundWork work_;
  TokenViewModel viewModel_{manager_, log_, work_};
  std::vector<bool> initializing_;
  std::vector<bool> reading_;
};

TEST_F(TokenViewModelTest, InitializeReadsTheStatusAndSelectsTheFirstCertificate) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  recordFlags();
  ASSERT_TRUE(test::finish(viewModel_.initialize()));
  EXPECT_TRUE(viewModel_.status().libraryLoaded);
  EXPECT_TRUE(viewModel_.status().tokenPresent);
  ASSERT_EQ(viewModel_.certificates().size(), 1u);
  // Refers into the view model's list, so it is used only while no other listing replaces that
  // list.
  const auto& alpha = viewModel_.certificates().front();
  EXPECT_EQ(viewModel_.selectedCertificateID(), std::optional<std::string>(alpha.id));
  EXPECT_EQ(viewModel_.selectedCertificate(), std::optional<TokenCertificate>(alpha));
  EXPECT_FALSE(viewModel_.certificatesRequirePIN());
  EXPECT_FALSE(viewModel_.errorMessage().has_value());
  EXPECT_FALSE(viewModel_.isInitializing());
  EXPECT_FALSE(viewModel_.isReadingCertificates());
  // Both flags were raised while their operation ran.
  EXPECT_NE(std::find(initializing_.begin(), initializing_.end(), true), initializing_.end());
  EXPECT_NE(std::find(reading_.begin(), reading_.end(), true), reading_.end());
}

TEST_F(TokenViewModelTest, ALaterListingKeepsASelectionThatIsNoLongerListed) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  ASSERT_TRUE(test::finish(viewModel_.loadCertificatesWithoutPIN()));
  // The setter takes an ID that is not in the list. The later listing leaves it in place, while
  // selectedCertificate() looks for a listed match and finds none.
  viewModel_.setSelectedCertificateID(std::string("no-such-certificate"));
  ASSERT_TRUE(test::finish(viewModel_.loadCertificatesWithoutPIN()));
  EXPECT_EQ(viewModel_.certificates().size(), 1u);
  EXPECT_EQ(viewModel_.selectedCertificateID(), std::optional<std::string>("no-such-certificate"));
  EXPECT_FALSE(viewModel_.selectedCertificate().has_value());
}

TEST_F(TokenViewModelTest, AFailedListingEmptiesTheListAndPointsToThePINTest) {
  mock_.addCertificate({0x01}, "Alpha", certificateDER("Alpha"));
  ASSERT_TRUE(test::finish(viewModel_.loadCertificatesWithoutPIN()));
  // Makes sure there was something to lose; without it the empty list below would prove nothing.
  ASSERT_EQ(viewModel_.certificates().size(), 1u);

  mock_.failCall("C_FindObjectsInit", CKR_DEVICE_ERROR);
  ASSERT_TRUE(test::finish(viewModel_.loadCertificatesWithoutPIN()));
  EXPECT_TRUE(viewModel_.certificates().empty());
  EXPECT_TRUE(viewModel_.certificatesRequirePIN());
  EXPECT_FALSE(viewModel_.isReadingCertificates());
  // The injected failure is still in force, so asking the manager directly throws the same error
  // and supplies the expected wording. If the call went through, the text would stay empty and the
  // assertion after it would stop the test.
  std::string expected;
  try {
    manager_.listCertificatesWithoutPIN();
  } catch (const std::exception& error) {
    expected = error.what();
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(viewModel_.errorMessage(), std::optional<std::string>(expected));
}

TEST_F(TokenViewModelTest, AFailedRefreshKeepsTheStatusAndLogsAWarning) {
  ASSERT_TRUE(test::finish(viewModel_.initialize()));
  // A copy, not a reference, because the refresh works on the view model's own status and a
  // reference would compare it with itself.
  const TokenStatus before = viewModel_.status();
  ASSERT_TRUE(before.tokenPresent);

  // Set only after initialize() has succeeded, so that there is a good status for the failed
  // refresh to keep.
  mock_.failCall("C_GetSlotList", CKR_DEVICE_ERROR);
  ASSERT_TRUE(test::finish(viewModel_.refreshStatus()));
  EXPECT_EQ(viewModel_.status(), before);
  ASSERT_TRUE(viewModel_.errorMessage().has_value());
  ASSERT_FALSE(log_.entries().empty());
  EXPECT_EQ(log_.entries().front().level, AgentLogLevel::warning);
  EXPECT_EQ(log_.entries().front().message,
            "Token status refresh failed: " + *viewModel_.errorMessage());
}

// The same fixture with a manager whose library path does not exist. The mock is still constructed
// but the manager does not use it.
class TokenViewModelWithoutModuleTest : public TokenViewModelTest {
 protected:
  TokenViewModelWithoutModuleTest() : TokenViewModelTest("/nonexistent/libtoken.so") {}
};

TEST_F(TokenViewModelWithoutModuleTest, InitializeResetsTheStatusAndListsNothing) {
  recordFlags();
  ASSERT_TRUE(test::finish(viewModel_.initialize()));
  EXPECT_EQ(viewModel_.status(), TokenStatus::empty());
  EXPECT_EQ(viewModel_.errorMessage(),
            std::optional<std::string>("PKCS#11 library not found at /nonexistent/libtoken.so"));
  EXPECT_FALSE(viewModel_.isInitializing());
  // Initialize stops at the module that cannot be loaded: the reading flag was not up at any
  // recorded change.
  EXPECT_EQ(std::find(reading_.begin(), reading_.end(), true), reading_.end())
      << "no listing was attempted";
  // The hint to test the PIN comes from a failed listing, and none ran here.
  EXPECT_FALSE(viewModel_.certificatesRequirePIN());
}

TEST_F(TokenViewModelTest, ObserversAreToldOnlyOfRealChanges) {
  QSignalSpy changes(&viewModel_, &TokenViewModel::changed);
  // These three calls set the values that a new view model already has, so none of them may
  // signal.
  viewModel_.setIsSigning(false);
  viewModel_.setErrorMessage(std::nullopt);
  viewModel_.setSelectedCertificateID(std::nullopt);
  EXPECT_EQ(changes.count(), 0);
  viewModel_.setIsSigning(true);
  viewModel_.setIsSigning(true);
  viewModel_.setErrorMessage(std::string("PIN incorrect"));
  viewModel_.setErrorMessage(std::string("PIN incorrect"));
  // Four calls but two real changes: the signing flag once and the message once. Each repeat
  // carries an equal value and stays silent.
  EXPECT_EQ(changes.count(), 2);
}

TEST(TokenViewModelDemoTest, TheDemoPayloadHashIsTheHashOfTheEmptyText) {
  EXPECT_EQ(TokenViewModel::demoPayloadHash(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace velkor
