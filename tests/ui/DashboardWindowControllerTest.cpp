#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <vector>

#include "app/AppModelHarness.h"
#include "app/DashboardNavigationState.h"
#include "app/DashboardViewModel.h"
#include "ui/DashboardWindowController.h"

namespace velkor {
namespace {

// The dashboard window's life: made once, hidden on close, shown again with fresh content.
class DashboardWindowControllerTest : public test::AppModelHarness {
 protected:
  // Made after the model in each test, so that it (and the view model it makes) goes first.
  std::unique_ptr<DashboardWindowController> makeController() {
    return std::make_unique<DashboardWindowController>(
        [this](QWidget* parent, DashboardViewModel& viewModel,
               DashboardNavigationState& navigation) {
          parents_.push_back(parent);
          viewModels_.push_back(&viewModel);
          navigations_.push_back(&navigation);
          auto* content = new QLabel(QStringLiteral("dashboard %1").arg(parents_.size()), parent);
          built_.push_back(content);
          return content;
        },
        settings_, notifications_);
  }

  std::vector<QWidget*> parents_;
  std::vector<DashboardViewModel*> viewModels_;
  std::vector<QPointer<DashboardNavigationState>> navigations_;
  std::vector<QPointer<QWidget>> built_;
};

TEST_F(DashboardWindowControllerTest, WithoutAModelNothingOpens) {
  auto controller = makeController();
  controller->openDashboard();
  EXPECT_EQ(controller->window(), nullptr);
  EXPECT_EQ(controller->viewModel(), nullptr);
  EXPECT_TRUE(built_.empty());

  {
    auto model = makeModel();
    controller->setAppModel(model.get());
  }
  // The model is gone again.
  controller->openDashboard();
  EXPECT_EQ(controller->window(), nullptr);
  EXPECT_EQ(controller->viewModel(), nullptr);
  EXPECT_TRUE(built_.empty());
}

TEST_F(DashboardWindowControllerTest, TheFirstOpenMakesACentredWindowOfTheDashboardsSize) {
  auto model = makeModel();
  auto controller = makeController();
  controller->setAppModel(model.get());
  QSignalSpy opened(controller.get(), &DashboardWindowController::dashboardOpened);
  controller->openDashboard();

  QWidget* window = controller->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isWindow());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Velkor Agent"));
  EXPECT_EQ(window->size(), QSize(980, 820));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((window->geometry().center() - screen.center()).manhattanLength(), 1);
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(parents_.front(), window);
  EXPECT_EQ(controller->content(), built_.front().data());
  EXPECT_TRUE(built_.front()->isVisible());
  EXPECT_EQ(opened.count(), 1);
  // The view model is made at the first open, for this model.
  ASSERT_NE(controller->viewModel(), nullptr);
  EXPECT_EQ(viewModels_.front(), controller->viewModel());
  EXPECT_EQ(&controller->viewModel()->appModel(), model.get());
}

TEST_F(DashboardWindowControllerTest, ClosingHidesTheWindowAndTheNextOpenShowsTheSameOneAgain) {
  auto model = makeModel();
  auto controller = makeController();
  controller->setAppModel(model.get());
  controller->openDashboard();
  QPointer<QWidget> first = controller->window();
  ASSERT_TRUE(first);
  first->resize(700, 500);  // the user's size survives a close

  // The user's close is refused: the window is hidden, not destroyed.
  EXPECT_FALSE(first->close());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isVisible());

  controller->openDashboard();
  EXPECT_EQ(controller->window(), first.data());
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->size(), QSize(700, 500));
  // A fresh dashboard replaces the one shown before, which goes with the next turn of the loop.
  ASSERT_EQ(built_.size(), 2u);
  EXPECT_EQ(controller->content(), built_[1].data());
  EXPECT_EQ(parents_[1], first.data());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(built_[0].isNull());
  EXPECT_FALSE(built_[1].isNull());
  // The view model is kept; each page has a navigation state of its own that goes with it.
  ASSERT_EQ(viewModels_.size(), 2u);
  EXPECT_EQ(viewModels_[0], viewModels_[1]);
  EXPECT_TRUE(navigations_[0].isNull());
  ASSERT_FALSE(navigations_[1].isNull());
  EXPECT_EQ(navigations_[1]->parent(), built_[1].data());
}

TEST_F(DashboardWindowControllerTest, TheSectionLastSelectedIsSelectedAgainAfterAClose) {
  auto model = makeModel();
  auto controller = makeController();
  controller->setAppModel(model.get());
  controller->openDashboard();
  ASSERT_EQ(navigations_.size(), 1u);
  navigations_[0]->requestNavigation(DashboardDestination::certificates);
  controller->window()->close();

  controller->openDashboard();
  ASSERT_EQ(navigations_.size(), 2u);
  ASSERT_FALSE(navigations_[1].isNull());
  EXPECT_EQ(navigations_[1]->selectedSection(), DashboardDestination::certificates);
}

TEST_F(DashboardWindowControllerTest, OpeningAMinimisedOrHiddenWindowRestoresIt) {
  auto model = makeModel();
  auto controller = makeController();
  controller->setAppModel(model.get());
  controller->openDashboard();
  QWidget* window = controller->window();
  window->showMinimized();
  controller->openDashboard();
  EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace velkor
