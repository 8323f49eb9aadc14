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
    // $XDG_RUNTIME_DIR when it is a folder of this user that nobody else may enter,
    // else a folder "talvodesk-<uid>-XXXXXX" made with mkdtemp in $TMPDIR (default
    // /tmp), the first of this user's that is there; so that no other user can
    // listen in the console's place or take the name first. Empty (after one line on
    // standard error) when none can be made.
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
