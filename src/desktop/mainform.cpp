// The main window: lifecycle, menus, views, tray icon and window settings.
#include "desktop/mainform.h"

#include <sys/stat.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <ctime>
#include <filesystem>
#include <vector>

#include "app/engine.h"
#include "desktop/logview.h"
#include "desktop/servicedlg.h"
#include "desktop/settingsmenu.h"
#include "automua/automualist.h"
#include "dialogs/fontdlg.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/reg.h"
#include "mail/aliases.h"
#include "mail/mail.h"
#include "net/certinfo.h"
#include "net/socketthreadbase.h"
#include "store/tmp.h"

namespace pelmar {

namespace {

// Drives the servers from a desktop window: the constructor builds the views and menus, applies
// the stored settings, creates the engine and tries to start it. State lives in a few members
// (life_, activity_, viewDirty_, serviceRegistered_, stopper_), and DispInit derives the enabled
// menu entries and the visible page from them. Polling timers watch workers, box directories, tray
// and certificate, while icon and tree changes are posted to or made on the window thread. Stop,
// restart and exit go through StopThen, which ends the servers on a separate thread and runs the
// follow-up in StopDone; Shutdown then releases things in a fixed order.
const char kCaption[] = "Portable Smtp Server Pelmar3";
const char kRefusedStart[] = "サービスに登録されている場合、サーバ起動は出来ません。";
const char kStopping[] = "サーバ停止中...";
constexpr int kWidth = 660;
constexpr int kHeight = 316;

// kImageAnime is the base of three consecutive slots, 2 to 4, which is why the stopped image sits
// at 5. The array size of 6 in MakeImages depends on these values.
enum : int { kImageRunning = 0, kImageQueued = 1, kImageAnime = 2, kImageStopped = 5 };

// The window and tray icons: the state colours, and three animation frames
// with a mark going round.
std::array<QIcon, 6> MakeImages() {
  std::array<QIcon, 6> images;
  auto paint = [](QColor fill, int markAngle) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(fill);
    painter.setPen(QPen(Qt::black, 1.5));
    painter.drawEllipse(2, 2, 28, 28);
    painter.setBrush(Qt::white);
    painter.drawRect(8, 11, 16, 11);
    painter.drawLine(8, 11, 16, 17);
    painter.drawLine(24, 11, 16, 17);
    // A negative angle means a still image without the mark.
    if (markAngle >= 0) {
      painter.setPen(QPen(QColor(255, 200, 0), 4));
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. An
      // angle of 90 therefore starts at 1440, the top of the circle, and the span of 1440 covers a
      // quarter turn.
      painter.drawArc(3, 3, 26, 26, markAngle * 16, 90 * 16);
    }
    return QIcon(pixmap);
  };
  images[kImageRunning] = paint(QColor(40, 160, 60), -1);
  images[kImageQueued] = paint(QColor(40, 90, 200), -1);
  images[kImageAnime] = paint(QColor(40, 160, 60), 90);
  // 330 is 120 degrees clockwise from 90, and 210 is another 120 on, so playing the slots in index
  // order turns the mark clockwise.
  images[kImageAnime + 1] = paint(QColor(40, 160, 60), 330);
  images[kImageAnime + 2] = paint(QColor(40, 160, 60), 210);
  images[kImageStopped] = paint(QColor(150, 150, 150), -1);
  return images;
}

TTreeIcons MakeTreeIcons(QStyle* style) {
  return {style->standardIcon(QStyle::SP_FileIcon), style->standardIcon(QStyle::SP_DriveNetIcon),
          style->standardIcon(QStyle::SP_DirIcon), style->standardIcon(QStyle::SP_BrowserReload)};
}

// Font colour of the settings: 0x00BBGGRR, negative for the system colour.
QColor ColorOf(int value) {
  // Red is in the lowest byte: 0x00C80A14 gives red 20, green 10, blue 200. A negative value isn't
  // handled here, so callers test the sign first.
  return QColor(value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff);
}

int StyleBits(const QFont& font) {
  // Packs the style into one stored number: bold and underlined gives 1 + 4 = 5. ApplyStyleBits
  // must use the same bits, or stored settings would come back as another style.
  return (font.bold() ? 1 : 0) | (font.italic() ? 2 : 0) | (font.underline() ? 4 : 0) |
         (font.strikeOut() ? 8 : 0);
}

void ApplyStyleBits(QFont& font, int bits) {
  // Sets all four attributes either way, so a stored 0 also clears a style the widget's default
  // font may have had.
  font.setBold(bits & 1);
  font.setItalic(bits & 2);
  font.setUnderline(bits & 4);
  font.setStrikeOut(bits & 8);
}

// The auto-receive entry shares Ctrl+A with the aliases entry, which comes
// first in the menu and so takes the key while it is enabled.
const char kAutoMuaCaption[] = "自動受信 処理開始";

}  // namespace

QIcon TMainForm::ProgramIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/pelmar-%1.png").arg(size), QSize(size, size));
  return icon;
}

TMainForm::TMainForm(std::string dataDir, TMailServices services, TServiceControl serviceControl,
                     TMainFormHooks hooks)
    : dataDir_(std::move(dataDir)),
      tmpDir_(dataDir_ + "tmp/"),
      services_(std::move(services)),
      serviceControl_(std::move(serviceControl)),
      hooks_(std::move(hooks)),
      engineLock_(dataDir_) {
  setWindowTitle(QString::fromUtf8(kCaption));
  // Dialogs and message boxes show the program's icon.
  QApplication::setWindowIcon(ProgramIcon());
  images_ = MakeImages();
  treeIcons_ = MakeTreeIcons(style());
  ::mkdir(tmpDir_.c_str(), 0700);

  // The order matters from here on: the menus and settings use the views, the log needs logView_
  // as its screen, and ApplySettings looks up actions and reads reg_, so it comes after all of
  // them.
  BuildViews();
  BuildMenus();
  log_ = std::make_unique<TLog>(&life_, logView_.get(), TLog::kScreenLimit);
  reg_ = std::make_unique<TReg>(dataDir_ + "pelmar.dat");
  ApplySettings();
  SetIcon(kImageStopped);

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, &TMainForm::OnTimer);
  timerAnime_ = new QTimer(this);
  timerAnime_->setInterval(200);
  connect(timerAnime_, &QTimer::timeout, this, &TMainForm::OnTimerAnime);
  // Sessions and deliveries are seen from here: the registry's workers
  // beyond the listeners, and the directories of the boxes.
  activityPoll_ = new QTimer(this);
  activityPoll_->setInterval(500);
  connect(activityPoll_, &QTimer::timeout, this, &TMainForm::OnActivityPoll);
  // A tray can start (or end) after the program: the icon follows it.
  trayPoll_ = new QTimer(this);
  trayPoll_->setInterval(1000);
  connect(trayPoll_, &QTimer::timeout, this, &TMainForm::UpdateTray);
  // The certificate's state is the engine's to tell: looked at every second.
  certificatePoll_ = new QTimer(this);
  certificatePoll_->setInterval(1000);
  connect(certificatePoll_, &QTimer::timeout, this, &TMainForm::ShowCertificateState);
  certificatePoll_->start();

  // The engine is given pointers to life_, the log and services_, so these exist before it, and
  // Shutdown destroys the engine ahead of the log.
  engine_ = std::make_unique<TEngine>(&life_, log_.get(), dataDir_, &services_);
  ServerInit(true);
  timer_->start();
  activityPoll_->start();
}

// Shutdown does nothing when the exit path has already run it. Otherwise it joins a stop still
// under way, since destroying a joinable std::thread would end the program.
TMainForm::~TMainForm() { Shutdown(); }

void TMainForm::BuildViews() {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  pages_ = new QStackedWidget(central);
  logView_ = std::make_unique<TLogView>(pages_);
  TreeView = new QTreeWidget(pages_);
  TreeView->setHeaderHidden(true);
  // Long message lines scroll instead of being cut short.
  TreeView->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  TreeView->header()->setStretchLastSection(false);
  TreeView->setIconSize(QSize(20, 20));
  TreeView->setIndentation(23);
  TreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeView->setContextMenuPolicy(Qt::CustomContextMenu);
  pages_->addWidget(logView_->Widget());
  pages_->addWidget(TreeView);
  TabControl = new QTabBar(central);
  TabControl->setShape(QTabBar::RoundedSouth);
  TabControl->addTab(QStringLiteral("Log(F1)"));
  TabControl->addTab(QStringLiteral("mail (F2)"));
  layout->addWidget(pages_);
  layout->addWidget(TabControl, 0, Qt::AlignLeft);
  setCentralWidget(central);
  setStatusBar(new QStatusBar(this));

  // ShowPage sets the tab index itself, which can emit this signal again. The nested call finds
  // the index unchanged, so no further signal follows and the recursion ends there.
  connect(TabControl, &QTabBar::currentChanged, this, [this](int page) { ShowPage(page); });
  connect(TreeView, &QTreeWidget::itemDoubleClicked, this, [this] { MenuPropertyClick(); });
  connect(TreeView, &QTreeWidget::itemClicked, this, [this] { DispInit(false); });
  // The menu's commands work on the current item, so the node under the pointer is made current
  // first; a click on empty space keeps the earlier selection. MailBoxMenuPopup must run before
  // the menu appears because it sets which entries are enabled.
  connect(TreeView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (QTreeWidgetItem* node = TreeView->itemAt(at)) TreeView->setCurrentItem(node);
    MailBoxMenuPopup();
    MaillBoxMenu->popup(TreeView->viewport()->mapToGlobal(at));
  });
}

// Creates a menu entry and registers it under its object name, the key that Action() looks up. The
// names must be unique, since a repeated one would replace the earlier entry in actions_. A null
// handler leaves the connection to the caller.
QAction* TMainForm::AddItem(QMenu* menu, const char* name, const char* caption,
                            QKeySequence shortcut, void (TMainForm::*handler)()) {
  auto* action = menu->addAction(QString::fromUtf8(caption));
  action->setObjectName(QString::fromUtf8(name));
  action->setShortcut(shortcut);
  if (handler) connect(action, &QAction::triggered, this, handler);
  actions_[action->objectName()] = action;
  return action;
}

void TMainForm::BuildMenus() {
  QMenuBar* bar = menuBar();
  MenuFile = bar->addMenu(QStringLiteral("ファイル(&F)"));
  AddItem(MenuFile, "MenuExit", "終了(&X)", {}, &TMainForm::MenuExitClick);

  MenuView = bar->addMenu(QStringLiteral("表示(&V)"));
  // An action group is exclusive by default, so checking one page entry unchecks the other.
  // DispInit and StoreSettings rely on this when they read just one of the two check marks.
  auto* pages = new QActionGroup(this);
  QAction* log = AddItem(MenuView, "MenuDispLog", "ログ", Qt::Key_F1, nullptr);
  QAction* box = AddItem(MenuView, "MenuDispMailBox", "メールボックス", Qt::Key_F2, nullptr);
  for (QAction* page : {log, box}) {
    page->setCheckable(true);
    pages->addAction(page);
  }
  log->setChecked(true);
  connect(log, &QAction::triggered, this, [this] { ShowPage(0); });
  connect(box, &QAction::triggered, this, [this] { ShowPage(1); });
  AddItem(MenuView, "MenuLogClear", "ログ画面のクリア", Qt::CTRL | Qt::Key_Z,
          &TMainForm::MenuLogClearClick);
  AddItem(MenuView, "MenuFont", "フォント(&F)...", Qt::CTRL | Qt::Key_F, &TMainForm::MenuFontClick);
  AddItem(MenuView, "MenuDispAliases", "エリアス表示(&A)", Qt::CTRL | Qt::Key_A,
          &TMainForm::MenuDispAliasesClick);
  AddItem(MenuView, "MenuProperty", "プロパティ", {}, &TMainForm::MenuPropertyClick);

  MenuSetting = bar->addMenu(QStringLiteral("設定(&S)"));
  const std::pair<const char*, const char*> dialogs[] = {
      {"MenuMailConfig", "SMTP/POP3 サーバ(&S)..."}, {"MenuUserConfig", "ユーザ(&U)..."},
      {"MenuAliasesConfig", "エリアス(&A)..."},      {"MenuAutoMuaConfig", "自動受信(&R)..."},
      {"MenuHeaderConfig", "ヘッダ変換(&H)..."},     {"MenuHostsConfig", "ホスト(&H)..."},
      {"MenuDnsConfig", "DNSサーバ(&D)..."}};
  // These entries share one handler and differ by object name, which OpenSettings passes on to
  // choose the dialog. Renaming an entry here therefore changes which dialog is asked for.
  for (const auto& [name, caption] : dialogs) {
    QAction* item = AddItem(MenuSetting, name, caption, {}, nullptr);
    connect(item, &QAction::triggered, this, [this, item] { OpenSettings(item->objectName()); });
  }
  AddItem(MenuSetting, "MenuService", "サービス(&N)...", {}, &TMainForm::MenuServiceClick);

  MenuTool = bar->addMenu(QStringLiteral("ツール(&T)"));
  AddItem(MenuTool, "MenuSendAll", "QUEUE 処理開始", Qt::CTRL | Qt::Key_Q,
          &TMainForm::MenuSendAllClick);
  AddItem(MenuTool, "MenuAutoMuaStart", kAutoMuaCaption, Qt::CTRL | Qt::Key_A,
          &TMainForm::MenuAutoMuaStartClick);
  AddItem(MenuTool, "MenuStart", "サーバ起動", Qt::CTRL | Qt::Key_S, &TMainForm::MenuStartClick);
  AddItem(MenuTool, "MenuStop", "サーバ停止", Qt::CTRL | Qt::Key_E, &TMainForm::MenuStopClick);
  AddItem(MenuTool, "MenuReboot", "サーバ再起動", Qt::CTRL | Qt::Key_R,
          &TMainForm::MenuRebootClick);

  MenuHelp = bar->addMenu(QStringLiteral("ヘルプ(&H)"));
  AddItem(MenuHelp, "MenuHomePage", "ホームページ(&H)", {}, &TMainForm::MenuHomePageClick);
  AddItem(MenuHelp, "MenuAbout", "Pelmar について(&A)...", {}, &TMainForm::MenuAboutClick);

  PopupMenu = new QMenu(this);
  QAction* open =
      AddItem(PopupMenu, "PopupMenuOpen", "Pelmarを開く(&O)", {}, &TMainForm::ShowWindowFront);
  PopupMenu->setDefaultAction(open);
  AddItem(PopupMenu, "PopupMenuSendAll", "QUEUE 処理開始", {}, &TMainForm::MenuSendAllClick);
  AddItem(PopupMenu, "PopupMenuAutoMuaStart", kAutoMuaCaption, {},
          &TMainForm::MenuAutoMuaStartClick);
  AddItem(PopupMenu, "PopupMenuStart", "サーバ起動", {}, &TMainForm::MenuStartClick);
  AddItem(PopupMenu, "PopupMenuStop", "サーバ停止", {}, &TMainForm::MenuStopClick);
  AddItem(PopupMenu, "PopupMenuReboot", "サーバ再起動", {}, &TMainForm::MenuRebootClick);
  AddItem(PopupMenu, "PopupMenuExit", "終了(&X)", {}, &TMainForm::MenuExitClick);

  MaillBoxMenu = new QMenu(this);
  AddItem(MaillBoxMenu, "MailBoxMenuDelete", "削除", {}, &TMainForm::MailBoxMenuDeleteClick);
  AddItem(MaillBoxMenu, "MailBoxMenuProperty", "プロパティ", {}, &TMainForm::MenuPropertyClick);
}

// Gives null for an unknown name. The callers in this class use the result unchecked, so a name
// they pass must match one given to AddItem exactly.
QAction* TMainForm::Action(const QString& name) const {
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

// Null before the engine is built and again after Shutdown has reset it. Timers and view updates
// can run at both times, so callers test the result.
TMail* TMainForm::Mail() const { return engine_ ? engine_->Mail() : nullptr; }

void TMainForm::ApplySettings() {
  QRect screen(0, 0, 1024, 768);
  if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->availableGeometry();
  QRect rect(QPoint(0, 0), QSize(kWidth, kHeight));
  rect.moveCenter(screen.center());
  int left = reg_->ReadInt("PlacementrcNormalPositionLeft", rect.left());
  int top = reg_->ReadInt("PlacementrcNormalPositionTop", rect.top());
  // The defaults for right and bottom follow the left and top that were read, so a store with just
  // a position keeps the standard size. With nothing stored and a 1024 by 768 screen, the centred
  // window gets left 182, top 226, right 842 and bottom 542.
  int right = reg_->ReadInt("PlacementrcNormalPositionRight", left + kWidth);
  int bottom = reg_->ReadInt("PlacementrcNormalPositionBottom", top + kHeight);
  // An empty or inverted stored rectangle is dropped for the centred default.
  if (right > left && bottom > top) setGeometry(left, top, right - left, bottom - top);
  else setGeometry(rect);

  QFont font = logView_->Widget()->font();
  std::string name = reg_->ReadString("FontName", "");
  if (!name.empty()) font.setFamily(DisplayText(name));
  // Sizes of zero or less are skipped: Qt reports a point size of -1 for a font sized in pixels,
  // and StoreSettings may have written that.
  int size = reg_->ReadInt("FontSize", 11);
  if (size > 0) font.setPointSize(size);
  ApplyStyleBits(font, reg_->ReadInt("FontStyle", 0));
  fontColor_ = reg_->ReadInt("FontColor", 0);
  SetLogFont(font);
  homePage_ = reg_->ReadString("HomePage", "");
  // Without an address the item would do nothing.
  Action("MenuHomePage")->setEnabled(!homePage_.empty());
  if (reg_->ReadInt("DispPage", 0) == 1) Action("MenuDispMailBox")->setChecked(true);
  int page = Action("MenuDispMailBox")->isChecked() ? 1 : 0;
  // Moving the tab to page 1 emits currentChanged and so runs ShowPage and DispInit while the
  // engine doesn't exist yet. They cope because Mail() is null then and the tree is left unfilled.
  TabControl->setCurrentIndex(page);
  pages_->setCurrentIndex(page);
}

// Gives the log and the tree the same font and colour. It reads fontColor_, so a new colour has to
// be stored there before the call.
void TMainForm::SetLogFont(const QFont& font) {
  for (QWidget* view :
       {static_cast<QWidget*>(logView_->Widget()), static_cast<QWidget*>(TreeView)}) {
    view->setFont(font);
    QPalette palette = view->palette();
    if (fontColor_ >= 0) palette.setColor(QPalette::Text, ColorOf(fontColor_));
    view->setPalette(palette);
  }
}

void TMainForm::StoreSettings() {
  // The normal geometry is the one outside the minimised or maximised state, so leaving the
  // program in such a state doesn't store that size for the next start.
  QRect rect = normalGeometry().isValid() ? normalGeometry() : geometry();
  reg_->WriteInt("PlacementrcNormalPositionLeft", rect.left());
  // Right and bottom are stored as position plus size, because QRect::right() is one less than
  // that. ApplySettings subtracts them again, so left 182 and width 660 are stored as 182 and 842
  // and give 660 back.
  reg_->WriteInt("PlacementrcNormalPositionRight", rect.left() + rect.width());
  reg_->WriteInt("PlacementrcNormalPositionTop", rect.top());
  reg_->WriteInt("PlacementrcNormalPositionBottom", rect.top() + rect.height());
  QFont font = logView_->Widget()->font();
  reg_->WriteInt("FontSize", font.pointSize());
  reg_->WriteInt("FontColor", fontColor_);
  reg_->WriteString("FontName", SystemText(font.family()));
  reg_->WriteInt("FontStyle", StyleBits(font));
  reg_->WriteInt("DispPage", Action("MenuDispMailBox")->isChecked() ? 1 : 0);
}

// Starts or stops the engine and then brings the whole window in line with the result. A refused
// start isn't an early return: it goes on as a stop, so the menus, tree and icon still end in a
// consistent stopped state.
void TMainForm::ServerInit(bool start) {
  if (start) {
    serviceRegistered_ = serviceControl_.Query().Installed;
    // The lock is tried just when no service is registered, so an installed service is reported as
    // such and not as a second copy.
    startRefused_ = !serviceRegistered_ && !engineLock_.Take();
    if (serviceRegistered_ || startRefused_) {
      QString text = QString::fromUtf8(serviceRegistered_ ? kRefusedStart : kSecondCopyRefused);
      if (hooks_.Message) hooks_.Message(this, text);
      else QMessageBox::critical(this, QStringLiteral("Pelmar"), text);
      start = false;
    }
  }
  // The commands are disabled while the engine changes state; DispInit below enables those that
  // fit the new state.
  for (const char* name : {"MenuStart", "MenuStop", "MenuReboot", "PopupMenuStart", "PopupMenuStop",
                           "PopupMenuReboot"})
    Action(name)->setEnabled(false);
  engine_->ServerInit(start);
  // Released after the engine has gone through its stop, so another program can't take the data
  // directory while servers here are still ending.
  if (!start) engineLock_.Release();
  TMail* mail = Mail();
  // The workers present right after the start are taken as the idle level. OnActivityPoll
  // subtracts them: with a baseline of 3, a count of 5 shows as 2 active workers.
  baselineWorkers_ = mail && mail->Registry() ? mail->Registry()->WorkerCount() : 0;
  // The account count is cached because AccountCount loads the list anew at every call, whereas
  // DispInit runs on every click in the tree.
  accounts_ = AccountCount();
  boxStamp_ = BoxStamp();
  viewDirty_.store(1);
  DispInit(true);
  AnimeIcon(0);
}

int TMainForm::AccountCount() const {
  TAutoMuaList accounts;
  std::vector<std::pair<int, std::string>> messages;
  accounts.Load(dataDir_, messages);
  return accounts.Count();
}

// Recomputes the page, menu states and colours from the current state, so it can be called at any
// time on the window thread. With sw set, the tree is rebuilt even if it is hidden or unchanged.
void TMainForm::DispInit(bool sw) {
  bool logShown = Action("MenuDispLog")->isChecked();
  pages_->setCurrentIndex(logShown ? 0 : 1);
  TabControl->setCurrentIndex(logShown ? 0 : 1);

  bool running = life_.Alive();
  // Stopping is tested as well as running, so that Start and the service dialog remain disabled
  // until the stopper thread has been joined.
  bool stopping = Stopping();
  bool usable = !serviceRegistered_;
  TMail* mail = Mail();
  bool aliases = running && mail && mail->Aliases().Count() > 0;
  bool accounts = running && accounts_ > 0;
  Action("MenuService")->setEnabled(!running && !stopping);
  for (const char* name : {"MenuDispLog", "MenuDispMailBox", "MenuLogClear", "MenuFont"})
    Action(name)->setEnabled(usable);
  Action("MenuDispAliases")->setEnabled(aliases && usable);
  for (QString prefix : {"Menu", "PopupMenu"}) {
    // The tray menu's entries follow the same rules as the greyed menu's.
    Action(prefix + "Start")->setEnabled(!running && !stopping && usable);
    Action(prefix + "Stop")->setEnabled(running && usable);
    Action(prefix + "Reboot")->setEnabled(running && usable);
    Action(prefix + "SendAll")->setEnabled(running && usable);
    Action(prefix + "AutoMuaStart")->setEnabled(accounts && usable);
  }
  // Ctrl+A goes to the aliases entry while it is enabled (it comes first).
  QAction* autoMua = Action("MenuAutoMuaStart");
  bool sharedKey = Action("MenuDispAliases")->isEnabled();
  // Two enabled actions with the same shortcut would be ambiguous to Qt and neither would fire, so
  // the auto-receive entry gives up its key while the aliases entry is enabled. The text after the
  // tab still shows Ctrl+A in the menu's shortcut column.
  autoMua->setShortcut(sharedKey ? QKeySequence() : QKeySequence(Qt::CTRL | Qt::Key_A));
  autoMua->setText(QString::fromUtf8(kAutoMuaCaption) + (sharedKey ? "\tCtrl+A" : ""));
  MenuView->setEnabled(usable);
  MenuTool->setEnabled(usable);
  for (QWidget* view :
       {static_cast<QWidget*>(logView_->Widget()), static_cast<QWidget*>(TreeView)}) {
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, serviceRegistered_
                                         ? QColor(192, 192, 192)
                                         : QApplication::palette().color(QPalette::Base));
    view->setPalette(palette);
  }
  // While a service is registered the servers don't run in this window, so the log and tree are
  // emptied; TreeViewInit also refuses to fill the tree then.
  if (serviceRegistered_) {
    logView_->Clear();
    TreeView->clear();
  }
  bool message = !logShown && mail && ResolveSelection(TreeView->currentItem(), *mail).Box;
  Action("MenuProperty")->setEnabled(message && usable);
  TreeViewInit(sw);
}

void TMainForm::TreeViewInit(bool sw) {
  // An unforced call rebuilds just when the mailbox page is shown and something changed. Otherwise
  // viewDirty_ stays set, and the rebuild happens when the page is next opened.
  if (!sw && (pages_->currentIndex() != 1 || viewDirty_.load() == 0)) return;
  TMail* mail = Mail();
  if (!mail || displaying_ || serviceRegistered_) return;
  displaying_ = true;
  // Cleared before the fill, not after: a change reported by a worker during the fill sets it
  // again and leads to another rebuild instead of being lost.
  viewDirty_.store(0);
  FillMailTree(TreeView, *mail, treeIcons_);
  displaying_ = false;
}

void TMainForm::ShowPage(int page) {
  Action(page == 1 ? "MenuDispMailBox" : "MenuDispLog")->setChecked(true);
  TabControl->setCurrentIndex(page);
  DispInit(false);
}

// A worker's notification: the count changes at once, the icon on the
// window thread.
void TMainForm::AnimeIcon(int delta) {
  // The posted part reads the current values and not the delta, so several notifications in a row
  // settle on the latest state, and the repeats return at the comparison. A delta of 0 is a plain
  // request to look again, used after starts and stops.
  activity_.fetch_add(delta);
  QMetaObject::invokeMethod(
      this,
      [this] {
        int count = activity_.load();
        int life = life_.Alive();
        bool ready = life == 1 && QueueHasReady();
        if (count == shownActivity_ && life == shownLife_ && ready == shownQueueReady_) return;
        shownActivity_ = count;
        shownLife_ = life;
        shownQueueReady_ = ready;
        // While there is activity the animation timer owns the icon. A still image is set once the
        // count is back to 0, after the timer is stopped so that it can't overwrite it.
        if (count != 0) {
          if (!timerAnime_->isActive()) timerAnime_->start();
          return;
        }
        timerAnime_->stop();
        SetIcon(life == 1 ? (ready ? kImageQueued : kImageRunning) : kImageStopped);
      },
      Qt::QueuedConnection);
}

void TMainForm::Redisplay() {
  QMetaObject::invokeMethod(
      this, [this] { DispInit(false); }, Qt::QueuedConnection);
}

void TMainForm::MailboxChanged() { viewDirty_.store(1); }

bool TMainForm::QueueHasReady() const {
  TMail* mail = Mail();
  TOneBox* queue = mail ? mail->GetQueue() : nullptr;
  if (!queue) return false;
  std::vector<TMList> list;
  return queue->GetMList(list, false) > 0;
}

void TMainForm::SetIcon(int index) {
  // The index is kept even without a tray, so that UpdateTray can give a tray icon created later
  // the right picture.
  iconIndex_ = index;
  setWindowIcon(images_[index]);
  if (tray_) tray_->setIcon(images_[index]);
}

void TMainForm::OnTimerAnime() {
  // The four-step counter plays three frames: steps 1, 2 and 0 show frames 0, 1 and 2, and step 3
  // changes nothing. Frame 1 therefore stays for two ticks, 400 ms.
  animeCounter_ = (animeCounter_ + 1) % 4;
  if (animeCounter_ < 3) SetIcon(kImageAnime + (animeCounter_ + 2) % 3);
}

// The stamp of the boxes' directories: it changes when a message is stored
// or removed in any of them.
std::string TMainForm::BoxStamp() const {
  // Joins the modification times of the queue's and the boxes' directories. A time of 100 s and 5
  // ns becomes "100.5;", which is no decimal fraction but is enough, as stamps are just compared
  // for equality. A directory that can't be read adds nothing.
  TMail* mail = Mail();
  if (!mail) return {};
  std::string stamp;
  auto add = [&stamp](const std::string& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0)
      stamp +=
          Format("%lld.%ld;", static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
  };
  if (TOneBox* queue = mail->GetQueue()) add(queue->Dir());
  for (int i = 0; i < mail->Boxes().Count(); ++i) add(mail->Boxes().Box(i)->Dir());
  return stamp;
}

void TMainForm::OnActivityPoll() {
  TMail* mail = Mail();
  if (!mail) return;
  TSocketThreadBase* registry = mail->Registry();
  // Fewer workers than the baseline, or no registry, counts as no activity, so the shown count
  // can't go negative here.
  int workers = registry ? std::max(0, registry->WorkerCount() - baselineWorkers_) : 0;
  std::string stamp = BoxStamp();
  bool changed = stamp != boxStamp_;
  // The queue is listed again only when something may have changed it.
  if (changed || workers != activity_.load()) AnimeIcon(workers - activity_.load());
  if (changed) {
    boxStamp_ = stamp;
    MailboxChanged();
    TreeViewInit(false);
  }
}

void TMainForm::OnTimer() {
  timer_->stop();
  // Must come before the test below, since it decides whether tray_ exists.
  UpdateTray();
  // Without a tray the window is the only way to reach the program.
  if (tray_) hide();
  else show();
  if (hooks_.UseTray) trayPoll_->start();
}

void TMainForm::UpdateTray() {
  bool available = hooks_.UseTray && QSystemTrayIcon::isSystemTrayAvailable();
  if (available && !tray_) {
    tray_ = new QSystemTrayIcon(images_[iconIndex_], this);
    tray_->setToolTip(QStringLiteral("Pelmar"));
    tray_->setContextMenu(PopupMenu);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
              if (why == QSystemTrayIcon::DoubleClick) ShowWindowFront();
            });
    tray_->show();
  } else if (!available && tray_) {
    // The tray icon doesn't own its context menu; PopupMenu belongs to the window and is used
    // again if a tray comes back.
    delete tray_;
    tray_ = nullptr;
    if (!isVisible()) ShowWindowFront();
  }
}

// A certificate near its end is in the tray's tip and, once, its balloon; a
// failed renewal stays in the status bar until one succeeds.
void TMainForm::ShowCertificateState() {
  // While the servers aren't running an empty state is used, which takes back the warning and the
  // failure text.
  TMail* mail = Mail();
  const TMail::TCertificateState state =
      mail && life_.Alive() ? mail->CertificateState() : TMail::TCertificateState();
  QString tip = QStringLiteral("Pelmar");
  QString notice;
  if (state.ExpiryWarned(std::time(nullptr))) {
    const QString date = QString::fromStdString(CertificateDate(state.NotAfter));
    tip += QStringLiteral("\n証明書の有効期限: ") + date;
    notice = QStringLiteral("サーバ証明書の有効期限が近づいています (") + date + QLatin1Char(')');
  }
  // The status bar's other texts (stopping) are left alone.
  const QString problem = state.Problem.empty() ? QString()
                                                : QStringLiteral("証明書の取得に失敗しました: ") +
                                                      QString::fromStdString(state.Problem);
  if (!problem.isEmpty() && statusBar()->currentMessage() != problem)
    statusBar()->showMessage(problem);
  else if (problem.isEmpty() && !certificateProblem_.isEmpty() &&
           statusBar()->currentMessage() == certificateProblem_)
    statusBar()->clearMessage();
  certificateProblem_ = problem;
  // Returns before certificateNotice_ is updated, so a warning that arises without a tray still
  // gets its balloon when one appears.
  if (!tray_) return;
  tray_->setToolTip(tip);
  // The text contains the date, so the same warning isn't repeated every second, but a different
  // expiry date raises a new balloon. An empty notice resets the memory, and the warning can then
  // show again after a restart.
  if (!notice.isEmpty() && notice != certificateNotice_)
    tray_->showMessage(QStringLiteral("Pelmar"), notice, QSystemTrayIcon::Warning);
  certificateNotice_ = notice;
}

void TMainForm::ShowWindowFront() {
  showNormal();
  raise();
  activateWindow();
}

void TMainForm::MenuStopClick() {
  StopThen([this] { ServerInit(false); });
}

void TMainForm::MenuRebootClick() {
  StopThen([this] { ServerInit(true); });
}

// The servers end on their own thread, since their workers can take a while
// to notice; `next` then runs on the window thread. A later request (Exit
// during a stop) replaces the one that waits.
void TMainForm::StopThen(std::function<void()> next) {
  // Stored before the check, so a request made during a stop replaces the follow-up without
  // starting a second thread. Exit during a restart thus ends the program instead of starting the
  // servers again.
  afterStop_ = std::move(next);
  if (Stopping()) return;
  // The closure takes over the detached parts, and the explicit reset ends them on this thread
  // before StopDone is posted. Without it they would be destroyed after the post, and the window
  // thread would wait for them in join().
  stopper_ = std::thread([this, parts = engine_->Detach()]() mutable {
    parts.reset();
    QMetaObject::invokeMethod(this, &TMainForm::StopDone, Qt::QueuedConnection);
  });
  statusBar()->showMessage(QString::fromUtf8(kStopping));
  DispInit(false);
  AnimeIcon(0);
}

void TMainForm::StopDone() {
  // Shutdown may already have joined the thread while this call was still queued; there is nothing
  // left to do then.
  if (!stopper_.joinable()) return;
  stopper_.join();
  statusBar()->clearMessage();
  // Joined above first, so Stopping() is false when the follow-up runs. The member is emptied
  // before the call, which lets the follow-up request another stop without its own function being
  // overwritten as it runs.
  std::exchange(afterStop_, {})();
}

void TMainForm::MenuSendAllClick() {
  if (TMail* mail = Mail(); mail && life_.Alive()) mail->QueueDisposal();
}

void TMainForm::MenuAutoMuaStartClick() {
  if (TMail* mail = Mail(); mail && life_.Alive()) mail->AutoMuaDisposal();
}

void TMainForm::MenuExitClick() {
  // Tells closeEvent that this close is a real exit and not a request to hide the window.
  closeFlag_ = true;
  close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // The quit that ends the exit closes the windows first.
  if (closed_) {
    event->accept();
    return;
  }
  // The close is refused even for an exit: the window has to stay alive until StopDone runs the
  // follow-up. Shutdown then sets closed_, so the close caused by quit() is accepted.
  event->ignore();
  if (!closeFlag_) {
    // Hidden without a tray, the program could not be reached again.
    if (tray_) hide();
    else showMinimized();
    return;
  }
  StopThen([this] {
    Shutdown();
    QCoreApplication::quit();
  });
}

// Runs once, from the exit or from the destructor. The polls stop first, then the stopper thread
// and the engine end, and the log goes after them. The settings are written while the widgets they
// are read from still exist.
void TMainForm::Shutdown() {
  if (closed_) return;
  closed_ = true;
  activityPoll_->stop();
  trayPoll_->stop();
  timerAnime_->stop();
  if (stopper_.joinable()) stopper_.join();
  engine_.reset();
  StoreSettings();
  if (tray_) tray_->hide();
  log_.reset();
  // The folder is shared with an engine that runs beside this window.
  if (engineLock_.Take()) TTmp(dataDir_).RemoveAll();
  engineLock_.Release();
}

void TMainForm::MailBoxMenuPopup() {
  TMail* mail = Mail();
  bool message = mail && ResolveSelection(TreeView->currentItem(), *mail).Box;
  // Messages can be deleted only while the servers are stopped and none are still ending.
  Action("MailBoxMenuDelete")->setEnabled(message && !life_.Alive() && !Stopping());
  Action("MailBoxMenuProperty")->setEnabled(message);
}

void TMainForm::MailBoxMenuDeleteClick() {
  TMail* mail = Mail();
  QTreeWidgetItem* node = TreeView->currentItem();
  if (!mail || !node || life_.Alive()) return;
  TSelectedMail selected = ResolveSelection(node, *mail);
  if (!selected.Box || !selected.Box->DeleteMail(selected.Base)) return;
  // The parent is read before the node is deleted, as the node can't be asked afterwards. Deleting
  // it also takes it out of the tree, so no full rebuild is needed.
  QTreeWidgetItem* boxNode = node->parent();
  RecountNode(boxNode, *mail);
  delete node;
  // Takes the deletion into the stamp, so the next poll doesn't mistake it for an outside change
  // and rebuild the tree.
  boxStamp_ = BoxStamp();
}

void TMainForm::MenuPropertyClick() {
  TMail* mail = Mail();
  if (!mail) return;
  TSelectedMail selected = ResolveSelection(TreeView->currentItem(), *mail);
  if (!selected.Box) return;
  // The viewer gets a copy, not the stored message: base name "abc" is read from "MF_abc" in the
  // box and opened as "tmp/abc.eml". The extension lets the system choose the mail program.
  std::string copy = tmpDir_ + selected.Base + ".eml";
  std::error_code error;
  // Its result isn't examined; copy_file sets the same error variable again and fails if the
  // folder is missing.
  std::filesystem::create_directories(tmpDir_, error);
  std::filesystem::copy_file(selected.Box->Dir() + "MF_" + selected.Base, copy,
                             std::filesystem::copy_options::overwrite_existing, error);
  // A message taken meanwhile, or still being stored, has no text to show;
  // an earlier copy of it would show what is no longer there.
  if (error) {
    std::filesystem::remove(copy, error);
    return;
  }
  QString path = QString::fromStdString(copy);
  if (hooks_.OpenFile) hooks_.OpenFile(path);
  else QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void TMainForm::MenuFontClick() {
  QColor shown =
      fontColor_ >= 0 ? ColorOf(fontColor_) : logView_->Widget()->palette().color(QPalette::Text);
  TFontDlg dialog(this, logView_->Widget()->font(), shown);
  if (dialog.exec() != QDialog::Accepted) return;
  // An unchanged colour keeps the system's, which has no stored value.
  if (QColor color = dialog.SelectedColor(); color != shown)
    fontColor_ = color.red() | (color.green() << 8) | (color.blue() << 16);
  SetLogFont(dialog.SelectedFont());
}

void TMainForm::MenuLogClearClick() { logView_->Clear(); }

void TMainForm::MenuDispAliasesClick() {
  if (TMail* mail = Mail()) mail->Aliases().ShowAliases(CurrentThreadNumber());
}

void TMainForm::MenuServiceClick() {
  TServiceDlg dialog(this, serviceControl_);
  dialog.exec();
  // The dialog may have installed or removed the service, so the state is asked again and the
  // window greyed or freed. Removal doesn't start the servers; it just makes the Start entry
  // available.
  serviceRegistered_ = serviceControl_.Query().Installed;
  DispInit(true);
}

void TMainForm::OpenSettings(const QString& menuName) {
  if (hooks_.SettingsDialog) {
    hooks_.SettingsDialog(this, menuName, dataDir_);
    return;
  }
  // An empty result means there is no dialog for this name, and nothing is opened. Mail() may be
  // null here when there is no running mail object to hand over.
  if (auto dialog = MakeSettingsDialog(this, menuName, dataDir_, Mail(), DisplayText(homePage_)))
    dialog->exec();
}

void TMainForm::MenuHomePageClick() {
  if (!homePage_.empty()) QDesktopServices::openUrl(QUrl(DisplayText(homePage_)));
}

void TMainForm::MenuAboutClick() { OpenSettings(QStringLiteral("MenuAbout")); }

}  // namespace pelmar
