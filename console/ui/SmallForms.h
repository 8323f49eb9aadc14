#pragma once
// The small windows and controls: the SMS information window, the "Please wait"
// window, the about box, the help-icon button and the gradient hint.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QWidget>
#include <array>

#include "core/DateTime.h"

namespace talvo::console {

class TtextForm : public QDialog {
    Q_OBJECT
public:
    explicit TtextForm(QWidget* parent = nullptr);
    // Fills and shows the window (not modal); it is destroyed when closed.
    void ShowFormText(const std::string& from, const std::string& toReceipients, TDateTime when, TDateTime sendDate,
                      int smsCount, const std::string& deliveryStatus);

    QLineEdit* UedtSenderId;
    QLineEdit* tbxTo;
    QLineEdit* tbxDate;
    QLineEdit* UedtSendDate;
    QPlainTextEdit* memDeliveryStatus;
    QLabel* uLblSmsCount;

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
};

class TfrmWait : public QDialog {
    Q_OBJECT
public:
    explicit TfrmWait(QWidget* parent = nullptr);
    // True after the window closed means the user closed it; a user that ends the
    // wait itself sets it back to false before closing.
    static bool IsFormWasForcedClose;

protected:
    void showEvent(QShowEvent* event) override;
};

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    TAboutBox(const std::string& applicationPath, QWidget* parent = nullptr);
    QLabel* Version;
    QLabel* UlblServiceVersion;
    QLabel* UlblModemgateVer;
};

enum TMultiImageButtonStates { mibsNormal = 0, mibsHover = 1, mibsDisabled = 2 };

class TMultiImageButton : public QWidget {
    Q_OBJECT
public:
    explicit TMultiImageButton(QWidget* parent = nullptr);
    void SetImage(TMultiImageButtonStates state, const QPixmap& image);
    void setImageNormal(const QPixmap& p) { SetImage(mibsNormal, p); }
    void setImageHover(const QPixmap& p) { SetImage(mibsHover, p); }
    void setImageDisabled(const QPixmap& p) { SetImage(mibsDisabled, p); }
    TMultiImageButtonStates ButtonState() const;
    // The picture painted now: the state's, or the normal one when that is empty.
    const QPixmap& ShownImage() const;

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::array<QPixmap, 3> FImages;
    TMultiImageButtonStates FButtonState = mibsNormal;
};

class TGradientHint : public QWidget {
    Q_OBJECT
public:
    explicit TGradientHint(QWidget* parent = nullptr);
    // Shows the text left of the cursor position (global coordinates).
    void ShowHint(const QString& text, const QPoint& cursor);
    void ShowHint(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// Typing a printable key or Backspace in a grid goes to its search box, which takes the
// focus; true when the key was forwarded.
bool ForwardTypingToSearch(class QKeyEvent* key, QLineEdit* search);

}  // namespace talvo::console
