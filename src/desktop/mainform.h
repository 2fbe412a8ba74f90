// TMainForm: the desktop window. It owns the log and the window settings,
// runs the servers (start, stop, restart, exit), and shows the log view, the
// mailbox tree, the main menu, the tray icon with its menu and the
// mailbox context menu.
//
//   TMainForm(dataDir, services, serviceControl, hooks): creates "tmp/",
//     the log with the log view as its screen, the settings store on
//     "pelmar.dat" (whose window settings it applies) and starts the servers.
//     100 ms later the window goes to the tray (or is shown when there is
//     no tray).
//   ServerInit(start): starts or stops the servers; a start is refused with
//     a message while the service is installed (the window then runs
//     beside it, greyed) or while another engine holds the data
//     directory's lock (StartRefused()). Only running servers hold the lock.
//   Stop, restart and exit end the servers on a thread of their own: the
//     window stays responsive, says in its status bar that it is stopping,
//     and disables the commands that can't be used meanwhile (Stopping()).
//   DispInit(sw) / TreeViewInit(sw): menu states and views / the tree.
//   The tray's tip and, once, its balloon warn of a server certificate that
//   expires within 14 days; the status bar says why the last try to get a
//   new one failed, until one succeeds.
//   AnimeIcon(delta), Redisplay(), MailboxChanged(): the notifications;
//     callable from any thread, carried out on the window thread.
//   MenuExitClick(): stops everything, writes the window settings, empties
//     and removes "tmp/" (unless another engine runs on the directory) and
//     ends the program. A close request without it only hides the window
//     to the tray, or minimises it while there is no tray; a tray that
//     appears later gets the icon, and a tray that goes away brings the
//     hidden window back.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/instancelock.h"
#include "app/servicectl.h"
#include "desktop/mailtree.h"
#include "foundation/lifetime.h"
#include "mail/mailservices.h"

class QAction;
class QActionGroup;
class QMenu;
class QSystemTrayIcon;
class QTabBar;
class QTimer;
class QTreeWidget;
class QStackedWidget;

namespace pelmar {

class TEngine;
class TLog;
class TLogView;
class TMail;
class TReg;

// What the window reaches outside itself; tests replace these.
struct TMainFormHooks {
  // Shows an error message (caption "Pelmar"); default: a message box.
  std::function<void(QWidget* parent, const QString& text)> Message;
  // Opens a file with the program the system associates with it.
  std::function<void(const QString& path)> OpenFile;
  // Opens one settings dialog, modal, by its menu item's object name;
  // default: the dialog of MakeSettingsDialog.
  std::function<void(QWidget* parent, const QString& menuName, const std::string& dataDir)>
      SettingsDialog;
  // Whether the tray may be used (tests keep the window on screen).
  bool UseTray = true;
};

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  TMainForm(std::string dataDir, TMailServices services, TServiceControl serviceControl,
            TMainFormHooks hooks = {});
  ~TMainForm() override;

  void ServerInit(bool start);
  void DispInit(bool sw);
  void TreeViewInit(bool sw);
  void AnimeIcon(int delta);
  void Redisplay();
  void MailboxChanged();

  void MenuStartClick() { ServerInit(true); }
  void MenuStopClick();
  void MenuRebootClick();
  void MenuExitClick();
  void MenuSendAllClick();
  void MenuAutoMuaStartClick();
  void MenuPropertyClick();
  void MailBoxMenuDeleteClick();
  void MailBoxMenuPopup();
  void MenuFontClick();
  void MenuLogClearClick();
  void MenuDispAliasesClick();
  void MenuServiceClick();
  void ShowWindowFront();

  // The program's icon (the pictures of packaging/icons), for dialogs and
  // message boxes; the window and the tray show the state icons.
  static QIcon ProgramIcon();

  int Life() const { return life_.Alive(); }
  bool ServiceRegistered() const { return serviceRegistered_; }
  bool Closed() const { return closed_; }
  bool StartRefused() const { return startRefused_; }
  bool Stopping() const { return stopper_.joinable(); }
  bool HasTrayIcon() const { return tray_ != nullptr; }
  TMail* Mail() const;
  TLog& Log() const { return *log_; }
  TLogView& LogView() const { return *logView_; }
  // The index of the icon shown now (0 to 5).
  int IconIndex() const { return iconIndex_; }
  // The action of a menu item by its component name ("MenuStart", ...).
  QAction* Action(const QString& name) const;

  QMenu* MenuFile;
  QMenu* MenuView;
  QMenu* MenuSetting;
  QMenu* MenuTool;
  QMenu* MenuHelp;
  QMenu* PopupMenu;
  QMenu* MaillBoxMenu;
  QTabBar* TabControl;
  QTreeWidget* TreeView;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* AddItem(QMenu* menu, const char* name, const char* caption, QKeySequence shortcut,
                   void (TMainForm::*handler)());
  void BuildMenus();
  void BuildViews();
  void ApplySettings();
  void StoreSettings();
  void ShowPage(int page);
  void OnTimer();
  void OnTimerAnime();
  void OnActivityPoll();
  void SetIcon(int index);
  void UpdateTray();
  void ShowCertificateState();
  void StopThen(std::function<void()> next);
  void StopDone();
  void Shutdown();
  void OpenSettings(const QString& menuName);
  bool QueueHasReady() const;
  int AccountCount() const;
  void MenuHomePageClick();
  void MenuAboutClick();
  void SetLogFont(const QFont& font);
  std::string BoxStamp() const;

  std::string dataDir_;
  std::string tmpDir_;
  TMailServices services_;
  TServiceControl serviceControl_;
  TMainFormHooks hooks_;
  TLifetime life_{false};
  std::atomic<int> viewDirty_{1};
  std::atomic<int> activity_{0};
  std::unique_ptr<TLogView> logView_;
  std::unique_ptr<TLog> log_;
  std::unique_ptr<TReg> reg_;
  std::unique_ptr<TEngine> engine_;
  TInstanceLock engineLock_;
  std::thread stopper_;              // ends the detached servers of a stop
  std::function<void()> afterStop_;  // what follows it on the window thread
  bool displaying_ = false;          // the display lock: one rebuild of the tree at a time
  bool closeFlag_ = false;
  bool closed_ = false;
  bool serviceRegistered_ = false;
  bool startRefused_ = false;
  int shownActivity_ = -1;
  int shownLife_ = -1;
  int animeCounter_ = 0;
  int iconIndex_ = 5;
  int accounts_ = 0;
  int baselineWorkers_ = 0;
  bool shownQueueReady_ = false;
  std::string boxStamp_;
  std::string homePage_;
  int fontColor_ = 0;
  std::array<QIcon, 6> images_;
  TTreeIcons treeIcons_;
  std::map<QString, QAction*> actions_;
  QStackedWidget* pages_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QString certificateNotice_;   // the warning the tray showed last
  QString certificateProblem_;  // the failure the status bar shows
  QTimer* timer_ = nullptr;
  QTimer* timerAnime_ = nullptr;
  QTimer* activityPoll_ = nullptr;
  QTimer* trayPoll_ = nullptr;
  QTimer* certificatePoll_ = nullptr;
};

}  // namespace pelmar
