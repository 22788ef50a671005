#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <memory>
#include <string>

#include "app/AgentAppModel.h"
#include "app/AppModelHarness.h"
#include "app/DashboardNavigationState.h"
#include "app/DashboardViewModel.h"
#include "demo/CertificateMinting.h"
#include "fixtures/SoftHSMToken.h"
#include "ui/DashboardComponents.h"
#include "ui/DashboardView.h"

namespace velkor::test {

// The dashboard as the tray application builds it: the real application model (mock token
// module, real HTTPS listener), its dashboard view model, a navigation state on a settings file
// of the test's own, and the view itself, shown at the window's size. Widgets are found by object
// name and read back as the user would see them.
class DashboardHarness : public AppModelHarness {
 protected:
  ~DashboardHarness() override {
    view_.reset();
    navigation_.reset();
    viewModel_.reset();
    model_.reset();
  }

  std::filesystem::path navigationSettingsPath() const { return sandbox_ / "navigation.conf"; }

  std::unique_ptr<QSettings> navigationSettings() const {
    return std::make_unique<QSettings>(QString::fromStdString(navigationSettingsPath().string()),
                                       QSettings::IniFormat);
  }

  // A signing certificate with its key on the mock token (PIN "1234").
  std::string addSigningCertificate(const std::string& commonName, std::size_t keyIndex,
                                    bool expired = false) {
    const auto der = CertificateMinting::mintCertificate(
        expired ? expiredProfile(commonName) : signingProfile(commonName), sharedRSAKey(keyIndex),
        sharedECKey());
    const std::vector<std::uint8_t> id{static_cast<std::uint8_t>(0x10 + keyIndex)};
    mock_.setPIN("1234");
    mock_.addCertificate(id, commonName, der);
    mock_.addPrivateKey(
        MockPrivateKey{.id = id, .label = commonName, .signingKey = sharedRSAKey(keyIndex)});
    return commonName;
  }

  // The model, view model, navigation and view; waits for the bootstrap unless told not to.
  void build(AgentAppModel::Dependencies dependencies, bool waitForBootstrap = true) {
    model_ = makeModel(std::move(dependencies));
    if (waitForBootstrap) {
      ASSERT_TRUE(bootstrapped(*model_));
    }
    viewModel_ = std::make_unique<DashboardViewModel>(*model_, log_, settings_, notifications_);
    navigation_ = std::make_unique<DashboardNavigationState>(navigationSettings());
    view_ = std::make_unique<DashboardView>(*viewModel_, *navigation_);
    view_->resize(980, 820);
    view_->show();
  }
  void build() { build(dependencies(mock_.path())); }

  // Lets the work the view started on showing (module, snapshot) end.
  ::testing::AssertionResult settled() {
    const TokenViewModel& token = model_->viewModel();
    return spinUntil([&] {
      return logged("Dashboard opened") > 0 && !token.isInitializing() &&
             !token.isReadingCertificates();
    });
  }

  template <class T = QWidget>
  T* widget(const QString& name) const {
    T* found = view_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << "no widget named " << name.toStdString();
    return found;
  }
  QString textOf(const QString& name) const {
    QLabel* label = widget<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing>");
  }
  // "text|style" of a badge.
  std::string badge(const QString& name) const {
    auto* found = widget<StatusBadge>(name);
    if (!found) return "<missing>";
    return found->text().toStdString() + "|" +
           found->property("badgeStyle").toString().toStdString();
  }
  bool enabled(const QString& name) const {
    QWidget* found = widget(name);
    return found && found->isEnabled();
  }
  // Shown as far as its own flag goes (the page may be scrolled elsewhere).
  bool shown(const QString& name) const {
    QWidget* found = view_->findChild<QWidget*>(name);
    return found && !found->isHidden();
  }
  void click(const QString& name) {
    auto* button = widget<QAbstractButton>(name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << name.toStdString() << " is disabled";
    button->click();
  }

  std::unique_ptr<AgentAppModel> model_;
  std::unique_ptr<DashboardViewModel> viewModel_;
  std::unique_ptr<DashboardNavigationState> navigation_;
  std::unique_ptr<DashboardView> view_;
};

}  // namespace velkor::test
