// The About box.
#include "dialogs/aboutdlg.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "dialogs/settingsdialog.h"

namespace pelmar {

// Builds a modal box from labels, two icons and an OK button, and turns a mouse release on the
// logo into opening the home page. The logo is a plain QLabel without a clicked signal, so the
// dialog watches its events through eventFilter, which calls LogoClick. An empty address switches
// the logo off here and makes LogoClick do nothing.
TAboutDlg::TAboutDlg(QWidget* parent, const QString& version, const QString& homePage)
    : QDialog(parent),
      LabelApplicationName(new QLabel(QStringLiteral("Pelmar"))),
      LabelNotice(new QLabel(QStringLiteral("メールサーバ・DNSサーバ"))),
      Label3(new QLabel(QStringLiteral("Version"))),
      LabelVersion(new QLabel(version)),
      Logo(new QLabel),
      ButtonOk(new QPushButton(QStringLiteral("OK"))),
      homePage_(homePage) {
  setWindowTitle(QStringLiteral("バージョン情報"));
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setFont(DialogFont());
  QFont nameFont = DialogFont();
  nameFont.setPixelSize(18);
  nameFont.setBold(true);
  LabelApplicationName->setFont(nameFont);

  auto* icon = new QLabel;
  QIcon programIcon = QApplication::windowIcon();
  // A program that set no window icon would show an empty label here, so a standard one of the
  // style stands in.
  if (programIcon.isNull()) programIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
  icon->setPixmap(programIcon.pixmap(32, 32));
  Logo->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(48, 48));
  if (!homePage_.isEmpty()) {
    Logo->setCursor(Qt::PointingHandCursor);
    Logo->setToolTip(homePage_);
  }
  // Without an address a click on the logo would do nothing.
  Logo->setEnabled(!homePage_.isEmpty());
  Logo->installEventFilter(this);

  auto* text = new QGridLayout;
  text->addWidget(LabelApplicationName, 0, 0, 1, 2);
  text->addWidget(LabelNotice, 1, 0, 1, 2);
  text->addWidget(Label3, 2, 0);
  text->addWidget(LabelVersion, 2, 1);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(text);
  top->addWidget(Logo, 0, Qt::AlignTop);
  ButtonOk->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ButtonOk);
  // The widgets were created without a parent. Putting the nested layouts into the dialog's own
  // layout makes the dialog their parent, so it deletes them, the local icon label included.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
  connect(ButtonOk, &QPushButton::clicked, this, &QDialog::accept);
}

// Tests the address itself because it is public and can be called without a click.
void TAboutDlg::LogoClick() {
  if (!homePage_.isEmpty()) QDesktopServices::openUrl(QUrl(homePage_));
}

// Takes only the release over the logo and ends its handling there; other events go on to QDialog.
bool TAboutDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Logo && event->type() == QEvent::MouseButtonRelease) {
    LogoClick();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace pelmar
