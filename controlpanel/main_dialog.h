// CMVCPMainDlg: the control panel's one dialog. It shows whether the server's service is
// installed and running, starts, stops and restarts it, resets the administrator account by
// running the server with -addDefaultUser, and edits the server's INI file. It talks to the
// service manager, the server executable and the INI file, never to the server over the network.
//
// The controls are placed as in the dialog template, in dialog units converted with the dialog
// font's base units; the frame is resizable and the controls keep their places. Each handler
// runs to completion on the one thread; while one waits, the dialog repaints but takes no input.
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <memory>

#include "ini_file.h"
#include "platform/service.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

// Control IDs of the dialog template; each control's object name is its ID in decimal.
constexpr int kInstallButton = 1000;
constexpr int kRemoveButton = 1001;
constexpr int kStartButton = 1002;
constexpr int kRestartButton = 1003;
constexpr int kStopButton = 1004;
constexpr int kStatusLabel = 1005;
constexpr int kConfigEdit = 1006;
constexpr int kSaveButton = 1007;
constexpr int kRestartHint = 1008;
constexpr int kResetButton = 1009;

class CMVCPMainDlg : public QDialog {
  Q_OBJECT

 public:
  // `module_path`: the control panel's own executable; the server executable is looked for in
  // its folder. Builds the controls as the template has them; nothing is read yet.
  explicit CMVCPMainDlg(const QString& module_path, QWidget* parent = nullptr);
  ~CMVCPMainDlg() override;

  // Finds the server executable (false, after telling the user, when there is none: the program
  // ends), reads the status words and the INI file, and refreshes the service state.
  bool OnInitDialog();

  // OnInitDialog, then the dialog modally; the dialog's result (QDialog::Rejected when it ended
  // at once).
  int DoModal();

  QWidget* Control(int id) const;
  bool modified() const { return modified_; }

 protected:
  void closeEvent(QCloseEvent* event) override;   // OnClose
  void keyPressEvent(QKeyEvent* event) override;  // Escape is swallowed

 private slots:
  void OnStart();
  void OnStop();
  void OnRestart();
  void OnResetAdminAccount();
  void OnConfigTextChanged();
  void OnSaveConfig();

 private:
  // The manager, when it can be opened; `installed` tells whether the service exists. The error
  // text is empty on success.
  std::unique_ptr<platform::ServiceManager> OpenServerService(QString& error, bool& installed);
  void RefreshServiceState();
  QString StartServerService();
  QString StopServerService();

  void ShowError(const QString& text);
  bool Ask(const QString& text);
  // Lets `ms` pass with the dialog painting but taking no input.
  void Pause(int ms);
  // Looks at the service's state every 100 ms, `polls` times at most; whether it reached `state`.
  bool WaitForService(platform::ServiceManager& manager, platform::ServiceState state, int polls);

  QIcon icon_;
  QFont font_;
  bool modified_ = false;
  QString ini_path_;
  QString server_path_;
  QStringList status_words_;

  bool crlf_ = false;  // the INI file's line breaks, kept for the save
  int busy_ = 0;       // handlers waiting; a close request then waits too
  QLabel* status_ = nullptr;
  QLabel* hint_ = nullptr;
  QPlainTextEdit* config_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* restart_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* save_ = nullptr;
};
