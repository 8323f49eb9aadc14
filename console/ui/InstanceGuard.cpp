#include "console/ui/InstanceGuard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QLocalSocket>

namespace talvo::console {

namespace {

// A folder of this user that no one else may enter (not a link).
bool IsPrivateFolder(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

std::string InstanceGuard::PrivateFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && IsPrivateFolder(runtime)) return runtime;
    // No fixed name in the shared temporary folder, which another user could take
    // first: this user's consoles meet in the first folder of theirs that mkdtemp
    // made there, and the first console makes one.
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = std::string(tmp && *tmp == '/' ? tmp : "/tmp");
    const std::string prefix = "talvodesk-" + std::to_string(::getuid()) + "-";
    std::vector<std::string> ours;
    if (DIR* d = ::opendir(base.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6 && IsPrivateFolder(base + "/" + name))
                ours.push_back(base + "/" + name);
        }
        ::closedir(d);
    }
    if (!ours.empty()) return *std::min_element(ours.begin(), ours.end());
    std::string dir = base + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::fprintf(stderr, "talvodesk: cannot create a private folder in %s: %s; the single-instance guard is off\n",
                     base.c_str(), std::strerror(errno));
        return {};
    }
    return dir;
}

QString InstanceGuard::DefaultName() {
    const QByteArray custom = qgetenv("TALVODESK_INSTANCE_NAME");
    const std::string dir = PrivateFolder();
    if (dir.empty()) return {};
    return QString::fromStdString(dir) + QLatin1Char('/') +
           (custom.isEmpty() ? QStringLiteral("Talvodesk.exe") : QString::fromLocal8Bit(custom));
}

InstanceGuard::InstanceGuard(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

bool InstanceGuard::RaiseRunningInstance(int timeoutMs) {
    if (name_.isEmpty()) return false;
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
    if (name_.isEmpty()) return false;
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
