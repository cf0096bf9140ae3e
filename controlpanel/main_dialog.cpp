/*
 * Builds the control panel dialog from a fixed table of controls laid out in dialog units, then
 * drives the server's service and its INI file from it. Each service action opens a fresh service
 * manager through OpenServerService, acts on the service, and mostly ends with RefreshServiceState
 * setting the status label and which buttons are enabled. Waits for the service or a helper
 * process go through Pause, a nested event loop counted in busy_ so closeEvent refuses to close
 * meanwhile. OnInitDialog must run before exec, which DoModal ensures.
 */
#include "main_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTimer>

#include "host/service_identity.h"
#include "platform/process.h"
#include "platform/service.h"
#include "texts.h"

namespace {

constexpr int kStartPolls = 20;    // of 100 ms: a start is waited for 2 s at most
constexpr int kStopPolls = 600;    // of 100 ms: a stop, 60 s
constexpr int kPollMs = 100;
// Interval for polling the reset helper process, which is waited for without a time limit.
constexpr int kResetPollMs = 50;

// The dialog template, in its order, which is also the tab order. Positions in dialog units.
enum class Kind { Group, Label, Button, Edit };
// One control of the template; the constructor creates a widget per entry, names it by id and
// places it at the converted rectangle.
struct Item {
  int id;  // -1: no ID
  Kind kind;
  const char* text;
  int x, y, width, height;
  bool enabled;
};
constexpr int kWidth = 383, kHeight = 247;
const Item kTemplate[] = {
    {-1, Kind::Group, "Morvane Server 5 service state", 7, 3, 369, 49, true},
    {kStatusLabel, Kind::Label, texts::kStatusWords, 13, 16, 126, 8, true},
    {kInstallButton, Kind::Button, "Install", 265, 13, 50, 14, false},
    {kRemoveButton, Kind::Button, "Remove", 320, 13, 50, 14, false},
    {kResetButton, Kind::Button, "Reset admin password", 12, 31, 86, 14, true},
    {kStartButton, Kind::Button, "Start", 210, 31, 50, 14, true},
    {kStopButton, Kind::Button, "Stop", 265, 31, 50, 14, true},
    {kRestartButton, Kind::Button, "Restart", 320, 31, 50, 14, true},
    {-1, Kind::Group, "Server configuration file", 7, 54, 369, 187, true},
    {kConfigEdit, Kind::Edit, "", 13, 66, 352, 154, true},
    {kSaveButton, Kind::Button, "Save changes", 13, 223, 86, 14, false},
    {kRestartHint, Kind::Label, texts::kRestartHint, 143, 226, 223, 8, true},
};

// Dialog units to pixels with the base units of the dialog's font: a horizontal unit is a
// quarter of the average character width, a vertical unit an eighth of the character height.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Averages the 52 letters and rounds half up: a 364 px measurement gives 364 / 26 = 14, then
    // (14 + 1) / 2 = 7 px per character.
    base_x_ = (letters / 26 + 1) / 2;
    base_y_ = metrics.height();
  }
  // Rounds to the nearest pixel: with base_x_ 7, X(50) = (350 + 2) / 4 = 88; with base_y_ 16,
  // Y(14) = (224 + 4) / 8 = 28.
  int X(int units) const { return (units * base_x_ + 2) / 4; }
  int Y(int units) const { return (units * base_y_ + 4) / 8; }
  QRect Rect(const Item& item) const {
    return {X(item.x), Y(item.y), X(item.width), Y(item.height)};
  }

 private:
  int base_x_ = 0;
  int base_y_ = 0;
};

QString Text(const char* text) { return QString::fromUtf8(text); }

}  // namespace

CMVCPMainDlg::CMVCPMainDlg(const QString& module_path, QWidget* parent)
    : QDialog(parent), icon_(":/mvs5ui.png") {
  // Where the server is looked for; OnInitDialog checks that it is there.
  QString folder = module_path.left(module_path.lastIndexOf('/') + 1);
  // Keeps the module path up to its last '/', so /opt/mv/MVS5UI gives /opt/mv/MVServer5 and
  // /opt/mv/MVServer5.ini; a path without '/' leaves both names relative to the working directory.
  server_path_ = folder + "MVServer5";
  ini_path_ = server_path_ + ".ini";

  setWindowTitle(Text(texts::kCaption));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The dialog lives on the stack in InitInstance, so closing must not delete it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  const QFont dialog_font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  setFont(dialog_font);
  const DialogUnits units(dialog_font);
  resize(units.X(kWidth), units.Y(kHeight));

  // Widgets are created in template order, so each group box comes before the controls drawn over
  // it.
  for (const Item& item : kTemplate) {
    QWidget* widget = nullptr;
    switch (item.kind) {
      case Kind::Group:
        widget = new QGroupBox(Text(item.text), this);
        break;
      case Kind::Label:
        widget = new QLabel(Text(item.text), this);
        break;
      case Kind::Button:
        widget = new QPushButton(Text(item.text), this);
        break;
      case Kind::Edit: {
        auto* edit = new QPlainTextEdit(this);
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setTabChangesFocus(true);  // Tab moves on, as in every dialog
        widget = edit;
        break;
      }
    }
    // Controls are found later by this object name, the decimal id; entries with -1 get none.
    if (item.id >= 0) widget->setObjectName(QString::number(item.id));
    widget->setGeometry(units.Rect(item));
    // Install, Remove and Save start disabled; Save is enabled by the first edit.
    widget->setEnabled(item.enabled);
  }
  // Each lookup needs the template to hold a control of that id and kind; otherwise findChild
  // gives a null pointer.
  status_ = findChild<QLabel*>(QString::number(kStatusLabel));
  hint_ = findChild<QLabel*>(QString::number(kRestartHint));
  config_ = findChild<QPlainTextEdit*>(QString::number(kConfigEdit));
  start_ = findChild<QPushButton*>(QString::number(kStartButton));
  stop_ = findChild<QPushButton*>(QString::number(kStopButton));
  restart_ = findChild<QPushButton*>(QString::number(kRestartButton));
  reset_ = findChild<QPushButton*>(QString::number(kResetButton));
  save_ = findChild<QPushButton*>(QString::number(kSaveButton));
  // The hint appears only after a save and is hidden again once a start is issued.
  hint_->hide();

  connect(start_, &QPushButton::clicked, this, &CMVCPMainDlg::OnStart);
  connect(stop_, &QPushButton::clicked, this, &CMVCPMainDlg::OnStop);
  connect(restart_, &QPushButton::clicked, this, &CMVCPMainDlg::OnRestart);
  connect(reset_, &QPushButton::clicked, this, &CMVCPMainDlg::OnResetAdminAccount);
  connect(config_, &QPlainTextEdit::textChanged, this, &CMVCPMainDlg::OnConfigTextChanged);
  connect(save_, &QPushButton::clicked, this, &CMVCPMainDlg::OnSaveConfig);
}

CMVCPMainDlg::~CMVCPMainDlg() = default;

// Finds any template control by its id through the object name set in the constructor.
QWidget* CMVCPMainDlg::Control(int id) const {
  return findChild<QWidget*>(QString::number(id));
}

bool CMVCPMainDlg::OnInitDialog() {
  // Without the server program the dialog ends rejected before it is shown, and DoModal skips
  // exec.
  if (!QFileInfo::exists(server_path_)) {
    ShowError(Text(texts::kNoServer));
    done(QDialog::Rejected);
    return false;
  }
  // Taken from the label's initial text before RefreshServiceState overwrites it; that method
  // shows piece 0 when the service is absent, else piece 1 joined with piece 3 when it runs or
  // piece 2 when not. A missing piece reads as empty.
  status_words_ = status_->text().split('|');  // empty pieces are kept

  // The style hint lets Qt fall back to another fixed-pitch family when Courier New is missing.
  font_ = QFont("Courier New");
  font_.setStyleHint(QFont::TypeWriter);
  font_.setFixedPitch(true);
  font_.setPixelSize(12);
  font_.setWeight(QFont::Normal);
  config_->setFont(font_);

  // When the file cannot be read the editor stays empty and crlf_ keeps its earlier value.
  if (const std::optional<IniText> ini = ReadIniFile(ini_path_.toStdString())) {
    const QSignalBlocker quiet(config_);  // loading the text is not an edit
    config_->setPlainText(QString::fromStdU16String(ini->text));
    crlf_ = ini->crlf;
  }
  // Cleared after loading so closing an untouched dialog does not ask to discard changes.
  modified_ = false;
  RefreshServiceState();
  setWindowIcon(icon_);
  return true;
}

int CMVCPMainDlg::DoModal() {
  if (!OnInitDialog()) return QDialog::Rejected;
  return exec();
}

// On success error is empty and installed tells whether the service exists; on failure error holds
// the message and the result is null. Callers test error, not the pointer.
std::unique_ptr<platform::ServiceManager> CMVCPMainDlg::OpenServerService(QString& error,
                                                                        bool& installed) {
  installed = false;
  std::unique_ptr<platform::ServiceManager> manager = platform::ServiceManager::Open();
  if (!manager) {
    error = Text(texts::kCannotOpenManager);
    return nullptr;
  }
  error.clear();
  installed = manager->Exists(kServiceName);
  return manager;
}

void CMVCPMainDlg::RefreshServiceState() {
  QString error;
  bool installed = false;
  const std::unique_ptr<platform::ServiceManager> manager = OpenServerService(error, installed);
  if (!error.isEmpty()) {
    ShowError(error);  // the label and the buttons keep what they showed
    return;
  }
  // A failed query counts as not running, like every state other than Running.
  const bool running =
      installed && manager->Query(kServiceName) == platform::ServiceState::Running;
  status_->setText(installed ? status_words_.value(1) + ", " + status_words_.value(running ? 3 : 2)
                             : status_words_.value(0));
  // Start needs an installed service that is not running, Stop and Restart a running one, Reset
  // only an installed one.
  start_->setEnabled(installed && !running);
  stop_->setEnabled(running);
  restart_->setEnabled(running);
  reset_->setEnabled(installed);
}

bool CMVCPMainDlg::WaitForService(platform::ServiceManager& manager, platform::ServiceState state,
                                  int polls) {
  // Each poll pauses before querying, so even an immediate change costs one interval; false once
  // the polls run out.
  for (int i = 0; i < polls; ++i) {
    Pause(kPollMs);
    if (manager.Query(kServiceName) == state) return true;
  }
  return false;
}

QString CMVCPMainDlg::StartServerService() {
  QString error;
  bool installed = false;
  const std::unique_ptr<platform::ServiceManager> manager = OpenServerService(error, installed);
  if (!error.isEmpty()) return error;
  if (!installed) return Text(texts::kNotInstalled);
  // An unreadable state fails both comparisons below and is reported as an intermediate state; a
  // running service is no error.
  const std::optional<platform::ServiceState> state = manager->Query(kServiceName);
  if (state == platform::ServiceState::Running) return {};
  if (state != platform::ServiceState::Stopped) return Text(texts::kIntermediateState);
  if (!manager->Start(kServiceName)) return Text(texts::kCannotStart);
  hint_->hide();
  // Not running yet is no error either: the next refresh shows how it is.
  WaitForService(*manager, platform::ServiceState::Running, kStartPolls);
  return {};
}

QString CMVCPMainDlg::StopServerService() {
  QString error;
  bool installed = false;
  const std::unique_ptr<platform::ServiceManager> manager = OpenServerService(error, installed);
  if (!error.isEmpty()) return error;
  if (!installed) return Text(texts::kNotInstalled);
  const std::optional<platform::ServiceState> state = manager->Query(kServiceName);
  if (state == platform::ServiceState::Stopped) return {};
  if (state != platform::ServiceState::Running) return Text(texts::kIntermediateState);
  // The result of Stop is not checked; the wait decides whether the stop counts as done.
  manager->Stop(kServiceName);
  if (WaitForService(*manager, platform::ServiceState::Stopped, kStopPolls)) return {};
  return Text(texts::kDidNotStop);
}

void CMVCPMainDlg::OnStart() {
  const QString error = StartServerService();
  RefreshServiceState();
  // Refreshing first lets the dialog show the new state while the message is read.
  if (!error.isEmpty()) ShowError(error);
}

void CMVCPMainDlg::OnStop() {
  const QString error = StopServerService();
  RefreshServiceState();
  if (!error.isEmpty()) ShowError(error);
}

void CMVCPMainDlg::OnRestart() {
  QString error = StopServerService();
  // Start runs only after a stop that succeeded or found the service already stopped.
  if (error.isEmpty()) error = StartServerService();
  if (!error.isEmpty()) ShowError(error);  // at most one message, and no refresh
}

void CMVCPMainDlg::OnResetAdminAccount() {
  if (!Ask(Text(texts::kResetAdmin))) return;
  QString error;
  bool installed = false;
  std::unique_ptr<platform::ServiceManager> manager = OpenServerService(error, installed);
  if (!error.isEmpty()) {
    ShowError(error);
    return;
  }
  const bool was_running =
      installed && manager->Query(kServiceName) == platform::ServiceState::Running;
  // Released before StopServerService and StartServerService each open their own manager.
  manager.reset();
  // Errors of this stop and of the later start are not shown.
  if (was_running) StopServerService();
  // The server restores the account itself; nothing of its outcome is shown.
  const std::string server = server_path_.toStdString();
  // Runs the server with -addDefaultUser and waits in 50 ms pauses for it to end, with no time
  // limit; if it cannot be started nothing is waited for.
  if (const std::optional<int> pid = platform::StartProcess(server, {server, "-addDefaultUser"})) {
    while (!platform::ProcessEnded(*pid)) Pause(kResetPollMs);
  }
  // The service is started again only if it ran before the reset.
  if (was_running) StartServerService();
}

void CMVCPMainDlg::OnConfigTextChanged() {
  // Any edit, even one typed back to the saved text, counts as a change until the next save.
  modified_ = true;
  save_->setEnabled(true);
}

void CMVCPMainDlg::OnSaveConfig() {
  // The raw text keeps what the plain text would change (non-breaking spaces); its paragraph
  // breaks are the line breaks.
  QString text = config_->document()->toRawText();
  // Both separators become \n so WriteIniFile can turn each into CR LF when crlf_ is set.
  text.replace(QChar::ParagraphSeparator, '\n').replace(QChar::LineSeparator, '\n');
  // On failure the text stays modified and Save stays enabled.
  if (!WriteIniFile(ini_path_.toStdString(), {text.toStdU16String(), crlf_})) {
    ShowError(Text(texts::kCannotWriteIni));
    return;
  }
  modified_ = false;
  save_->setEnabled(false);
  hint_->show();
}

void CMVCPMainDlg::closeEvent(QCloseEvent* event) {
  // Refuses to close while a Pause runs, and with unsaved edits unless the user answers OK.
  if (busy_ > 0 || (modified_ && !Ask(Text(texts::kDiscardChanges)))) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void CMVCPMainDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();  // Escape never closes the dialog
    return;
  }
  QDialog::keyPressEvent(event);
}

void CMVCPMainDlg::ShowError(const QString& text) {
  QMessageBox box(QMessageBox::Critical, Text(texts::kErrorCaption), text, QMessageBox::Ok,
                  this);
  box.exec();
}

bool CMVCPMainDlg::Ask(const QString& text) {
  // True only for OK; Cancel or closing the box gives false.
  QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(), text,
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  return box.exec() == QMessageBox::Ok;
}

void CMVCPMainDlg::Pause(int ms) {
  // Counts pauses in progress, so closes stay refused until every one has ended.
  ++busy_;
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  // Only user input is held back, so painting and timers go on during the wait.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  --busy_;
}
