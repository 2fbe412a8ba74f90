// The hand-over between two starts of the window on one data directory.
#include "desktop/windowlink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include "foundation/md5.h"

namespace pelmar {

namespace {

const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";
// How long the caller waits for the first window: it may still be starting.
constexpr int kCallMs = 5000;
// How long the first window waits for a request line.
constexpr int kRequestMs = 1000;

}  // namespace

TWindowLink::TWindowLink(const std::string& dataDir) : name_(SocketName(dataDir)) {
  fd_ = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that can't be locked can't be shared either: run alone.
  first_ = fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

TWindowLink::~TWindowLink() {
  if (server_) server_->close();
  if (fd_ >= 0) ::close(fd_);
}

QString TWindowLink::SocketName(const std::string& dataDir) {
  std::string path = dataDir + "pelmar.sock";
  if (path.size() < sizeof(sockaddr_un{}.sun_path)) return QString::fromStdString(path);
  return QStringLiteral("pelmar-%1.sock").arg(QString::fromStdString(Md5Hex(dataDir)));
}

bool TWindowLink::CallFirst() const {
  QDeadlineTimer deadline(kCallMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      socket.write(kShow);
      socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
      QByteArray answer;
      while (!answer.endsWith('\n') &&
             socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
        answer += socket.read(kShown.size() - answer.size());
      return answer == kShown;
    }
    // The first window holds the lock but does not listen yet.
    QThread::msleep(50);
  }
  return false;
}

bool TWindowLink::Listen(std::function<void()> show) {
  show_ = std::move(show);
  server_ = new QLocalServer(this);
  // Only this window can own the name (it holds the lock): a file left by
  // one that ended without closing is stale.
  QLocalServer::removeServer(name_);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) return false;
  connect(server_, &QLocalServer::newConnection, this, &TWindowLink::Serve);
  return true;
}

// A request is one short line; anything else, or silence, is dropped.
void TWindowLink::Serve() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, &QLocalSocket::abort);
    timeout->start(kRequestMs);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (socket->bytesAvailable() < kShow.size()) return;
      bool request = socket->read(kShow.size()) == kShow;
      if (request) {
        show_();
        socket->write(kShown);
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace pelmar
