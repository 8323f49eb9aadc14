#include "console/ui/InstanceGuard.h"

#include <unistd.h>

#include <QLocalSocket>

namespace talvo::console {

QString InstanceGuard::DefaultName() {
    const QByteArray custom = qgetenv("TALVODESK_INSTANCE_NAME");
    if (!custom.isEmpty()) return QString::fromLocal8Bit(custom);
    return QStringLiteral("Talvodesk.exe-%1").arg(::getuid());
}

InstanceGuard::InstanceGuard(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

bool InstanceGuard::RaiseRunningInstance(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool InstanceGuard::Listen(std::function<void()> onRaise) {
    onRaise_ = std::move(onRaise);
    // Only this user may connect; a stale socket of a console that crashed is removed.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(name_);
    if (!server_.listen(name_)) return false;
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (s->readAll().startsWith("raise") && onRaise_) onRaise_();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace talvo::console
