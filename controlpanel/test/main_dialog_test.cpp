// The control panel's dialog driven as a user drives it, against a real systemd user manager
// (tests/service/user-manager.sh gives each case its own) and the real MVServer5.
#include "main_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "store/data.h"
#include "store/user_account.h"
#include "support/server_process.h"
#include "support/store_builder.h"
#include "support/test_client.h"
#include "support/user_manager.h"

namespace {

using namespace testing_support;

// Polls the unit's ActiveState until it equals `state` or `limit` passes. It waits with qWait
// between looks, so Qt events, and with them the Boxes timer and the dialog, keep running
// meanwhile.
bool WaitForState(const std::string& state, std::chrono::milliseconds limit = 10s) {
  return WaitForProperty("ActiveState", state, limit, [] { QTest::qWait(20); });
}

// Answers the message boxes the dialog shows while it lives, and records them: each box gets
// the next planned answer (OK when none is left).
class Boxes {
 public:
  // What one box showed, captured before the box is answered, while its fields still belong to the
  // visible box.
  struct Shown {
    QString title, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };

  explicit Boxes(std::vector<QMessageBox::StandardButton> answers = {})
      : answers_(std::move(answers)) {
    // The timer fires on the Qt event loop, and that loop also runs inside each box's own modal
    // loop. So a box is answered while the dialog's handler is still blocked waiting for it.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
    timer_.start(5);
  }

  std::vector<Shown> shown;
  // Only the texts, joined into failure output to show which boxes appeared.
  QStringList texts() const {
    QStringList out;
    for (const Shown& s : shown) out << s.text;
    return out;
  }

 private:
  void Answer() {
    // The cast gives null for any modal widget that is not a message box, so such widgets are left
    // alone.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box that is not shown yet is skipped until a later tick, so each box is recorded and
    // answered once, after it appears.
    if (box == nullptr || !box->isVisible()) return;
    shown.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.erase(answers_.begin());
    }
    // button() gives null when the box lacks that button, so each planned answer must be a button
    // the box actually offers.
    box->button(answer)->click();
  }

  std::vector<QMessageBox::StandardButton> answers_;
  // The timer stops when the Boxes object goes, so each Boxes answers only the boxes shown during
  // its own scope.
  QTimer timer_;
};

// Each case needs a private systemd user manager, and SetUp fails the case without one. TearDown
// removes the service, so the next case begins with the service not installed.
class ControlPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UnderPrivateManager()) << "run through tests/service/user-manager.sh";
  }
  void TearDown() override { server_.Run({"-remove"}); }

  // The INI file sits beside the server executable, named as the executable's full name with .ini
  // appended.
  std::string ini_file() const { return server_.executable() + ".ini"; }

  // Compares the server's exact install output, so any other message fails the case.
  void Install() { ASSERT_EQ(server_.Run({"-install"}).output, "Installing service...\nDone\n"); }
  void StartService() {
    // The exit code alone does not show that the unit is up, so the unit's state is also waited
    // on.
    ASSERT_EQ(server_.Run({"-start"}).exit_code, 2);
    ASSERT_TRUE(WaitForState("active"));
  }

  // A dialog of a panel that lives beside the server, initialised and shown.
  std::unique_ptr<CMVCPMainDlg> Open() {
    // The panel's path is placed in the server's folder, so the dialog finds the server executable
    // there.
    auto dialog = std::make_unique<CMVCPMainDlg>(QString::fromStdString(server_.dir() / "MVS5UI"));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(dialog->OnInitDialog());
    dialog->show();
    // Waits until the window is exposed so that mouse clicks and key presses reach real, visible
    // widgets.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }

  static QString Label(CMVCPMainDlg& d) {
    // Control returns a QWidget; the cast relies on kStatusLabel being a QLabel.
    return static_cast<QLabel*>(d.Control(kStatusLabel))->text();
  }
  static void Click(CMVCPMainDlg& d, int id) {
    QTest::mouseClick(d.Control(id), Qt::LeftButton);
  }
  static QPlainTextEdit* Editor(CMVCPMainDlg& d) {
    return static_cast<QPlainTextEdit*>(d.Control(kConfigEdit));
  }
  // Which of Start, Stop, Restart and Reset are enabled, in that order, as "1010".
  static std::string Buttons(CMVCPMainDlg& d) {
    std::string out;
    // For example, an installed but stopped service gives "1001": only Start and Reset are
    // enabled.
    for (int id : {kStartButton, kStopButton, kRestartButton, kResetButton}) {
      out += d.Control(id)->isEnabled() ? '1' : '0';
    }
    return out;
  }

  ServerProcess server_;
};

// The cases build on each other: each arrange step adds to the service state the previous case
// left, so their order matters.
TEST_F(ControlPanel, LabelAndButtonsFollowTheService) {
  Boxes boxes;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* label;
    const char* buttons;
  };
  const Case cases[] = {
      {"not installed", [] {}, "Not installed", "0000"},
      {"stopped", [&] { Install(); }, "Installed, stopped", "1001"},
      {"running", [&] { StartService(); }, "Installed, running", "0111"},
  };
  for (const Case& c : cases) {
    // A new dialog is opened for each case, so what is checked is the state read at
    // initialisation.
    c.arrange();
    auto dialog = Open();
    EXPECT_EQ(Label(*dialog), c.label) << c.what;
    EXPECT_EQ(Buttons(*dialog), c.buttons) << c.what;
    // Install and Remove have no function here and stay disabled.
    EXPECT_FALSE(dialog->Control(kInstallButton)->isEnabled());
    EXPECT_FALSE(dialog->Control(kRemoveButton)->isEnabled());
    // Save stays disabled until the editor changes, and the hint appears only after a save.
    EXPECT_FALSE(dialog->Control(kSaveButton)->isEnabled());
    EXPECT_FALSE(dialog->Control(kRestartHint)->isVisible());
  }
  // An empty record shows that none of the three states needed a message.
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(ControlPanel, DialogAsTheTemplateHasIt) {
  auto dialog = Open();
  EXPECT_EQ(dialog->windowTitle(), "Morvane Server 5 Control Panel");
  EXPECT_FALSE(dialog->windowIcon().isNull());
  // The texts and the ids pair up by index.
  const QStringList texts = {"Install", "Remove", "Reset admin password", "Start", "Stop",
                             "Restart", "Save changes"};
  const int ids[] = {kInstallButton, kRemoveButton, kResetButton, kStartButton,
                     kStopButton,    kRestartButton, kSaveButton};
  for (size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_EQ(static_cast<QPushButton*>(dialog->Control(ids[i]))->text(), texts[i]);
  }
  EXPECT_EQ(static_cast<QLabel*>(dialog->Control(kRestartHint))->text(),
            "You have to restart Morvane Server 5 service to apply changes.");
  QPlainTextEdit* editor = Editor(*dialog);
  EXPECT_TRUE(editor->font().fixedPitch());
  EXPECT_EQ(editor->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(editor->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(editor->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The template's order is the tab order.
  std::vector<int> chain;
  // The walk starts at the status label and follows nextInFocusChain. Widgets whose object name is
  // not a number, such as the dialog itself, are skipped.
  QWidget* w = dialog->Control(kStatusLabel);
  do {
    bool numbered = false;
    const int id = w->objectName().toInt(&numbered);
    if (numbered) chain.push_back(id);
    w = w->nextInFocusChain();
  } while (w != dialog->Control(kStatusLabel) && chain.size() < 20);
  EXPECT_EQ(chain, (std::vector<int>{kStatusLabel, kInstallButton, kRemoveButton, kResetButton,
                                     kStartButton, kStopButton, kRestartButton, kConfigEdit,
                                     kSaveButton, kRestartHint}));
  // A resized dialog keeps its controls where they were.
  const QRect before = dialog->Control(kSaveButton)->geometry();
  // qWait lets the resize's events run before the geometry is read again.
  dialog->resize(dialog->width() + 200, dialog->height() + 100);
  QTest::qWait(20);
  EXPECT_EQ(dialog->Control(kSaveButton)->geometry(), before);
}

TEST_F(ControlPanel, StartAndStopAlsoWhenTheServiceChangedMeanwhile) {
  Install();
  auto dialog = Open();
  Boxes boxes;
  // The click returns only after the handler has run to completion, so the label and the unit can
  // be read straight away.
  Click(*dialog, kStartButton);
  EXPECT_EQ(Label(*dialog), "Installed, running");
  EXPECT_EQ(UnitProperty("ActiveState"), "active");
  Click(*dialog, kStopButton);
  EXPECT_EQ(Label(*dialog), "Installed, stopped");
  EXPECT_EQ(UnitProperty("ActiveState"), "inactive");

  // Started by other means since the last refresh: Start has nothing to do and says nothing.
  StartService();
  // The dialog has not refreshed since the stop, so Start is still enabled although the unit is
  // already active.
  ASSERT_TRUE(dialog->Control(kStartButton)->isEnabled());
  Click(*dialog, kStartButton);
  EXPECT_EQ(Label(*dialog), "Installed, running");
  // Stopped by other means: likewise.
  ASSERT_EQ(server_.Run({"-stop"}).output, "Stopping service...\nDone\n");
  ASSERT_TRUE(dialog->Control(kStopButton)->isEnabled());
  Click(*dialog, kStopButton);
  EXPECT_EQ(Label(*dialog), "Installed, stopped");
  // The joined texts show in the failure output which boxes appeared.
  EXPECT_TRUE(boxes.shown.empty()) << boxes.texts().join(" / ").toStdString();
}

TEST_F(ControlPanel, RestartShowsAtMostOneMessage) {
  Install();
  StartService();
  auto dialog = Open();
  // A different MainPID afterwards shows that the restart made a new process.
  const std::string first = UnitProperty("MainPID");
  {
    Boxes boxes;
    Click(*dialog, kRestartButton);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(WaitForState("active"));
    EXPECT_NE(UnitProperty("MainPID"), first);
    EXPECT_EQ(Label(*dialog), "Installed, running");  // no refresh, nor any need
  }
  // Removed meanwhile: the stop fails, and the start is not tried.
  ASSERT_EQ(server_.Run({"-remove"}).exit_code, 2);
  Boxes boxes;
  Click(*dialog, kRestartButton);
  // Exactly one box: the stop's failure is reported, and the restart ends there.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Service is not installed.");
  EXPECT_EQ(boxes.shown[0].title, "Error");
  EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Critical);
}

// The data file holds one administrator "Admin" whose password is not the default one.
void StoreWithChangedAdmin(const std::string& path) {
  StoreBuilder store;
  // A password other than OwnerCode, so that a reset shows up as a change in the data file.
  store.User(u"Admin", u"changed", UserAdmin);
  ASSERT_TRUE(store.SaveTo(path));
}

// False when the data file cannot be loaded, when Admin is missing, or when its password or flags
// differ from the reset's.
bool HasDefaultAdmin(const std::string& path) {
  CMVS5Data data;
  if (!data.Load(path)) return false;
  const UserAccount* admin = data.FindUserByName(u"Admin");
  // The flags must equal UserAdmin exactly, not merely include it.
  return admin != nullptr && admin->password == u"OwnerCode" && admin->flags == UserAdmin;
}

TEST_F(ControlPanel, ResetOnAStoppedServiceRunsTheServerAndNothingElse) {
  StoreWithChangedAdmin(server_.data_file());
  Install();
  auto dialog = Open();
  Boxes boxes;
  Click(*dialog, kResetButton);
  ASSERT_EQ(boxes.shown.size(), 1u);  // the question, and nothing after it
  EXPECT_EQ(boxes.shown[0].text,
            "This will reset the Morvane Server administrator account to Admin/OwnerCode. Are "
            "you sure want to continue?");
  // The question's title is the application name, not the dialog's caption.
  EXPECT_EQ(boxes.shown[0].title, "MVS5UI");
  EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Question);
  EXPECT_EQ(boxes.shown[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
  // The data file changed although no service ran, so the reset was done by running the server
  // executable directly.
  EXPECT_TRUE(HasDefaultAdmin(server_.data_file()));
  EXPECT_EQ(UnitProperty("ActiveState"), "inactive");
  EXPECT_EQ(UnitProperty("ExecMainStartTimestampMonotonic"), "0");  // never started
}

TEST_F(ControlPanel, ResetCancelledChangesNothing) {
  StoreWithChangedAdmin(server_.data_file());
  Install();
  auto dialog = Open();
  // Cancel is the only planned answer, and it goes to the question.
  Boxes boxes({QMessageBox::Cancel});
  Click(*dialog, kResetButton);
  EXPECT_EQ(boxes.shown.size(), 1u);
  EXPECT_FALSE(HasDefaultAdmin(server_.data_file()));
}

TEST_F(ControlPanel, ResetOnARunningServiceStopsResetsAndStartsIt) {
  StoreWithChangedAdmin(server_.data_file());
  Install();
  StartService();
  const std::string first = UnitProperty("MainPID");
  auto dialog = Open();
  Boxes boxes;
  Click(*dialog, kResetButton);
  EXPECT_EQ(boxes.shown.size(), 1u);
  // The click has returned, but the restarted service may still be coming up, so its state is
  // waited on.
  ASSERT_TRUE(WaitForState("active"));
  EXPECT_NE(UnitProperty("MainPID"), first);
  EXPECT_TRUE(HasDefaultAdmin(server_.data_file()));
  // Logging in with the reset credentials shows that the restarted server loaded the changed data
  // file.
  TestClient client(server_.port());
  auto login = client.Login(u"Admin", u"OwnerCode");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->command, 4u);
}

TEST_F(ControlPanel, EditingSavingAndTheRestartHint) {
  Install();
  auto dialog = Open();
  QWidget* save = dialog->Control(kSaveButton);
  QWidget* hint = dialog->Control(kRestartHint);
  // This equality holds only for a file without CR, because the editor never shows one.
  EXPECT_EQ(Editor(*dialog)->toPlainText().toStdString(), ReadFile(ini_file()));
  EXPECT_FALSE(save->isEnabled());
  // Typing at the end puts the new key on its own line, after the file's last line break.
  Editor(*dialog)->moveCursor(QTextCursor::End);
  QTest::keyClicks(Editor(*dialog), "NetworkTimeout=120");
  QTest::keyClick(Editor(*dialog), Qt::Key_Return);
  EXPECT_TRUE(save->isEnabled());
  EXPECT_TRUE(dialog->modified());
  Click(*dialog, kSaveButton);
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(dialog->modified());
  // The hint appears only after a successful save.
  EXPECT_TRUE(hint->isVisible());
  EXPECT_NE(ReadFile(ini_file()).find("\nNetworkTimeout=120\n"), std::string::npos);
  // Starting the service from the dialog hides the hint again.
  Boxes boxes;
  // Boxes answers anything the start might show, so a failing start does not leave the test
  // waiting on a box.
  Click(*dialog, kStartButton);
  EXPECT_FALSE(hint->isVisible());
  EXPECT_EQ(Label(*dialog), "Installed, running");
}

TEST_F(ControlPanel, FilesRoundTripByteForByte) {
  // One file with no line break, and one with CR LF and an empty line; both must come back
  // unchanged.
  const std::string cases[] = {"[Main]", "[Main]\r\nNetworkTCPPort=1\r\n\r\nDataFile=x.dat\r\n"};
  for (const std::string& bytes : cases) {
    WriteFile(ini_file(), bytes);
    auto dialog = Open();
    QPlainTextEdit* editor = Editor(*dialog);
    editor->moveCursor(QTextCursor::End);
    // A key followed by Backspace leaves the text as it was but marks it modified, so Save writes
    // the unchanged text.
    QTest::keyClick(editor, Qt::Key_X);
    QTest::keyClick(editor, Qt::Key_Backspace);
    ASSERT_TRUE(dialog->modified());
    Click(*dialog, kSaveButton);
    // The CR LF case passes only if the line breaks found at read time are restored at save time.
    EXPECT_EQ(ReadFile(ini_file()), bytes);
  }
}

TEST_F(ControlPanel, ClosingWithUnsavedEditsAsks) {
  auto dialog = Open();
  QTest::keyClicks(Editor(*dialog), "; note");
  {
    Boxes boxes({QMessageBox::Cancel});
    // close() returns false when the close event was ignored; Cancel keeps the dialog open.
    EXPECT_FALSE(dialog->close());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text,
              "You have made some changes to the server configuration file. Closing this "
              "program will discard them. Are you sure want to quit?");
    EXPECT_EQ(boxes.shown[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_TRUE(dialog->isVisible());
  }
  const std::string before = ReadFile(ini_file());
  Boxes boxes({QMessageBox::Ok});
  // OK lets the close go ahead, and the edits are dropped.
  EXPECT_TRUE(dialog->close());
  EXPECT_EQ(boxes.shown.size(), 1u);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(ReadFile(ini_file()), before);  // closing discards, never saves
}

TEST_F(ControlPanel, ClosingWithoutEditsAsksNothingAndEscapeDoesNothing) {
  auto dialog = Open();
  Boxes boxes;
  // Escape is sent both to the dialog and to the editor; the dialog swallows it, so neither closes
  // the dialog.
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  QTest::keyClick(Editor(*dialog), Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  // With no edits the close asks nothing, which the empty record confirms.
  EXPECT_TRUE(dialog->close());
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(ControlPanel, MissingServerEndsTheProgram) {
  TempDir empty;
  // The folder is empty, so no server executable is found beside the panel's path.
  CMVCPMainDlg dialog(QString::fromStdString(empty / "MVS5UI"));
  Boxes boxes;
  // Returns false after its single error box.
  EXPECT_FALSE(dialog.OnInitDialog());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Morvane Server 5 executable was not found!");
  EXPECT_EQ(boxes.shown[0].title, "Error");
  EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Critical);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.DoModal(), QDialog::Rejected);  // returns at once: the program ends
}

TEST_F(ControlPanel, UnwritableIniKeepsTheEdits) {
  ASSERT_EQ(unlink(ini_file().c_str()), 0);
  ASSERT_EQ(mkdir(ini_file().c_str(), 0755), 0);  // root writes any file, but not a folder
  auto dialog = Open();
  // A folder where the INI file should be reads as empty text; no box appears, since none is
  // answered during Open.
  EXPECT_EQ(Editor(*dialog)->toPlainText(), "");
  QTest::keyClicks(Editor(*dialog), "[Main]");
  Boxes boxes;
  Click(*dialog, kSaveButton);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Cannot write to server ini file.");
  // A failed save keeps the edits, the modified flag and the Save button, and shows no hint.
  EXPECT_TRUE(dialog->modified());
  EXPECT_TRUE(dialog->Control(kSaveButton)->isEnabled());
  EXPECT_FALSE(dialog->Control(kRestartHint)->isVisible());
  EXPECT_EQ(Editor(*dialog)->toPlainText(), "[Main]");
}

TEST(ControlPanelNoManager, EveryServiceActionSaysSo) {
  // A user manager that is not there: every look at the service fails.
  TempDir runtime;
  // The user scope is pointed at an empty runtime folder, where no manager can be reached.
  setenv("MVS5_SERVICE_SCOPE", "user", 1);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ServerProcess server;
  CMVCPMainDlg dialog(QString::fromStdString(server.dir() / "MVS5UI"));
  {
    Boxes boxes;
    // Initialisation still succeeds; the only box is the manager error.
    EXPECT_TRUE(dialog.OnInitDialog());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "Cannot open Service Control Manager.");
  }
  // The label and the buttons stay as the template has them.
  EXPECT_EQ(static_cast<QLabel*>(dialog.Control(kStatusLabel))->text(),
            "Not installed|Installed|stopped|running");
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  Boxes boxes;
  QTest::mouseClick(dialog.Control(kStartButton), Qt::LeftButton);  // the start's and the refresh's
  EXPECT_EQ(boxes.shown.size(), 2u);
}

}  // namespace
