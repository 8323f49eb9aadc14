/*
 * Collects and checks the details of a user and the number of SMS to add, in two dialogs that hand
 * back plain values. Setters and PrepareForEdit store what TfrmUser is to show, showEvent fills
 * the combo boxes from it, and btnOkClick checks the fields and builds the result. The stored
 * lists must therefore be in place before the dialog is shown, and stay unchanged until OK. Both
 * dialogs close with OK only when the input passes; otherwise they record a message, show it
 * unless quiet, and stay open.
 */
#include "console/ui/UserDialogs.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/ui/Convert.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

namespace {

constexpr const char* kSenderIdHint =
    "This string will be a \"sender phone number\" on the receiver's phone (if receiver's Cell Phone Operator allows "
    "to change ServerID for an SMS).";
constexpr const char* kSenderIdHint2 =
    "You may use up to 15 digits or up to 11 characters (from the range [0-9, a-z, A-Z]. Any other characters can be "
    "unsupported by receiver's Cell Phone Operator).";
constexpr const char* kLimitHint = "Limit of outgoing messages per one phone number per day. \"0\" means \"unlimited\".";

// An item added and left blank is no number to route by.
std::vector<std::string> Items(const QListWidget* list) {
    // Keeps the order of the list and any duplicates; btnOkClick passes the outcome through
    // UniqueIds.
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i) {
        const std::string id = text::Trim(S(list->item(i)->text()));
        if (!id.empty()) out.push_back(id);
    }
    return out;
}

// Replaces the whole list. Each item inserts itself into the list, which owns it from then on. A
// QListWidgetItem is not editable by default, so without the flag neither a double click nor the
// menu's Edit would open an editor.
void Fill(QListWidget* list, const std::vector<std::string>& ids) {
    list->clear();
    for (const auto& id : ids) {
        auto* item = new QListWidgetItem(Q(id), list);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
}
}  // namespace

// ---------------------------------------------------------------- numeric edit

void NumericEdit::keyPressEvent(QKeyEvent* event) {
    const QString t = event->text();
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    // With Ctrl held, the text of a key may be a control character, so copy, paste and cut are
    // recognized by key code instead.
    const bool clipboard =
        ctrl && (event->key() == Qt::Key_C || event->key() == Qt::Key_V || event->key() == Qt::Key_X);
    const bool digit = t.size() == 1 && t[0] >= QChar('0') && t[0] <= QChar('9') && !ctrl;
    // Keys without text, such as the arrows, Home and End, count as no character and reach
    // QLineEdit. Delete is named because it can carry a control character as its text and would
    // otherwise be dropped.
    const bool character = !t.isEmpty() && event->key() != Qt::Key_Delete;
    if (!character || digit || clipboard || event->key() == Qt::Key_Backspace) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    // Accepting stops the event here instead of letting it go up to the parent widget.
    event->accept();  // dropped
}

// Only arms the flag: selecting here would be undone by the mouse press that follows and sets the
// cursor. Focus gained by keyboard arms it too, so the first click after that also selects
// everything.
void NumericEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    selectOnClick_ = true;
}

// Disarms the flag before selecting, so a second click places the cursor as usual until the field
// gains focus again.
void NumericEdit::mouseReleaseEvent(QMouseEvent* event) {
    QLineEdit::mouseReleaseEvent(event);
    if (selectOnClick_) {
        selectOnClick_ = false;
        selectAll();
    }
}

// ---------------------------------------------------------------- user

TfrmUser::TfrmUser(FBConnection* db, QWidget* parent, bool quiet)
    : QDialog(parent), fDBConnection(db), quiet_(quiet) {
    setObjectName(QStringLiteral("frmUser"));
    setWindowTitle(T("Add new user"));
    _GradHint = new TGradientHint(this);

    tbxName = new QLineEdit(this);
    tbxEmail = new QLineEdit(this);
    tbxSenderId = new QLineEdit(this);
    // Only the starting length; tbxSenderIdChange sets it anew with every change of the text.
    tbxSenderId->setMaxLength(15);
    UedtShortName = new QLineEdit(this);
    UcbbTemplate = new QComboBox(this);
    UcbbIncomingTemplate = new QComboBox(this);
    UcbbSendWith = new QComboBox(this);
    UedtLimitPerNumber = new QSpinBox(this);
    // QSpinBox clamps to this range, so a value set from a user's row is held to it as well. 0
    // means unlimited.
    UedtLimitPerNumber->setRange(0, 100000);
    UedtLimitPerNumber->setValue(0);
    btnSenderIdHelp = new QToolButton(this);
    btnSenderIdHelp->setText(QStringLiteral("?"));
    btnLimitHelp = new QToolButton(this);
    btnLimitHelp->setText(QStringLiteral("?"));
    // The buttons have no click handler; their hints come from the Enter and Leave events that
    // eventFilter sees.
    for (QToolButton* b : {btnSenderIdHelp, btnLimitHelp}) {
        b->setAutoRaise(true);
        b->installEventFilter(this);
    }

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->addRow(T("Name:"), tbxName);
    form->addRow(T("Email:"), tbxEmail);
    auto* senderRow = new QHBoxLayout;
    senderRow->addWidget(tbxSenderId);
    senderRow->addWidget(btnSenderIdHelp);
    form->addRow(T("Sender ID:"), senderRow);
    form->addRow(T("Short name:"), UedtShortName);
    form->addRow(T("Delivery template:"), UcbbTemplate);
    form->addRow(T("Incoming SMS template:"), UcbbIncomingTemplate);
    form->addRow(T("Always send SMS using:"), UcbbSendWith);
    auto* limitRow = new QHBoxLayout;
    limitRow->addWidget(UedtLimitPerNumber);
    limitRow->addWidget(btnLimitHelp);
    limitRow->addStretch();
    form->addRow(T("Limit per one phone:"), limitRow);

    auto* receive = new QGroupBox(T("Receive SMSes with the following attributes:"), this);
    UpageCtrlReceive = new QTabWidget(receive);
    UlvSenderIDs = new QListWidget(UpageCtrlReceive);
    UlvReceiverIDs = new QListWidget(UpageCtrlReceive);
    UpageCtrlReceive->addTab(UlvSenderIDs, T("Sender ID (\"From\" number)"));
    UpageCtrlReceive->addTab(UlvReceiverIDs, T("Receiver ID (\"To\" number)"));
    UpageCtrlReceive->setCurrentWidget(UlvReceiverIDs);  // add mode
    for (QListWidget* list : {UlvSenderIDs, UlvReceiverIDs}) {
        // Without this policy the list does not emit customContextMenuRequested and the menu below
        // never opens.
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        list->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
        connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint& pos) {
            QMenu menu(this);
            QAction* add = menu.addAction(T("Add"));
            QAction* edit = menu.addAction(T("Edit"));
            QAction* remove = menu.addAction(T("Remove"));
            menu.addSeparator();
            QAction* clear = menu.addAction(T("Clear"));
            // A menu dismissed without a choice gives nullptr, which matches none of the actions.
            // Edit and Remove work on the current item and do nothing when there is none.
            QAction* chosen = menu.exec(list->mapToGlobal(pos));
            if (chosen == add) {
                auto* item = new QListWidgetItem(QString(), list);
                item->setFlags(item->flags() | Qt::ItemIsEditable);
                // The new item becomes current and opens for typing at once; it must have got its
                // editable flag first.
                list->setCurrentItem(item);
                list->editItem(item);
            } else if (chosen == edit && list->currentItem()) {
                list->editItem(list->currentItem());
            } else if (chosen == remove && list->currentItem()) {
                // Deleting a QListWidgetItem also takes it out of its list.
                delete list->currentItem();
            } else if (chosen == clear) {
                list->clear();
            }
        });
    }
    auto* receiveLayout = new QVBoxLayout(receive);
    receiveLayout->addWidget(UpageCtrlReceive);

    UrbUnlimitedSMS = new QRadioButton(T("Unlimited amount of SMS"), this);
    UrbLimitedSMS = new QRadioButton(T("Limit for sending SMS"), this);
    UrbUnlimitedSMS->setChecked(true);
    gbxLimmits = new QGroupBox(this);
    tbxLimmitsCount = new NumericEdit(gbxLimmits);
    // Nine digits reach 999999999 at most, which fits a 32-bit int. The limit also cuts text set
    // by code: "Unlimited" is exactly nine characters, so a longer translation shows only its
    // first nine.
    tbxLimmitsCount->setMaxLength(9);
    tbxLimmitsCount->setText(T("Unlimited"));
    tbxDays = new NumericEdit(gbxLimmits);
    tbxDays->setMaxLength(8);
    auto* limits = new QHBoxLayout(gbxLimmits);
    limits->addWidget(tbxLimmitsCount);
    limits->addWidget(new QLabel(T("of SMS per"), gbxLimmits));
    limits->addWidget(tbxDays);
    limits->addWidget(new QLabel(T("day(s)"), gbxLimmits));
    // Matches the "unlimited" radio button checked above; cbxUnlimmitedClick and PrepareForEdit
    // keep the two in step later.
    gbxLimmits->setEnabled(false);
    auto* radios = new QButtonGroup(this);
    radios->addButton(UrbUnlimitedSMS);
    radios->addButton(UrbLimitedSMS);
    // The clicked signal comes from the user's action, not from setChecked. PrepareForEdit can
    // thus select a radio button without the defaults of cbxUnlimmitedClick being put in the
    // fields, but has to enable the group box itself.
    connect(UrbUnlimitedSMS, &QRadioButton::clicked, this, [this] { cbxUnlimmitedClick(); });
    connect(UrbLimitedSMS, &QRadioButton::clicked, this, [this] { cbxUnlimmitedClick(); });
    // textChanged also fires for setText, so a sender ID loaded by PrepareForEdit goes through the
    // same cutting as a typed one.
    connect(tbxSenderId, &QLineEdit::textChanged, this, [this] { tbxSenderIdChange(); });

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(T("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(T("Cancel"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    // OK goes to btnOkClick rather than straight to accept, so that refused input leaves the
    // dialog open.
    connect(ok, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(receive);
    layout->addWidget(UrbUnlimitedSMS);
    layout->addWidget(UrbLimitedSMS);
    layout->addWidget(gbxLimmits);
    layout->addWidget(buttons);
    resize(420, 560);
}

// Runs before the dialog appears and again on each later show, which rebuilds the combo boxes from
// the stored values and drops an earlier choice in them.
void TfrmUser::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

// The dialog can close while the mouse is still over a "?" button, so the hint is hidden here
// without waiting for a Leave event.
void TfrmUser::hideEvent(QHideEvent* event) {
    _GradHint->hide();
    QDialog::hideEvent(event);
}

bool TfrmUser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == btnSenderIdHelp || watched == btnLimitHelp) {
        if (event->type() == QEvent::Enter)
            _GradHint->ShowHint(watched == btnSenderIdHelp ? T(kSenderIdHint) + "\n" + T(kSenderIdHint2)
                                                           : T(kLimitHint));
        else if (event->type() == QEvent::Leave)
            _GradHint->hide();
    }
    // The events are only watched, not consumed, so the buttons still draw their own hover state.
    return QDialog::eventFilter(watched, event);
}

void TfrmUser::FormShow() {
    auto fill = [](QComboBox* box, const std::vector<std::string>& names, const std::string& chosen) {
        box->clear();
        box->addItem(T("(default)"));
        for (const auto& n : names) box->addItem(Q(n));
        box->setCurrentIndex(0);
        const std::string wanted = text::Trim(chosen);
        if (!wanted.empty()) {
            const int i = box->findText(Q(wanted), Qt::MatchExactly);
            // Index 0 is "(default)" and -1 means not found; both leave the default selected. With
            // the names A and B, a stored " B " is trimmed and selects index 2. A stored name that
            // is no longer in the list shows as the default, and OK then returns an empty name for
            // it.
            if (i > 0) box->setCurrentIndex(i);
        }
    };
    fill(UcbbTemplate, fTemplates, fDefaultTemplate);
    fill(UcbbIncomingTemplate, fIncomingTemplates, fDefaultIncomingTemplate);
    // The position of an entry carries the meaning: 0 is the default, 1 the service, and the modem
    // at fModems[k] sits at k + 2. btnOkClick gives the index and fModems to RoutingValue, so
    // order and list must not change in between.
    UcbbSendWith->clear();
    UcbbSendWith->addItem(T("(default modem/service)"));
    UcbbSendWith->addItem(QString::fromLatin1(kSmsServiceRouting));
    // The two-argument form of arg fills both places in one pass, so a "%2" inside a modem's name
    // is not taken for a placeholder.
    for (const auto& m : fModems) UcbbSendWith->addItem(QStringLiteral("%1 (%2)").arg(Q(m.comName), Q(m.phone)));
    UcbbSendWith->setCurrentIndex(RoutingIndex(fSendWith, fModems));
}

// Switches the object to edit mode for good, as nothing here switches it back; adding a user needs
// a new dialog. The templates and the routing are only stored, since the combo boxes get their
// entries in FormShow.
void TfrmUser::PrepareForEdit(const UserRecord& user, const std::vector<std::string>& receiverIDs,
                              const std::vector<std::string>& incomingSenderIDs) {
    fAddUserFormMode = false;
    // Kept apart from the edit field, so that ValidateUserForm gets the user's present address
    // next to the one typed.
    userEmail = user.email;
    tbxEmail->setText(Q(user.email));
    tbxName->setText(Q(user.name));
    tbxSenderId->setText(Q(user.sender_id));
    UedtShortName->setText(Q(user.short_name));
    QString caption = T("User info");
    fDefaultTemplate = user.default_template;
    fDefaultIncomingTemplate = user.default_incoming_template;
    fSendWith = user.send_with;
    UedtLimitPerNumber->setValue(user.limit_send_to_one_number.value_or(0));
    Fill(UlvSenderIDs, incomingSenderIDs);
    Fill(UlvReceiverIDs, receiverIDs);
    // The receiver tab opens only when it alone has entries, say 0 senders and 2 receivers. With
    // senders present, or with both lists empty, the sender tab opens.
    if (UlvSenderIDs->count() > 0 || UlvReceiverIDs->count() == 0)
        UpageCtrlReceive->setCurrentWidget(UlvSenderIDs);
    else
        UpageCtrlReceive->setCurrentWidget(UlvReceiverIDs);
    // No remainder stored counts as limited with nothing left, as the server reads it.
    const int64_t left = user.limits_left.value_or(0);
    if (left == -1) {
        UrbUnlimitedSMS->setChecked(true);
        tbxLimmitsCount->setText(T("Unlimited"));
        tbxDays->clear();
    } else {
        const int days = user.period.value_or(0);
        // The last day shown is the start of the period plus its length: 1 March and 30 days give
        // 31 March.
        const QString until = QLocale().toString(ToQDateTime(user.period_begin + days).date(), QLocale::ShortFormat);
        caption += Q(EditCaptionSuffix(left, S(until)));
        UrbLimitedSMS->setChecked(true);
        // The field holds the allowance of the whole period; what is left of it appears only in
        // the caption.
        tbxLimmitsCount->setText(QString::number(user.limits_for_period.value_or(0)));
        tbxDays->setText(QString::number(days));
    }
    // Needed because setChecked above does not emit clicked, so cbxUnlimmitedClick has not run.
    gbxLimmits->setEnabled(UrbLimitedSMS->isChecked());
    setWindowTitle(caption);
}

int TfrmUser::ShowForEdit(const UserRecord& user, const std::vector<std::string>& receiverIDs,
                          const std::vector<std::string>& incomingSenderIDs) {
    PrepareForEdit(user, receiverIDs, incomingSenderIDs);
    return exec();
}

// Overwrites both fields with the defaults of the chosen mode, 0 SMS per 30 days or "Unlimited"
// and no days. Whatever was typed there before is lost.
void TfrmUser::cbxUnlimmitedClick() {
    const bool limited = UrbLimitedSMS->isChecked();
    gbxLimmits->setEnabled(limited);
    tbxLimmitsCount->setText(limited ? QStringLiteral("0") : T("Unlimited"));
    tbxDays->setText(limited ? QStringLiteral("30") : QString());
}

void TfrmUser::tbxSenderIdChange() {
    // Both setMaxLength and setText below can change the text and so call this method again; the
    // flag makes that inner call return at once.
    if (cutting_) return;
    const std::string textNow = S(tbxSenderId->text());
    // The cursor position is read before the field is touched, because the calls below can move
    // it.
    const SenderIdCut cut = CutSenderId(textNow, tbxSenderId->cursorPosition());
    cutting_ = true;
    tbxSenderId->setMaxLength(SenderIdMaxLength(textNow));
    // Written back only when something was cut: setText moves the cursor to the end and clears the
    // undo history, which would disturb normal typing in the middle.
    if (cut.text != textNow) {
        tbxSenderId->setText(Q(cut.text));
        tbxSenderId->setCursorPosition(cut.caret);
    }
    cutting_ = false;
}

QListWidget* TfrmUser::ShownList() const {
    return UpageCtrlReceive->currentWidget() == UlvSenderIDs ? UlvSenderIDs : UlvReceiverIDs;
}

// Records the translated message in quiet mode and otherwise alike; quiet only leaves out the
// blocking message box.
void TfrmUser::Error(const std::string& caption, const std::string& textIn) {
    messages_.emplace_back(_(caption), _(textIn));
    if (!quiet_) QMessageBox::critical(this, T(caption.c_str()), T(textIn.c_str()));
}

void TfrmUser::btnOkClick() {
    UserFormInput in;
    in.email = S(tbxEmail->text());
    in.unlimited = UrbUnlimitedSMS->isChecked();
    in.limitsText = S(tbxLimmitsCount->text());
    in.daysText = S(tbxDays->text());
    // Without a connection the answer is nullopt, neither taken nor free, and ValidateUserForm
    // decides what that means.
    auto taken = [this](const std::string& e) -> std::optional<bool> {
        if (!fDBConnection) return std::nullopt;
        std::string real;
        return fDBConnection->UserExists(e, real);
    };
    // On refusal neither result_ nor userEmail has been touched, so the user can correct the
    // fields and press OK again.
    if (auto message = ValidateUserForm(in, !fAddUserFormMode, userEmail, taken)) {
        Error(message->caption, message->text);
        return;
    }
    UserFormResult r;
    r.email = text::Trim(in.email);
    userEmail = r.email;
    r.name = text::Trim(S(tbxName->text()));
    r.senderId = text::Trim(S(tbxSenderId->text()));
    r.shortName = text::Trim(S(UedtShortName->text()));
    // Index 0, or -1 in a box not yet filled, becomes an empty string, so the translated
    // "(default)" caption is never returned as a template name.
    r.defaultTemplate = UcbbTemplate->currentIndex() > 0 ? text::Trim(S(UcbbTemplate->currentText())) : "";
    r.defaultIncomingTemplate =
        UcbbIncomingTemplate->currentIndex() > 0 ? text::Trim(S(UcbbIncomingTemplate->currentText())) : "";
    r.sendWith = RoutingValue(UcbbSendWith->currentIndex(), fModems);
    if (in.unlimited) {
        // -1 is the same mark that PrepareForEdit reads as unlimited; the texts of the two fields
        // are ignored here.
        r.limits = -1;
        r.days = 0;
    } else {
        // Dereferencing relies on ValidateUserForm having refused limited input in which either
        // text is not a number.
        r.limits = *ParseInteger(in.limitsText);
        r.days = *ParseInteger(in.daysText);
    }
    r.receiverIDs = UniqueIds(Items(UlvReceiverIDs));
    r.incomingSenderIDs = UniqueIds(Items(UlvSenderIDs));
    r.limitPerNumber = UedtLimitPerNumber->value();
    // Result() changes only here, once all values are gathered, so a cancelled dialog still
    // returns its earlier content.
    result_ = std::move(r);
    accept();
}

// ---------------------------------------------------------------- add limits

TfrmAddLimmits::TfrmAddLimmits(QWidget* parent, bool quiet) : QDialog(parent), quiet_(quiet) {
    setObjectName(QStringLiteral("frmAddLimmits"));
    setWindowTitle(T("Add limits"));
    tbxLimmitsCount = new NumericEdit(this);
    // Bounds the count to 99999999 when only digits are entered; pasted text may hold other
    // characters, so Button1Click still parses it.
    tbxLimmitsCount->setMaxLength(8);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(T("Number of SMS:"), this));
    row->addWidget(tbxLimmitsCount);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(T("OK"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(T("Cancel"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

// Puts the cursor in the field so that a number can be typed right away.
void TfrmAddLimmits::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    tbxLimmitsCount->setFocus();
}

void TfrmAddLimmits::Button1Click() {
    // A negative count would take SMS away, down to -1, which reads as "unlimited".
    if (auto n = ParseInteger(S(tbxLimmitsCount->text())); n && *n >= 0) {
        // Set only on success. After Cancel a new dialog still holds 0, which is also a valid
        // entry, so the caller has to tell the two apart by the dialog's result code.
        limitsCount = *n;
        accept();
        return;
    }
    messages_.emplace_back(_("input invalid"), _("Please provide valid input for this field"));
    if (!quiet_)
        QMessageBox::information(this, T("input invalid"), T("Please provide valid input for this field"));
    // With the refused text selected, the next key typed replaces it.
    tbxLimmitsCount->selectAll();
}

}  // namespace talvo::console
