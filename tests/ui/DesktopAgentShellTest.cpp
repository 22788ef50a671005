/*
 * Checks what DesktopAgentShell does with a text, the dashboard and a file path by looking at the
 * far end of each action: the clipboard, the window controller's window, a file manager on a
 * private bus, or the handler for file URLs. A reveal can end in two places, so both are recorded
 * and the tests assert which one was reached. Requests over the bus need the event loop to turn,
 * so those tests spin until something is recorded before they compare. Tests that need no bus hand
 * the shell a connection name with no bus behind it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <vector>

#include "app/AppModelHarness.h"
#include "app/PrivateSessionBus.h"
#include "ui/DashboardWindowController.h"
#include "ui/DesktopAgentShell.h"

namespace velkor {
namespace test {

// A stand-in file manager: owns org.freedesktop.FileManager1 on a bus and records ShowItems.
class RecordingFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  // The object goes up before the service name, so a caller that finds the name owned can already
  // reach the object. If the object cannot be registered, the && leaves the name unclaimed, and
  // registered() reports false for either failure.
  explicit RecordingFileManager(QDBusConnection connection) : connection_(connection) {
    registered_ = connection_.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                             QDBusConnection::ExportAllSlots) &&
                  connection_.registerService(QStringLiteral("org.freedesktop.FileManager1"));
  }
  ~RecordingFileManager() override {
    // Reverse order of the constructor: the name goes first, so it is not left pointing at a
    // missing object.
    connection_.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  }

  bool registered() const { return registered_; }
  std::vector<QStringList> shown;
  std::vector<QString> startupIds;

 public slots:
  // Exported through ExportAllSlots. The method name and the argument types, a string list and a
  // string, are what a D-Bus caller matches on, so changing either would make ShowItems calls miss
  // this slot.
  void ShowItems(const QStringList& uris, const QString& startupId) {
    shown.push_back(uris);
    startupIds.push_back(startupId);
  }

 private:
  // Kept so that the destructor unregisters on the same connection the constructor used.
  QDBusConnection connection_;
  bool registered_ = false;
};

// Where QDesktopServices sends file: URLs during a test, instead of the desktop's handler.
class RecordingURLHandler : public QObject {
  Q_OBJECT

 public:
  // The slot is looked up by its name as text, so open must stay a slot taking a QUrl. The handler
  // is process-wide; the destructor removes it so that later tests do not send their URLs here.
  RecordingURLHandler() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~RecordingURLHandler() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  std::vector<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

}  // namespace test

namespace {

class DesktopAgentShellTest : public test::AppModelHarness {
 protected:
  std::unique_ptr<DashboardWindowController> makeDashboard() {
    // The content is a bare widget owned by its parent, because these tests look only at the
    // window around it.
    return std::make_unique<DashboardWindowController>(
        [](QWidget* parent, DashboardViewModel&, DashboardNavigationState&) {
          return new QWidget(parent);
        },
        settings_, notifications_);
  }
};

TEST_F(DesktopAgentShellTest, CopyPutsTheTextOnTheClipboard) {
  auto dashboard = makeDashboard();
  DesktopAgentShell shell(*dashboard, QDBusConnection(QStringLiteral("velkor-test-no-bus")));
  // The last text has characters that take more than one byte in UTF-8. toStdString() gives UTF-8
  // back, so the comparison fails if the shell reads the std::string in another encoding.
  for (const std::string text :
       {"https://velkor-agent.local:57601/api/v1",
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "räksmörgås ✓"}) {
    shell.copyToClipboard(text);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);
  }
}

TEST_F(DesktopAgentShellTest, OpenDashboardOpensTheControllersWindow) {
  auto model = makeModel();
  auto dashboard = makeDashboard();
  dashboard->setAppModel(model.get());
  DesktopAgentShell shell(*dashboard, QDBusConnection(QStringLiteral("velkor-test-no-bus")));
  shell.openDashboard();
  ASSERT_NE(dashboard->window(), nullptr);
  EXPECT_TRUE(dashboard->window()->isVisible());

  // Once the window controller is gone (the end of the process), an open does nothing.
  dashboard.reset();
  // The shell was built on a reference to the controller just destroyed, so the check here is
  // simply that the call returns.
  shell.openDashboard();
}

TEST_F(DesktopAgentShellTest, RevealAsksTheFileManagerToShowTheFileSelected) {
  test::PrivateSessionBus bus;
  // Declared after the bus, so it is destroyed first and can still unregister. It must own the
  // name before the reveal, or the request would find no file manager.
  test::RecordingFileManager fileManager(bus.connect());
  ASSERT_TRUE(fileManager.registered());
  test::RecordingURLHandler folders;
  auto dashboard = makeDashboard();
  DesktopAgentShell shell(*dashboard, bus.connect());

  // Folder and file name both hold a space, so the URI shows whether it was percent-encoded: "root
  // ca.pem" must arrive as "root%20ca.pem".
  const std::filesystem::path file = sandbox_ / "data" / "Velkor Agent" / "root ca.pem";
  shell.revealFile(file);
  ASSERT_TRUE(test::spinUntil([&] { return !fileManager.shown.empty(); }));
  EXPECT_EQ(
      fileManager.shown.front(),
      QStringList{
          QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded)});
  EXPECT_TRUE(fileManager.shown.front().front().startsWith(QStringLiteral("file:///")));
  EXPECT_TRUE(
      fileManager.shown.front().front().endsWith(QStringLiteral("/Velkor%20Agent/root%20ca.pem")));
  // One entry means exactly one ShowItems call, made with an empty startup id.
  EXPECT_EQ(fileManager.startupIds, std::vector<QString>{QString()});
  // The folder fallback must not run as well once the file manager has been asked.
  EXPECT_TRUE(folders.opened.empty());
}

TEST_F(DesktopAgentShellTest, WithoutAFileManagerOnTheBusTheFolderOpensInstead) {
  test::PrivateSessionBus bus;
  test::RecordingURLHandler folders;
  auto dashboard = makeDashboard();
  DesktopAgentShell shell(*dashboard, bus.connect());
  const std::filesystem::path file = sandbox_ / "tls" / "root.pem";
  shell.revealFile(file);
  ASSERT_TRUE(test::spinUntil([&] { return !folders.opened.empty(); }));
  // The parent folder is opened, not the file: for tls/root.pem the URL is that of tls.
  EXPECT_EQ(
      folders.opened,
      std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString((sandbox_ / "tls").string()))});

  // No session bus at all: straight to the folder.
  DesktopAgentShell noBus(*dashboard, QDBusConnection(QStringLiteral("velkor-test-no-bus")));
  // Forgets the first shell's folder, so the count below belongs to the second shell alone.
  folders.opened.clear();
  noBus.revealFile(file);
  // Checked without spinning: with no bus to wait for, the folder has to be opened before
  // revealFile returns.
  EXPECT_EQ(folders.opened.size(), 1u);
}

}  // namespace
}  // namespace velkor

#include "DesktopAgentShellTest.moc"
