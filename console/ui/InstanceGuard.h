#pragma once
// One console per user: the first one listens on a local socket; a later one tells
// it to come forward and ends before it builds any window (unless sig_gen.ini allows
// several consoles).
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace talvo::console {

class InstanceGuard : public QObject {
    Q_OBJECT
public:
    // "Talvodesk.exe-<uid>"; the environment variable TALVODESK_INSTANCE_NAME names
    // another (tests run side by side).
    static QString DefaultName();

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
