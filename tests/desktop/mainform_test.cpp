// The main window over a real engine in a temporary data directory: the menu
// table and its enabled states, the servers' start, stop and restart, the
// service rule, the mailbox view with deletion, and "pelmar.dat".
#include "desktop/mainform.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontDialog>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>
#include <QTabBar>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/formtest.h"
#include "app/instancelock.h"
#include "desktop/logview.h"
#include "app/services.h"
#include "dialogs/aboutdlg.h"
#include "dialogs/fontdlg.h"
#include "desktop/settingsmenu.h"
#include "foundation/reg.h"
#include "foundation/tempdir.h"
#include "mail/mail.h"

namespace pelmar {
namespace {

using test::Connects;
using test::ProcessUntil;
using test::TFakeSystemctl;
using testing::ReadAll;
using testing::WriteAll;

// A unit that is loaded counts as installed for the window even though it is neither active nor
// enabled.
const char kInstalled[] = "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n";

// Each test writes its settings files first and then calls Open(), which builds the window and,
// unless something forbids it, starts real servers on a loopback port. Message boxes and opened
// files are recorded instead of shown, and systemctl is replaced by `systemctl_`, so its state has
// to be set before Open() too. Stopping runs on while the window serves events, which is why most
// tests stop through Finish().
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreePort();
    WriteAll(dir_ / "mail.conf", "Domain=example.com\nSmtpBindAddr=127.0.0.1\nSmtpPort=" +
                                     std::to_string(port_) + "\n");
    WriteAll(dir_ / "user.conf", "alice\tSecret1!\n");
  }
  // A test that has already exited but keeps its form gets a second exit click here, so exiting
  // twice has to be harmless. A test that resets `form_` gets none.
  void TearDown() override {
    if (form_) form_->MenuExitClick();
  }

  TMainForm& Open(TMailServices services = MakeMailServices()) {
    TMainFormHooks hooks;
    hooks.UseTray = false;
    // A real message box would wait for a click that never comes.
    hooks.Message = [this](QWidget*, const QString& text) { messages_.push_back(text); };
    hooks.OpenFile = [this](const QString& path) { opened_.push_back(path); };
    // The new window is constructed before the assignment destroys the old one, so a test that
    // opens a second window has to exit and reset the first.
    form_ = std::make_unique<TMainForm>(
        dir_.Path(), std::move(services),
        TServiceControl("/p/pelmar", dir_.Path(), systemctl_.Runner(), dir_ / "units"), hooks);
    return *form_;
  }
  bool Enabled(const char* name) { return form_->Action(name)->isEnabled(); }
  // Runs a command and lets the stop it may begin come to its end.
  void Finish(void (TMainForm::*command)()) {
    (form_.get()->*command)();
    // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on with its next
    // line. A command that has nothing to stop passes at once.
    ASSERT_TRUE(ProcessUntil([&] { return !form_->Stopping(); }));
  }

  testing::TTempDir dir_;
  int port_ = 0;
  TFakeSystemctl systemctl_;
  std::vector<QString> messages_;
  std::vector<QString> opened_;
  // Declared last and therefore destroyed first, while the lists that its hooks write to and the
  // fake systemctl still exist.
  std::unique_ptr<TMainForm> form_;
};

// A queue thread that ends only when the test lets it (or after ten
// seconds), as one in the middle of a delivery takes its time.
class TGatedWorker : public TMailWorker {
 public:
  // The flag is not owned and has to outlive the worker, whose destructor reads it.
  explicit TGatedWorker(std::atomic<bool>* open) : open_(open) {}
  ~TGatedWorker() override {
    // Destroying the worker is what takes time, 2000 rounds of 5 ms at most, so a stop lasts until
    // the flag opens. The bound keeps a failed test from hanging forever.
    for (int i = 0; i < 2000 && !open_->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void RequestPass() override {}

 private:
  std::atomic<bool>* open_;
};

TMailServices WithGatedQueue(std::atomic<bool>* open) {
  TMailServices services = MakeMailServices();
  // This runs at each start of the servers, so a restart gets a new worker that watches the same
  // flag. The other services stay real.
  services.StartQueue = [open](TMail&) { return std::make_unique<TGatedWorker>(open); };
  return services;
}

struct TItem {
  const char* name;
  const char* caption;
  // An empty sequence stands for a command without a shortcut.
  QKeySequence shortcut;
};

TEST_F(MainFormTest, MenusCarryTheirCaptionsAndShortcuts) {
  TMainForm& form = Open();
  EXPECT_EQ(form.windowTitle(), "Portable Smtp Server Pelmar3");
  EXPECT_EQ(form.TabControl->tabText(0), "Log(F1)");
  EXPECT_EQ(form.TabControl->tabText(1), "mail (F2)");
  // Both MenuDispAliases and MenuAutoMuaStart are expected to have Ctrl+A here, where there are
  // neither aliases nor accounts. Once both commands are enabled only the first keeps the key.
  const TItem items[] = {
      {"MenuExit", "終了(&X)", {}},
      {"MenuDispLog", "ログ", Qt::Key_F1},
      {"MenuDispMailBox", "メールボックス", Qt::Key_F2},
      {"MenuLogClear", "ログ画面のクリア", Qt::CTRL | Qt::Key_Z},
      {"MenuFont", "フォント(&F)...", Qt::CTRL | Qt::Key_F},
      {"MenuDispAliases", "エリアス表示(&A)", Qt::CTRL | Qt::Key_A},
      {"MenuProperty", "プロパティ", {}},
      {"MenuMailConfig", "SMTP/POP3 サーバ(&S)...", {}},
      {"MenuUserConfig", "ユーザ(&U)...", {}},
      {"MenuAliasesConfig", "エリアス(&A)...", {}},
      {"MenuAutoMuaConfig", "自動受信(&R)...", {}},
      {"MenuHeaderConfig", "ヘッダ変換(&H)...", {}},
      {"MenuHostsConfig", "ホスト(&H)...", {}},
      {"MenuDnsConfig", "DNSサーバ(&D)...", {}},
      {"MenuService", "サービス(&N)...", {}},
      {"MenuSendAll", "QUEUE 処理開始", Qt::CTRL | Qt::Key_Q},
      {"MenuAutoMuaStart", "自動受信 処理開始", Qt::CTRL | Qt::Key_A},
      {"MenuStart", "サーバ起動", Qt::CTRL | Qt::Key_S},
      {"MenuStop", "サーバ停止", Qt::CTRL | Qt::Key_E},
      {"MenuReboot", "サーバ再起動", Qt::CTRL | Qt::Key_R},
      {"MenuHomePage", "ホームページ(&H)", {}},
      {"MenuAbout", "Pelmar について(&A)...", {}},
      {"PopupMenuOpen", "Pelmarを開く(&O)", {}},
      {"PopupMenuSendAll", "QUEUE 処理開始", {}},
      {"PopupMenuAutoMuaStart", "自動受信 処理開始", {}},
      {"PopupMenuStart", "サーバ起動", {}},
      {"PopupMenuStop", "サーバ停止", {}},
      {"PopupMenuReboot", "サーバ再起動", {}},
      {"PopupMenuExit", "終了(&X)", {}},
      {"MailBoxMenuDelete", "削除", {}},
      {"MailBoxMenuProperty", "プロパティ", {}},
  };
  for (const TItem& item : items) {
    QAction* action = form.Action(item.name);
    ASSERT_NE(action, nullptr) << item.name;
    // The text may carry the shortcut behind a tab, as in "\tCtrl+A"; only the part before the tab
    // is the caption.
    EXPECT_EQ(action->text().section('\t', 0, 0), QString::fromUtf8(item.caption)) << item.name;
    EXPECT_EQ(action->shortcut(), item.shortcut) << item.name;
  }
  EXPECT_EQ(form.MenuFile->title(), "ファイル(&F)");
  EXPECT_EQ(form.MenuView->title(), "表示(&V)");
  EXPECT_EQ(form.MenuSetting->title(), "設定(&S)");
  EXPECT_EQ(form.MenuTool->title(), "ツール(&T)");
  EXPECT_EQ(form.MenuHelp->title(), "ヘルプ(&H)");
  EXPECT_EQ(form.PopupMenu->defaultAction(), form.Action("PopupMenuOpen"));
  EXPECT_TRUE(form.Action("MenuDispLog")->isChecked());
}

// `running` and `stopped` are the enabled states expected while the servers run and after they
// have stopped.
struct TEnabledCase {
  const char* name;
  bool running;
  bool stopped;
};

TEST_F(MainFormTest, CommandsFollowTheServerState) {
  // Displaying aliases and starting the automatic receipt stay disabled in both states because
  // this data directory has no aliases and no accounts. The service command is the reverse of most
  // others: it needs stopped servers.
  const TEnabledCase cases[] = {
      {"MenuStart", false, true},         {"PopupMenuStart", false, true},
      {"MenuStop", true, false},          {"PopupMenuStop", true, false},
      {"MenuReboot", true, false},        {"PopupMenuReboot", true, false},
      {"MenuSendAll", true, false},       {"PopupMenuSendAll", true, false},
      {"MenuService", false, true},       {"MenuDispAliases", false, false},
      {"MenuAutoMuaStart", false, false}, {"MenuLogClear", true, true},
  };
  TMainForm& form = Open();
  // Life() is 1 while the servers run and 0 once they are stopped.
  ASSERT_EQ(form.Life(), 1);
  for (const auto& c : cases) EXPECT_EQ(Enabled(c.name), c.running) << c.name << " running";
  Finish(&TMainForm::MenuStopClick);
  ASSERT_EQ(form.Life(), 0);
  for (const auto& c : cases) EXPECT_EQ(Enabled(c.name), c.stopped) << c.name << " stopped";
}

TEST_F(MainFormTest, AliasesAndAccountsEnableTheirCommandsAndShareCtrlA) {
  // These files have to be there before Open(), since they decide which commands the new window
  // enables.
  WriteAll(dir_ / "aliases.conf", "team: alice\n");
  WriteAll(dir_ / "auto0000.conf", "Server=127.0.0.1\nUser=a\nPass=b\nPort=1\nDistnation=alice\n");
  TMainForm& form = Open();
  EXPECT_TRUE(Enabled("MenuDispAliases"));
  EXPECT_TRUE(Enabled("MenuAutoMuaStart"));
  EXPECT_TRUE(Enabled("PopupMenuAutoMuaStart"));
  // The aliases entry comes first and takes the key; the other still shows it.
  EXPECT_EQ(form.Action("MenuAutoMuaStart")->shortcut(), QKeySequence());
  EXPECT_TRUE(form.Action("MenuAutoMuaStart")->text().endsWith("\tCtrl+A"));
  EXPECT_EQ(form.Action("MenuDispAliases")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_A));
  form.Action("MenuDispAliases")->trigger();
  // The aliases are written to the log, and its lines reach the view only through the event queue,
  // so the test has to wait for them.
  ASSERT_TRUE(ProcessUntil([&] {
    for (const QString& line : form.LogView().Lines())
      if (line.contains("team:", Qt::CaseInsensitive)) return true;
    return false;
  })) << form.LogView().Lines().join("\n").toStdString();
}

TEST_F(MainFormTest, StartStopAndRestartDriveTheServers) {
  TMainForm& form = Open();
  // No waiting is needed here: the port already accepts connections when Open() returns. The same
  // holds for MenuStartClick() below.
  EXPECT_TRUE(Connects(port_));
  Finish(&TMainForm::MenuStopClick);
  EXPECT_FALSE(Connects(port_));
  EXPECT_EQ(form.Mail()->Running(), false);
  form.MenuStartClick();
  EXPECT_TRUE(Connects(port_));
  // A restart reads the changed settings.
  int newPort = test::FreePort();
  // The file changes while the servers still run on the old port. Only a restart that reads it
  // again can open the new port and leave the old one closed.
  WriteAll(dir_ / "mail.conf", "Domain=example.com\nSmtpBindAddr=127.0.0.1\nSmtpPort=" +
                                   std::to_string(newPort) + "\n");
  Finish(&TMainForm::MenuRebootClick);
  EXPECT_EQ(form.Life(), 1);
  EXPECT_TRUE(Connects(newPort));
  EXPECT_FALSE(Connects(port_));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(MainFormTest, AFailedCertificateOrderStaysInTheStatusBarWhileTheServersRun) {
  // This replaces the settings of SetUp(). The directory address points to a loopback port on
  // which nothing listens, so the order fails without any outside network.
  WriteAll(dir_ / "mail.conf", "SmtpBindAddr=127.0.0.1\nSmtpPort=" + std::to_string(port_) +
                                   "\nAcmeNames=mail.test\nAcmeAcceptTerms=1\nAcmeRetry=3600\n"
                                   "AcmeDirectory=https://127.0.0.1:" +
                                   std::to_string(test::FreePort()) + "/dir\n");
  TMainForm& form = Open();
  // The order runs beside the servers, so its failure arrives some time after Open() has returned.
  ASSERT_TRUE(ProcessUntil([&] {
    return form.statusBar()->currentMessage().startsWith("証明書の取得に失敗しました: ");
  }));
  EXPECT_TRUE(form.statusBar()->currentMessage().contains("127.0.0.1"));
  Finish(&TMainForm::MenuStopClick);
  // Stopping the servers also takes the failure out of the status bar.
  EXPECT_TRUE(ProcessUntil([&] { return form.statusBar()->currentMessage().isEmpty(); }));
}

TEST_F(MainFormTest, StopAndRestartLeaveTheWindowResponsive) {
  std::atomic<bool> open{false};
  TMainForm& form = Open(WithGatedQueue(&open));
  // Called directly and not through Finish(), which would wait for the end of the stop; the test
  // wants to look at the window in the middle of it.
  form.MenuStopClick();
  ASSERT_TRUE(form.Stopping());
  EXPECT_EQ(form.statusBar()->currentMessage(), "サーバ停止中...");
  // During a stop neither starting nor stopping is on offer, so no second command can cut into the
  // one under way. Exit stays enabled and is tried at the end of the test.
  for (const char* name : {"MenuStart", "MenuStop", "MenuReboot", "MenuSendAll", "MenuService",
                           "PopupMenuStart", "PopupMenuStop", "PopupMenuReboot"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_TRUE(Enabled("MenuExit"));
  // The window thread serves its events while the servers end.
  bool served = false;
  // The timer can fire only if the window thread gets back to its event queue. That the stop is
  // still going on afterwards shows that the window did not wait for it.
  QTimer::singleShot(50, [&] { served = true; });
  ASSERT_TRUE(ProcessUntil([&] { return served; }));
  EXPECT_TRUE(form.Stopping());
  open = true;
  ASSERT_TRUE(ProcessUntil([&] { return !form.Stopping(); }));
  EXPECT_EQ(form.Life(), 0);
  EXPECT_TRUE(Enabled("MenuStart"));
  EXPECT_TRUE(form.statusBar()->currentMessage().isEmpty());
  EXPECT_FALSE(Connects(port_));

  // The gate is shut again before the start, otherwise the next stop could be over before the test
  // looks at it.
  open = false;
  form.MenuStartClick();
  // A restart is a stop followed by a start: Life() is 0 while the old queue worker lingers and
  // becomes 1 only when it is gone.
  form.MenuRebootClick();
  EXPECT_TRUE(form.Stopping());
  EXPECT_EQ(form.Life(), 0);
  open = true;
  ASSERT_TRUE(ProcessUntil([&] { return !form.Stopping(); }));
  EXPECT_EQ(form.Life(), 1);
  EXPECT_TRUE(Connects(port_));

  // Exit during a stop waits for it, then ends the program.
  open = false;
  form.MenuStopClick();
  form.MenuExitClick();
  // This wait is meant to run out: after 200 ms the window must still be open, because the stop
  // that the exit depends on is held up by the gate.
  EXPECT_FALSE(ProcessUntil([&] { return form.Closed(); }, 200));
  open = true;
  ASSERT_TRUE(ProcessUntil([&] { return form.Closed(); }));
  // The window settings are written even when the exit had to wait for a stop.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "pelmar.dat"));
}

TEST_F(MainFormTest, AnInstalledServiceRefusesTheStartAndGreysTheWindow) {
  // Set before Open(), because the window asks about the service as it starts.
  systemctl_.Show = kInstalled;
  TMainForm& form = Open();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "サービスに登録されている場合、サーバ起動は出来ません。");
  EXPECT_EQ(form.Life(), 0);
  EXPECT_FALSE(Connects(port_));
  EXPECT_FALSE(form.MenuView->isEnabled());
  EXPECT_FALSE(form.MenuTool->isEnabled());
  // Start and stop are refused alike, since the servers belong to the service. Only the service
  // command stays usable.
  for (const char* name : {"MenuStart", "PopupMenuStart", "MenuStop", "PopupMenuReboot"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_TRUE(Enabled("MenuService"));
  // The log and the tree both turn grey, which sets them apart from those of a window whose
  // servers are merely stopped.
  EXPECT_EQ(form.LogView().Widget()->palette().color(QPalette::Base), QColor(192, 192, 192));
  EXPECT_EQ(form.TreeView->palette().color(QPalette::Base), QColor(192, 192, 192));
  // The engine is loaded in stopped form, so the mailboxes are known.
  ASSERT_NE(form.Mail(), nullptr);
  EXPECT_NE(form.Mail()->GetBox("alice"), nullptr);
}

TEST_F(MainFormTest, StoppedWindowListsAndDeletesMessages) {
  std::string box = dir_ / "mbox/alice/";
  std::filesystem::create_directories(box);
  // Both messages are on disk before the window opens, so they are in the tree without a refill.
  // The base names sort in this order, and the test relies on it when it picks child 0 and child
  // 1.
  for (const char* base : {"1766400000aaaaaa", "1766400001aaaaab"}) {
    TDf df = TDf::Create("x@remote.example", "alice@example.com", "h", "127.0.0.1", "D");
    df.Status = TStatus::kReady;
    df.Size = 4;
    WriteAll(box + "DF_" + base, df.Text());
    WriteAll(box + "MF_" + base, "a\r\nb\r\n");
  }
  TMainForm& form = Open();
  form.Action("MenuDispMailBox")->trigger();
  EXPECT_EQ(form.TabControl->currentIndex(), 1);
  QTreeWidgetItem* alice = form.TreeView->topLevelItem(1)->child(0);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->text(0), "alice (2)");

  form.TreeView->setCurrentItem(alice->child(0));
  // The popup handler sets the enabled states for the selected node, so it has to run after the
  // selection and before the checks.
  form.MailBoxMenuPopup();
  EXPECT_FALSE(Enabled("MailBoxMenuDelete"));  // not while running
  EXPECT_TRUE(Enabled("MailBoxMenuProperty"));
  // The message text is copied to tmp under its base name with the ending .eml, and that copy is
  // what the OpenFile hook receives.
  form.MenuPropertyClick();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].toStdString(), dir_ / "tmp/1766400000aaaaaa.eml");
  EXPECT_EQ(ReadAll(dir_ / "tmp/1766400000aaaaaa.eml"), "a\r\nb\r\n");
  // A message whose text went meanwhile opens nothing, not an older copy.
  form.TreeView->setCurrentItem(alice->child(1));
  // This first click succeeds and leaves a copy in tmp. Only with that copy in place can the click
  // after the removal show that a stale file is neither opened nor kept.
  form.MenuPropertyClick();
  ASSERT_EQ(opened_.size(), 2u);
  std::filesystem::remove(box + "MF_1766400001aaaaab");
  form.MenuPropertyClick();
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/1766400001aaaaab.eml"));

  Finish(&TMainForm::MenuStopClick);
  // The node is fetched again because a pointer from before the stop may no longer belong to the
  // tree.
  alice = form.TreeView->topLevelItem(1)->child(0);
  form.TreeView->setCurrentItem(alice->child(0));
  form.MailBoxMenuPopup();
  ASSERT_TRUE(Enabled("MailBoxMenuDelete"));
  form.Action("MailBoxMenuDelete")->trigger();
  // Deleting changes three things together: the count in the box text, the message's node and the
  // file on disk.
  EXPECT_EQ(alice->text(0), "alice (1)");
  EXPECT_EQ(alice->childCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(box + "MF_1766400000aaaaaa"));
}

TEST_F(MainFormTest, WindowSettingsAreReadAtStartAndWrittenAtExit) {
  {
    // The inner block ends this object before the window opens the same file.
    TReg reg(dir_ / "pelmar.dat");
    reg.WriteInt("PlacementrcNormalPositionLeft", 100);
    reg.WriteInt("PlacementrcNormalPositionTop", 50);
    // Right and bottom are edges, not sizes: 900 - 100 and 650 - 50 give the 800 x 600 window
    // checked below.
    reg.WriteInt("PlacementrcNormalPositionRight", 900);
    reg.WriteInt("PlacementrcNormalPositionBottom", 650);
    reg.WriteInt("FontSize", 14);
    // The value 3 combines bold and italic.
    reg.WriteInt("FontStyle", 3);
    // Red is in the lowest byte, so 0x0000ff is pure red, QColor(255, 0, 0).
    reg.WriteInt("FontColor", 0x0000ff);
    reg.WriteInt("DispPage", 1);
  }
  TMainForm& form = Open();
  EXPECT_EQ(form.geometry(), QRect(100, 50, 800, 600));
  EXPECT_TRUE(form.Action("MenuDispMailBox")->isChecked());
  EXPECT_EQ(form.TabControl->currentIndex(), 1);
  QFont font = form.LogView().Widget()->font();
  EXPECT_EQ(font.pointSize(), 14);
  EXPECT_TRUE(font.bold());
  EXPECT_TRUE(font.italic());
  EXPECT_EQ(form.LogView().Widget()->palette().color(QPalette::Text), QColor(255, 0, 0));

  // Going back to the log page changes one setting, so the stored DispPage of 0 proves that the
  // exit wrote the current state and did not just leave the file alone.
  form.Action("MenuDispLog")->trigger();
  // A left-over temporary file: a normal exit removes the whole tmp directory with it.
  WriteAll(dir_ / "tmp/MF_left-over", "x");
  Finish(&TMainForm::MenuExitClick);
  EXPECT_TRUE(form.Closed());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp"));
  TReg reg(dir_ / "pelmar.dat");
  // The default of -1 would give away a value that is absent from the file.
  EXPECT_EQ(reg.ReadInt("DispPage", -1), 0);
  EXPECT_EQ(reg.ReadInt("FontSize", -1), 14);
  EXPECT_EQ(reg.ReadInt("FontStyle", -1), 3);
  EXPECT_EQ(reg.ReadInt("FontColor", -1), 0x0000ff);
  EXPECT_EQ(reg.ReadInt("PlacementrcNormalPositionLeft", -1), 100);
  EXPECT_EQ(reg.ReadInt("PlacementrcNormalPositionRight", -1), 900);
  EXPECT_EQ(reg.ReadInt("PlacementrcNormalPositionBottom", -1), 650);
  EXPECT_FALSE(reg.ReadString("FontName", "").empty());
  // With the form gone TearDown() has nothing left to exit.
  form_.reset();
}

TEST_F(MainFormTest, CloseWithoutATrayOnlyMinimises) {
  TMainForm& form = Open();
  ASSERT_TRUE(ProcessUntil([&] { return form.isVisible(); }));  // no tray: shown
  form.close();
  // Hidden, it could not be reached again.
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
  // Closing the window is not exiting: the program and its servers go on, and only the exit
  // command ends them.
  EXPECT_FALSE(form.Closed());
  EXPECT_EQ(form.Life(), 1);
}

TEST_F(MainFormTest, OnlyRunningServersHoldTheEngineLock) {
  // Constructing the lock object does not take the lock; that happens in Take(), which returns
  // false while somebody else holds the directory.
  TInstanceLock other(dir_.Path());
  TMainForm& form = Open();
  EXPECT_FALSE(other.Take());  // the window's servers hold the directory
  Finish(&TMainForm::MenuStopClick);
  // `other` keeps the lock from here to the end of the test and plays the second engine.
  ASSERT_TRUE(other.Take());
  // Another engine took the directory meanwhile: the start is refused.
  form.MenuStartClick();
  EXPECT_TRUE(form.StartRefused());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "２重起動は禁止されています。");
  EXPECT_EQ(form.Life(), 0);
  EXPECT_FALSE(Connects(port_));
  // Exit leaves the temporary files of the engine that runs.
  WriteAll(dir_ / "tmp/MF_in_progress", "x");
  // Compare the normal exit, which deletes tmp: a window whose start was refused must not, because
  // the files there belong to the engine holding the lock.
  Finish(&TMainForm::MenuExitClick);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tmp/MF_in_progress"));
}

TEST_F(MainFormTest, TheWindowBesideTheServiceTakesNoLock) {
  systemctl_.Show = kInstalled;
  TInstanceLock service(dir_.Path());
  ASSERT_TRUE(service.Take());
  TMainForm& form = Open();
  EXPECT_FALSE(form.StartRefused());
  // A single message, and it is about the service, not about a double start: the window never got
  // as far as trying for the lock.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "サービスに登録されている場合、サーバ起動は出来ません。");
  service.Release();
  // After the service has let go, the lock can be taken although the window is still open, so the
  // window does not hold it.
  TInstanceLock probe(dir_.Path());
  EXPECT_TRUE(probe.Take());
}

TEST_F(MainFormTest, IconShowsStateAndActivity) {
  TMainForm& form = Open();
  // Icon 0 stands for idle running servers, 2 to 4 are the pictures of the animation and 5 means
  // stopped.
  ASSERT_TRUE(ProcessUntil([&] { return form.IconIndex() == 0; }));
  // An SMTP session animates the icon while it runs.
  int session = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection alone counts as a session; nothing is sent. It stays open until the icon has
  // been seen moving.
  ASSERT_EQ(::connect(session, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(ProcessUntil([&] { return form.IconIndex() >= 2 && form.IconIndex() <= 4; }));
  ::close(session);
  ASSERT_TRUE(ProcessUntil([&] { return form.IconIndex() == 0; }));
  Finish(&TMainForm::MenuStopClick);
  ASSERT_TRUE(ProcessUntil([&] { return form.IconIndex() == 5; }));
}

TEST_F(MainFormTest, TheHomePageItemAndTheLogoNeedAnAddress) {
  struct TCase {
    const char* address;
    bool usable;
  } cases[] = {{"", false}, {"https://pelmar.example/", true}};
  for (const TCase& c : cases) {
    // The temporary object is gone at the end of the statement, before the window reads the file.
    TReg(dir_ / "pelmar.dat").WriteString("HomePage", c.address);
    TMainForm& form = Open();
    EXPECT_EQ(Enabled("MenuHomePage"), c.usable) << c.address;
    // The dialog gets the address as an argument, so it is tested apart from the menu item, which
    // depends on the stored value.
    auto about = MakeSettingsDialog(nullptr, "MenuAbout", dir_.Path(), form.Mail(), c.address);
    // The cast is unchecked and relies on "MenuAbout" yielding a TAboutDlg.
    EXPECT_EQ(static_cast<TAboutDlg*>(about.get())->Logo->isEnabled(), c.usable) << c.address;
    Finish(&TMainForm::MenuExitClick);
    // Without this reset the next Open() would build its window while this one still existed.
    form_.reset();
  }
}

TEST_F(MainFormTest, DialogsShowTheProgramIcon) {
  Open();
  // Icons cannot be compared directly, so their pictures are. Two null images would be equal as
  // well, hence the check that this one is not null.
  QImage icon = TMainForm::ProgramIcon().pixmap(32, 32).toImage();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage(), icon);
}

TEST_F(MainFormTest, TheFontDialogSetsTheColourThatIsStored) {
  TMainForm& form = Open();
  // MenuFontClick() does not return until the dialog is closed. The timer has to be set up first,
  // so that it fires inside the dialog's own event loop and can operate it from there.
  QTimer::singleShot(0, [] {
    // The cast gives null if another window, or none, is modal.
    auto* dialog = dynamic_cast<TFontDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    QFont font = dialog->SelectedFont();
    font.setPointSize(15);
    dialog->FontChooser->setCurrentFont(font);
    dialog->SetColor(QColor(0x12, 0x34, 0x56));  // what the colour button's choice does
    dialog->ButtonOk->click();
  });
  form.MenuFontClick();
  EXPECT_EQ(form.LogView().Widget()->palette().color(QPalette::Text), QColor(0x12, 0x34, 0x56));
  EXPECT_EQ(form.TreeView->palette().color(QPalette::Text), QColor(0x12, 0x34, 0x56));
  EXPECT_EQ(form.LogView().Widget()->font().pointSize(), 15);
  Finish(&TMainForm::MenuExitClick);
  TReg reg(dir_ / "pelmar.dat");
  // The stored number has blue in the highest byte and red in the lowest, so 12, 34, 56 in
  // hexadecimal becomes 0x563412.
  EXPECT_EQ(reg.ReadInt("FontColor", -1), 0x563412);
  EXPECT_EQ(reg.ReadInt("FontSize", -1), 15);
}

TEST_F(MainFormTest, SettingsItemsOpenTheirDialogs) {
  std::vector<QString> opened;
  TMainFormHooks hooks;
  hooks.UseTray = false;
  // The hook only notes the name. A real dialog would block the test until someone closed it.
  hooks.SettingsDialog = [&](QWidget*, const QString& name, const std::string& dataDir) {
    EXPECT_EQ(dataDir, dir_.Path());
    opened.push_back(name);
  };
  form_ = std::make_unique<TMainForm>(
      dir_.Path(), MakeMailServices(),
      TServiceControl("/p/pelmar", dir_.Path(), systemctl_.Runner(), dir_ / "units"), hooks);
  // The space inside the titles is the full-width one; an ordinary space would not match.
  const std::pair<const char*, const char*> dialogs[] = {
      {"MenuMailConfig", "SMTP/POP3サーバ　設定ダイアログ"},
      {"MenuUserConfig", "ユーザ　設定ダイアログ"},
      {"MenuAliasesConfig", "エリアス　設定ダイアログ"},
      {"MenuAutoMuaConfig", "自動受信　設定ダイアログ"},
      {"MenuHeaderConfig", "ヘッダ変換　設定ダイアログ"},
      {"MenuHostsConfig", "ホスト　設定ダイアログ"},
      {"MenuDnsConfig", "DNSサーバ　設定ダイアログ"},
      {"MenuAbout", "バージョン情報"}};
  for (const auto& [name, title] : dialogs) {
    form_->Action(name)->trigger();
    // The hook has replaced the real dialog, so the test builds it separately from the same name
    // to check its title.
    auto dialog = MakeSettingsDialog(form_.get(), name, dir_.Path(), form_->Mail(), {});
    ASSERT_NE(dialog, nullptr) << name;
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(title)) << name;
  }
  ASSERT_EQ(opened.size(), std::size(dialogs));
  // Each command has opened exactly one dialog, in the order in which they were triggered and
  // under its own name.
  for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], dialogs[i].first);
}

}  // namespace
}  // namespace pelmar
