#pragma once
// One console per user: the first one listens on a local socket; a later one tells
// it to come forward and ends before it builds any window (unless sig_gen.ini allows
// several consoles).
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <string>

namespace talvo::console {

class InstanceGuard : public QObject {
    Q_OBJECT
public:
    // "Talvodesk.exe" in the user's private folder (PrivateFolder); the environment
    // variable TALVODESK_INSTANCE_NAME names another (tests run side by side). Empty
    // when there is no private folder: the guard is then off.
    static QString DefaultName();
    // $XDG_RUNTIME_DIR, or /tmp/talvodesk-<uid> made with mode 0700; either must be a
    // folder of this user that nobody else may enter, so that no other user can
    // listen in the console's place. Empty (after one line on standard error) when
    // neither is.
    static std::string PrivateFolder();

    explicit InstanceGuard(QString name = DefaultName(), QObject* parent = nullptr);

    // True when another console answered and was asked to come forward.
    bool RaiseRunningInstance(int timeoutMs = 1000);
    // Listens for later instances; false when the socket cannot be made (the console
    // then runs without answering them).
    bool Listen(std::function<void()> onRaise);

private:
    QString name_;
    QLocalServer server_;
    std::function<void()> onRaise_;
};

}  // namespace talvo::console
