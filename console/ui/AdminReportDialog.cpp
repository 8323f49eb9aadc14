/*
 * Lets an administrator choose an address, a period and a set of users, and stores that choice as
 * a report request through the database connection. The caller fills the public data fields before
 * the dialog is first shown, because that first show copies them into the controls. From then on
 * the controls hold the state, and the button handler reads them back into a request. The request
 * is checked first and stored second, and the dialog is accepted only after storing succeeded.
 */
#include "console/ui/AdminReportDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "console/core/AdminReportRequest.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

namespace {
}  // namespace

// Builds the controls only; the values from the caller's fields arrive later through FormShow. The
// controls end up as children of the dialog or its group box, so Qt deletes them with it.
TFormAdminReportCustomRequest::TFormAdminReportCustomRequest(bool serverActive, QWidget* parent)
    : QDialog(parent, Qt::Tool), serverActive_(serverActive) {
    setObjectName(QStringLiteral("TFormAdminReportCustomRequest"));
    setWindowTitle(T("Custom report request"));
    auto* form = new QFormLayout;
    UedtAdminReportEmail = new QLineEdit(this);
    UedtAdminReportEmail->setObjectName(QStringLiteral("UedtAdminReportEmail"));
    UdedBEginDate = new QDateEdit(this);
    UdedBEginDate->setObjectName(QStringLiteral("UdedBEginDate"));
    UdedEndDate = new QDateEdit(this);
    UdedEndDate->setObjectName(QStringLiteral("UdedEndDate"));
    for (QDateEdit* d : {UdedBEginDate, UdedEndDate}) {
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        d->setCalendarPopup(true);
    }
    form->addRow(T("Administrator's Email:"), UedtAdminReportEmail);
    form->addRow(T("From:"), UdedBEginDate);
    form->addRow(T("To:"), UdedEndDate);

    UgrpAdminReportUsers = new QGroupBox(T("Report only on selected users"), this);
    UchbAdminReportUseUserFilter = new QCheckBox(T("Report only on selected users"), this);
    UchbAdminReportUseUserFilter->setObjectName(QStringLiteral("UchbAdminReportUseUserFilter"));
    UchbAdminReportUseUserFilter->setChecked(true);
    UchlAdminReportUsers = new QListWidget(UgrpAdminReportUsers);
    UchlAdminReportUsers->setObjectName(QStringLiteral("UchlAdminReportUsers"));
    auto* groupLayout = new QVBoxLayout(UgrpAdminReportUsers);
    groupLayout->addWidget(UchbAdminReportUseUserFilter);
    groupLayout->addWidget(UchlAdminReportUsers);
    // The list can be used only while the box is ticked. The box was ticked before this connection
    // exists, which fits the list's initial enabled state.
    connect(UchbAdminReportUseUserFilter, &QCheckBox::toggled, UchlAdminReportUsers, &QWidget::setEnabled);

    UbtnAdminReportRequest = new QPushButton(T("Request report"), this);
    UbtnAdminReportRequest->setObjectName(QStringLiteral("UbtnAdminReportRequest"));
    connect(UbtnAdminReportRequest, &QPushButton::clicked, this,
            &TFormAdminReportCustomRequest::UbtnAdminReportRequestClick);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(UbtnAdminReportRequest);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    // The stretch factor gives extra height to the user list when the dialog is enlarged.
    layout->addWidget(UgrpAdminReportUsers, 1);
    layout->addLayout(buttons);
    resize(380, 420);
}

// The flag limits the filling to the first show. Showing the dialog again after hiding it, or
// restoring its window, therefore keeps what was typed and ticked.
void TFormAdminReportCustomRequest::showEvent(QShowEvent* event) {
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
    QDialog::showEvent(event);
}

// Resets every input from the public fields, so a direct call discards the user's changes.
void TFormAdminReportCustomRequest::FormShow() {
    UedtAdminReportEmail->setText(Q(ReportEmail));
    UchbAdminReportUseUserFilter->setChecked(UseUserFilter);
    // Set directly because toggled is emitted only when the state changes: if the box already has
    // the wanted state, the connection does not run.
    UchlAdminReportUsers->setEnabled(UseUserFilter);
    // Read once so that both dates come from the same day even around midnight. On 10.03. the
    // period offered is 09.03. to 10.03.
    const QDate today = QDate::currentDate();
    UdedBEginDate->setDate(today.addDays(-1));
    UdedEndDate->setDate(today);
    // Deletes the old items too, so repeated filling does not duplicate users.
    UchlAdminReportUsers->clear();
    for (const std::string& user : AllUsers) {
        // Passing the list to the constructor appends the item and hands over its ownership.
        auto* item = new QListWidgetItem(Q(user), UchlAdminReportUsers);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // The ticks follow AllUsers: a name in CheckedUsers without a counterpart there adds no
        // entry and has no effect.
        bool checked = false;
        for (const std::string& c : CheckedUsers)
            if (text::SameTextUnicode(c, user)) checked = true;
        // Unchecked is set explicitly as well, since Qt draws a check box only for an item that
        // has a check state.
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

// Each failure shows a box and leaves the dialog open with its input, so the user can correct it
// and press the button again.
void TFormAdminReportCustomRequest::UbtnAdminReportRequestClick() {
    AdminReportRequest request;
    request.email = text::Trim(S(UedtAdminReportEmail->text()));
    const QDate first = UdedBEginDate->date(), last = UdedEndDate->date();
    request.firstDay = datetime::EncodeDate(first.year(), first.month(), first.day());
    request.lastDay = datetime::EncodeDate(last.year(), last.month(), last.day());
    request.useUserFilter = UchbAdminReportUseUserFilter->isChecked();
    // The ticks are collected even with the filter off; useUserFilter travels with them in the
    // request and tells the two cases apart.
    for (int i = 0; i < UchlAdminReportUsers->count(); ++i)
        if (UchlAdminReportUsers->item(i)->checkState() == Qt::Checked)
            request.checkedUsers.push_back(S(UchlAdminReportUsers->item(i)->text()));
    switch (CheckAdminReportRequest(request)) {
        // The field name is translated separately and then put in place of the "%s" of the
        // translated sentence.
        case AdminReportProblem::InvalidEmail:
            boxes.Error(this, _("input invalid"),
                        text::ReplaceAll(_("Please provide valid input for field \"%s\""), "%s",
                                         _("Administrator's Email")));
            return;
        case AdminReportProblem::NoUsers:
            boxes.Error(this, _("input invalid"), _("Please choose some user(s) in \"Report for Administrator\""));
            return;
        case AdminReportProblem::None: break;
    }
    // A missing connection short-circuits the store call and ends in the same message as a failed
    // store. On success the box is modal, so the dialog closes only after it is confirmed.
    if (DBConnection && StoreAdminReportRequest(*DBConnection, request)) {
        boxes.Info(this, _("TalvoSMS Server"), AdminReportStoredText(serverActive_));
        accept();
    } else {
        boxes.Error(this, _("TalvoSMS Server"), AdminReportNotStoredText());
    }
}

}  // namespace talvo::console
