/*
 * Checks FileManager on its own, then the free functions that join it and the clipboard to the app
 * model. showFile has two possible ends, a ShowItems call on the bus or a folder opened through
 * QDesktopServices, and both are recorded. copyToClipboard and revealLocalRootCA take their value
 * from the model and leave a line in its log, so those tests compare the result and the log
 * together. The root CA file exists only after the bootstrap, which is why both functions are
 * tried before and after it.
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
#include "ui/AgentValueActions.h"
#include "ui/DashboardComponents.h"
#include "ui/FileManager.h"

namespace velkor {
namespace test {

// A stand-in file manager: owns org.freedesktop.FileManager1 on a bus and records ShowItems.
class RecordingFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit RecordingFileManager(QDBusConnection connection) : connection_(connection) {
    // Succeeds only if both steps do. The object comes first so that it can already answer when
    // the name appears on the bus.
    registered_ = connection_.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                             QDBusConnection::ExportAllSlots) &&
                  connection_.registerService(QStringLiteral("org.freedesktop.FileManager1"));
  }
  ~RecordingFileManager() override {
    // Gives the name up before the object behind it, the constructor's order reversed.
    connection_.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  }

  bool registered() const { return registered_; }
  std::vector<QStringList> shown;
  std::vector<QString> startupIds;

 public slots:
  // Called from the bus, not from the tests. Its name and argument types are part of the D-Bus
  // call, so they have to stay as they are.
  void ShowItems(const QStringList& uris, const QString& startupId) {
    shown.push_back(uris);
    startupIds.push_back(startupId);
  }

 private:
  QDBusConnection connection_;
  bool registered_ = false;
};

// Where QDesktopServices sends file: URLs during a test, instead of the desktop's handler.
class RecordingURLHandler : public QObject {
  Q_OBJECT

 public:
  // Qt finds the slot by the text "open", so renaming it would not fail to compile. The handler
  // holds for the whole process until the destructor unsets it.
  RecordingURLHandler() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~RecordingURLHandler() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  std::vector<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

}  // namespace test

namespace {

class FileManagerTest : public test::AppModelHarness {};

TEST_F(FileManagerTest, ShowFileAsksTheFileManagerToShowTheFileSelected) {
  test::PrivateSessionBus bus;
  test::RecordingFileManager fileManager(bus.connect());
  // Without this check, a failed registration would show up only as a timeout further down.
  ASSERT_TRUE(fileManager.registered());
  test::RecordingURLHandler folders;
  FileManager files(bus.connect());

  const std::filesystem::path file = sandbox_ / "data" / "Velkor Agent" / "root ca.pem";
  files.showFile(file);
  // The request crosses the bus and reaches the slot through the event loop, so it may not have
  // arrived when showFile returns.
  ASSERT_TRUE(test::spinUntil([&] { return !fileManager.shown.empty(); }));
  EXPECT_EQ(
      fileManager.shown.front(),
      QStringList{
          QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded)});
  EXPECT_TRUE(fileManager.shown.front().front().startsWith(QStringLiteral("file:///")));
  EXPECT_TRUE(
      fileManager.shown.front().front().endsWith(QStringLiteral("/Velkor%20Agent/root%20ca.pem")));
  EXPECT_EQ(fileManager.startupIds, std::vector<QString>{QString()});
  // The file manager took the request, so no folder may open besides.
  EXPECT_TRUE(folders.opened.empty());
}

TEST_F(FileManagerTest, WithoutAFileManagerOnTheBusTheFolderOpensInstead) {
  test::PrivateSessionBus bus;
  test::RecordingURLHandler folders;
  FileManager files(bus.connect());
  const std::filesystem::path file = sandbox_ / "tls" / "root.pem";
  files.showFile(file);
  ASSERT_TRUE(test::spinUntil([&] { return !folders.opened.empty(); }));
  // What opens is the folder that holds the file: tls for tls/root.pem.
  EXPECT_EQ(
      folders.opened,
      std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString((sandbox_ / "tls").string()))});

  // No session bus at all: straight to the folder.
  FileManager noBus(QDBusConnection(QStringLiteral("velkor-test-no-bus")));
  folders.opened.clear();
  noBus.showFile(file);
  // No spinning here: without a bus the folder must have been opened by the time showFile returns.
  // The clear above keeps the first folder out of the count.
  EXPECT_EQ(folders.opened.size(), 1u);
}

TEST_F(FileManagerTest, CopyPutsTheModelsValueOnTheClipboardAndTheModelLogsIt) {
  using Value = AgentAppModel::CopyableValue;
  auto model = makeModel();
  // Before the bootstrap there is no root CA file: the clipboard keeps what it had.
  copyPlainText(QStringLiteral("räksmörgås ✓"));
  // The text put on the clipboard just before acts as a marker: if the missing path were copied as
  // an empty string, the marker would be gone.
  copyToClipboard(*model, Value::rootCAPath);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("räksmörgås ✓"));
  EXPECT_EQ(logged("Local Root CA file not found"), 1);
  EXPECT_EQ(logged("Local Root CA path copied to clipboard"), 0);

  ASSERT_TRUE(bootstrapped(*model));
  // The cases below dereference the store, so the test stops here if it is empty.
  ASSERT_TRUE(model->certificateStore().has_value());
  // Filled in after the bootstrap, because the pin is read from the certificate store that exists
  // only then.
  const struct {
    Value value;
    std::string text;
    const char* line;
  } cases[] = {
      {Value::agentURL, model->serverBaseURL(), "Agent URL copied to clipboard"},
      {Value::spkiPin, model->certificateStore()->spkiSHA256Hex,
       "TLS SPKI hash copied to clipboard"},
      {Value::rootCAPath, (tlsDirectory() / "root-ca.crt.pem").string(),
       "Local Root CA path copied to clipboard"},
  };
  for (const auto& copy : cases) {
    copyToClipboard(*model, copy.value);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), copy.text) << copy.line;
    // Exactly one line per copy. For the root CA path this also shows that the early attempt
    // logged only its failure, not a copy.
    EXPECT_EQ(logged(copy.line), 1) << copy.line;
  }
}

TEST_F(FileManagerTest, RevealShowsTheLocalRootCAOnceItExists) {
  test::PrivateSessionBus bus;
  test::RecordingFileManager fileManager(bus.connect());
  ASSERT_TRUE(fileManager.registered());
  FileManager files(bus.connect());
  auto model = makeModel();
  // There is no file yet, so this call may only log. The comparison of the whole shown list below
  // proves that it sent nothing to the file manager.
  revealLocalRootCA(*model, files);
  EXPECT_EQ(logged("Local Root CA file not found"), 1);

  ASSERT_TRUE(bootstrapped(*model));
  revealLocalRootCA(*model, files);
  ASSERT_TRUE(test::spinUntil([&] { return !fileManager.shown.empty(); }));
  // One call holding one URI; a request from the first attempt would add a second entry.
  EXPECT_EQ(fileManager.shown,
            std::vector<QStringList>{
                {QUrl::fromLocalFile(
                     QString::fromStdString((tlsDirectory() / "root-ca.crt.pem").string()))
                     .toString(QUrl::FullyEncoded)}});
  EXPECT_EQ(logged("Revealed Local Root CA in the file manager"), 1);
  // Still one, from the first attempt: the successful reveal must not log the failure again.
  EXPECT_EQ(logged("Local Root CA file not found"), 1);
}

}  // namespace
}  // namespace velkor

#include "FileManagerTest.moc"
