// The service dialog.
#include "desktop/servicedlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/servicectl.h"
#include "mail/mailoption.h"

namespace pelmar {

// Lets the user drive the service through buttons and reads the outcome back from the service
// control. Install, uninstall, start and stop go through Run, the three start type buttons through
// a lambda, and both ways end in ShowState, which queries the control and rewrites the fields. The
// warning about clear passwords is worked out once, from mail.conf, while the dialog is built, so
// later clicks leave it as it is. The control is kept by reference and must outlive the dialog.
TServiceDlg::TServiceDlg(QWidget* parent, const TServiceControl& control)
    : QDialog(parent), control_(control) {
  setWindowTitle(QStringLiteral("サービス設定"));
  setModal(true);
  auto button = [this](const char* caption) {
    return new QPushButton(QString::fromUtf8(caption), this);
  };
  ButtonInstall = button("登録");
  ButtonUninstall = button("削除");
  ButtonState = button("状態確認");
  ButtonStart = button("開始");
  ButtonStop = button("停止");
  ButtonManual = button("手動");
  ButtonAuto = button("自動");
  ButtonDisable = button("無効");
  ButtonOk = button("OK");
  ButtonOk->setDefault(true);
  Edit1 = new QLineEdit(this);
  Edit1->setReadOnly(true);
  Edit2 = new QLineEdit(this);
  Edit2->setReadOnly(true);
  Label2 = new QLabel(QStringLiteral("ｽﾀｰﾄｱｯﾌﾟ"), this);
  LabelPop3Warning = new QLabel(
      QStringLiteral("警告: TLS が設定されていますが、POP3 サーバはどのアドレスからも暗号化されて"
                     "いない USER/PASS を受け付けます（mail.conf の Pop3TlsLogin=1 で TLS の前には"
                     "拒否します）。"),
      this);
  LabelPop3Warning->setWordWrap(true);
  TMailOption mail(control_.DataDir());
  std::vector<TConfProblem> ignored;  // `pelmar check` tells them
  ReadMailConf(mail, control_.DataDir() + "mail.conf", ignored);
  LabelPop3Warning->setVisible(Pop3PasswordsInClear(mail).has_value());

  auto* grid = new QGridLayout(this);
  grid->addWidget(ButtonInstall, 0, 0);
  grid->addWidget(ButtonUninstall, 0, 1);
  grid->addWidget(ButtonState, 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("状態"), this), 1, 0);
  grid->addWidget(Edit1, 1, 1);
  grid->addWidget(ButtonStart, 1, 2);
  grid->addWidget(ButtonStop, 1, 3);
  grid->addWidget(Label2, 2, 0);
  grid->addWidget(Edit2, 2, 1);
  grid->addWidget(ButtonManual, 2, 2);
  grid->addWidget(ButtonAuto, 2, 3);
  grid->addWidget(ButtonDisable, 2, 4);
  grid->addWidget(LabelPop3Warning, 3, 0, 1, 4);
  grid->addWidget(ButtonOk, 3, 4);

  connect(ButtonInstall, &QPushButton::clicked, this, [this] { Run(&TServiceControl::Install); });
  connect(ButtonUninstall, &QPushButton::clicked, this,
          [this] { Run(&TServiceControl::Uninstall); });
  connect(ButtonState, &QPushButton::clicked, this, [this] { ShowState(); });
  connect(ButtonStart, &QPushButton::clicked, this, [this] { Run(&TServiceControl::Start); });
  connect(ButtonStop, &QPushButton::clicked, this, [this] { Run(&TServiceControl::Stop); });
  // SetStartType needs an argument, so it doesn't fit the member pointer that Run takes. The three
  // connections below each hold a copy of this lambda, which keeps it usable after the constructor
  // has returned.
  auto startType = [this](int type) {
    control_.SetStartType(type);
    ShowState();
  };
  connect(ButtonManual, &QPushButton::clicked, this,
          [startType] { startType(TServiceControl::kOnDemand); });
  connect(ButtonAuto, &QPushButton::clicked, this,
          [startType] { startType(TServiceControl::kAutomatic); });
  connect(ButtonDisable, &QPushButton::clicked, this,
          [startType] { startType(TServiceControl::kDisabled); });
  connect(ButtonOk, &QPushButton::clicked, this, &QDialog::accept);
  // Has to follow the creation of the widgets, since it writes to the fields and shows or hides
  // the controls. Edit2 is still empty here, so a start type without a text of its own leaves it
  // empty.
  ShowState();
}

void TServiceDlg::Run(bool (TServiceControl::*operation)() const) {
  (control_.*operation)();
  ShowState();
}

// States 3 and 7 share the texts of 1 and 6, so the field can't tell the two of a pair apart. A
// number outside 1 to 7 gives ERROR.
QString TServiceDlg::StateText(int state) {
  switch (state) {
    case 1:
    case 3:
      return QStringLiteral("停止");
    case 2:
      return QStringLiteral("起動");
    case 4:
      return QStringLiteral("開始");
    case 5:
      return QStringLiteral("再開未処理");
    case 6:
    case 7:
      return QStringLiteral("一時停止");
    default:
      return QStringLiteral("ERROR");
  }
}

QString TServiceDlg::StartTypeText(int startType, const QString& previous) {
  switch (startType) {
    case 0:
    case 1:
      return QStringLiteral("Other");
    case 2:
      return QStringLiteral("自動");
    case 3:
      return QStringLiteral("手動");
    case 4:
      return QStringLiteral("無効");
    // Unlike an unknown state, a start type outside 0 to 4 shows no error: ShowState passes in the
    // field's present text, so a field reading 自動 goes on reading 自動.
    default:
      return previous;
  }
}

void TServiceDlg::ShowState() {
  TServiceState state = control_.Query();
  // These controls only make sense for a registered service. Install, uninstall, the state check
  // and OK stay visible, so a service can still be registered from here.
  for (QWidget* widget : std::initializer_list<QWidget*>{ButtonStart, ButtonStop, ButtonManual,
                                                         ButtonAuto, ButtonDisable, Label2, Edit2})
    widget->setVisible(state.Installed);
  if (!state.Installed) {
    Edit1->setText(QStringLiteral("未登録"));
    return;
  }
  Edit1->setText(StateText(state.State));
  Edit2->setText(StartTypeText(state.StartType, Edit2->text()));
}

}  // namespace pelmar
