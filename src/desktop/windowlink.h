// TWindowLink: one window per data directory. The first window of a data
// directory holds a lock on the directory itself and listens on the local
// socket "pelmar.sock" there; a later start on the same directory finds
// the lock taken, asks the first window through the socket to come to the
// front, and ends.
//
//   TWindowLink(dataDir): tries the window lock; First() tells whether this
//     is the directory's first window.
//   CallFirst(): (not First) asks the first window to show itself; true
//     when it answered within a few seconds.
//   Listen(show): (First) serves the socket; `show` runs on the window
//     thread for every request. False when the socket can't be made (the
//     window then runs without the hand-over).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class QLocalServer;

namespace pelmar {

class TWindowLink : public QObject {
 public:
  explicit TWindowLink(const std::string& dataDir);
  ~TWindowLink() override;

  bool First() const { return first_; }
  bool CallFirst() const;
  bool Listen(std::function<void()> show);

  // The socket's name: its path in the data directory, or (for a directory
  // too long for a socket path) a name derived from it in the temporary
  // folder.
  static QString SocketName(const std::string& dataDir);

 private:
  void Serve();

  QString name_;
  int fd_ = -1;
  bool first_ = false;
  QLocalServer* server_ = nullptr;
  std::function<void()> show_;
};

}  // namespace pelmar
