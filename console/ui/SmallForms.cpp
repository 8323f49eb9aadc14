/*
 * Implements the console's small helper windows and widgets: a message details form, a wait box,
 * an about box, an icon button and a gradient tooltip, plus a function that passes typing on to a
 * search field. The dialogs build their controls in the constructor; the details form is filled
 * later, on each call that shows it. The button and the tooltip paint themselves from stored
 * state, so whatever changes that state also asks for a repaint. Text from the core passes through
 * Q() before it reaches a Qt control.
 */
#include "console/ui/SmallForms.h"

#include <QApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QFormLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "console/core/ConsoleEnv.h"
#include "console/core/Styles.h"
#include "console/ui/Convert.h"
#include "console/ui/Icons.h"
#include "core/Translate.h"

namespace talvo::console {

// ---------------------------------------------------------------- SMS information

TtextForm::TtextForm(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setWindowTitle(Q(_("Sms information")));
    // Closing the form destroys it, so a pointer kept by the caller is dangling once the form has
    // been closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(300, 198);
    auto* form = new QFormLayout;
    // Takes the member pointer by reference, so one call creates the read-only edit, stores it in
    // the member and hands it to the form row.
    auto field = [this](QLineEdit*& e) {
        e = new QLineEdit(this);
        e->setReadOnly(true);
        return e;
    };
    form->addRow(Q(_("From:")), field(UedtSenderId));
    form->addRow(Q(_("To:")), field(tbxTo));
    form->addRow(Q(_("Date:")), field(tbxDate));
    form->addRow(Q(_("Send Date:")), field(UedtSendDate));
    memDeliveryStatus = new QPlainTextEdit(this);
    memDeliveryStatus->setReadOnly(true);
    form->addRow(Q(_("Status:")), memDeliveryStatus);
    auto* bar = new QStatusBar(this);
    bar->setSizeGripEnabled(false);
    uLblSmsCount = new QLabel(this);
    bar->addWidget(uLblSmsCount);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(bar);
}

void TtextForm::ShowFormText(const std::string& from, const std::string& toReceipients, TDateTime when,
                             TDateTime sendDate, int smsCount, const std::string& deliveryStatus) {
    UedtSenderId->setText(Q(from));
    tbxTo->setText(Q(toReceipients));
    tbxDate->setText(LocaleDateTime(when));
    // A send date of 0 means there is none and leaves the field empty; the date above has no such
    // check.
    UedtSendDate->setText(sendDate != 0 ? LocaleDateTime(sendDate) : QString());
    memDeliveryStatus->setPlainText(Q(deliveryStatus));
    uLblSmsCount->setText(Q(_("SMS count: ") + std::to_string(smsCount)));
    // Centres the form on its parent. With a top-level parent at (100, 100) sized 801x601 the
    // centre is (500, 400); a 300x198 form has its own centre at (149, 98), so it moves to (351,
    // 302).
    if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
    show();
}

void TtextForm::keyReleaseEvent(QKeyEvent* event) {
    // Deletion on close is deferred to the event loop, so the object still exists for the base
    // call below.
    if (event->key() == Qt::Key_Escape) close();
    QDialog::keyReleaseEvent(event);
}

// ---------------------------------------------------------------- please wait

bool TfrmWait::IsFormWasForcedClose = false;

TfrmWait::TfrmWait(QWidget* parent) : QDialog(parent, Qt::Tool) {
    setWindowTitle(Q(_("Please wait")));
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 0);  // a marquee
    bar->setTextVisible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(bar);
    resize(260, 50);
}

void TfrmWait::showEvent(QShowEvent* event) {
    // The flag is static: showing one wait box sets it for the whole class, not for this instance.
    IsFormWasForcedClose = true;
    if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
    QDialog::showEvent(event);
}

// ---------------------------------------------------------------- about

TAboutBox::TAboutBox(const std::string& applicationPath, QWidget* parent) : QDialog(parent) {
    setWindowTitle(Q(_("About")));
    const AboutTexts texts = AboutVersions(applicationPath);
    auto* icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(48, 48));
    auto* product = new QLabel(Q(_("TalvoSMS server")), this);
    QFont f = product->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    product->setFont(f);
    Version = new QLabel(Q(texts.version), this);
    UlblServiceVersion = new QLabel(Q(texts.serviceVersion), this);
    UlblModemgateVer = new QLabel(Q(texts.modemVersion), this);
    auto* maker = new QLabel(Q(_("TalvoSMS developers")), this);
    auto* link = new QLabel(QStringLiteral("<a href=\"https://talvosms.example/\">talvosms.example</a>"), this);
    link->setOpenExternalLinks(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    for (QWidget* w : std::initializer_list<QWidget*>{icon, product, Version, UlblServiceVersion, UlblModemgateVer,
                                                       maker, link, buttons})
        layout->addWidget(w);
    // The screen pointer is null when no screen is available; the box then keeps its default
    // position.
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
}

// ---------------------------------------------------------------- help-icon button

TMultiImageButton::TMultiImageButton(QWidget* parent) : QWidget(parent) {
    // This attribute promises Qt that paintEvent covers every pixel, which is why painting starts
    // by filling the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_Hover);
    setFixedSize(20, 20);
}

void TMultiImageButton::SetImage(TMultiImageButtonStates state, const QPixmap& image) {
    FImages[state] = image;
    if (state == ButtonState()) update();
}

TMultiImageButtonStates TMultiImageButton::ButtonState() const {
    // Disabled is derived here and never stored, so the normal or hover state survives underneath
    // and returns when the button is enabled again.
    return isEnabled() ? FButtonState : mibsDisabled;
}

const QPixmap& TMultiImageButton::ShownImage() const {
    const QPixmap& own = FImages[ButtonState()];
    // A state without its own image borrows the normal one. If that is missing too, the result is
    // a null pixmap and only the frame is drawn.
    return own.isNull() ? FImages[mibsNormal] : own;
}

void TMultiImageButton::enterEvent(QEnterEvent* event) {
    FButtonState = mibsHover;
    update();
    QWidget::enterEvent(event);
}

void TMultiImageButton::leaveEvent(QEvent* event) {
    FButtonState = mibsNormal;
    update();
    QWidget::leaveEvent(event);
}

void TMultiImageButton::changeEvent(QEvent* event) {
    // The enabled flag feeds ButtonState(), so a change of it can call for a different image.
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

void TMultiImageButton::mouseReleaseEvent(QMouseEvent* event) {
    // Qt sends the release to the widget where the press began, even if the pointer has left it;
    // the rectangle test lets the user cancel a click by dragging away.
    if (isEnabled() && rect().contains(event->position().toPoint())) emit clicked();
    QWidget::mouseReleaseEvent(event);
}

void TMultiImageButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.setPen(QColor(74, 74, 74));
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline extends one pixel past the given size, so the rectangle is shrunk to
    // keep the right and bottom edges visible: 0 to 19 on a 20-pixel button.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.drawPixmap(0, 0, ShownImage());
}

// ---------------------------------------------------------------- gradient hint

TGradientHint::TGradientHint(QWidget* parent) : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {}

void TGradientHint::ShowHint(const QString& text) { ShowHint(text, QCursor::pos()); }

void TGradientHint::ShowHint(const QString& text, const QPoint& cursor) {
    text_ = text;
    // Measures the wrapped text within the width limit; the 10000 is only a generous height.
    // paintEvent must use the same font and wrapping flag, or the text may not fit the window
    // sized from this.
    const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, GradientHintMaths::kMaxTextWidth, 10000),
                                                    Qt::TextWordWrap, text_);
    const HintGeometry g = GradientHintMaths::Place(cursor.x(), cursor.y(), bounds.width(), bounds.height());
    setGeometry(g.left, g.top, g.width, g.height);
    show();
    // When the hint is already visible, show() does nothing, so new text that gives the same
    // geometry needs this explicit repaint.
    update();
}

void TGradientHint::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int h = height();
    // Draws the gradient one row at a time; the frame and the text follow so that the rows don't
    // cover them.
    for (int row = 0; row < h; ++row) {
        p.setPen(ToColor(GradientHintMaths::RowColour(row, h)));
        p.drawLine(0, row, width(), row);
    }
    p.setPen(ToColor(GradientHintMaths::kFrame));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(Qt::black);
    p.drawText(rect().adjusted(5, 5, 0, 0), Qt::TextWordWrap, text_);
}

bool ForwardTypingToSearch(QKeyEvent* key, QLineEdit* search) {
    // The empty check must come first, because at(0) needs a character. A plain "a" passes, while
    // an arrow key (no text), Enter (a control character) and Ctrl+C do not.
    const bool printable = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                           !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    // Backspace is let through by key code, as its text is not printable. False means the key was
    // not forwarded and is still the caller's to handle.
    if (!printable && key->key() != Qt::Key_Backspace) return false;
    search->setFocus();
    // Qt owns the original event, so a copy is sent. sendEvent delivers it before returning, which
    // is why a stack object is enough, and the first typed character reaches the field along with
    // the focus.
    QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text());
    QCoreApplication::sendEvent(search, &copy);
    return true;
}

}  // namespace talvo::console
