// The main window's users grid and journal actions: add, edit and remove users, add
// limits, CSV export and import on a worker, and remove, clear, inspect, hold and
// release journal rows.
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <algorithm>
#include <thread>

#include "console/core/UserForm.h"
#include "console/core/Workers.h"
#include "console/ui/Convert.h"
#include "console/ui/MainWindow.h"
#include "console/ui/SmallForms.h"
#include "console/ui/UserDialogs.h"
#include "core/CodePage.h"
#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

namespace {
constexpr const char* kCsvFilter = "CSV files (*.csv);;All file (*)";
}  // namespace

void TSDIAppForm::Information(const std::string& caption, const std::string& text) {
    // The text goes into boxes_ before the quiet check, so a run with quietBoxes set still leaves
    // a record of what would have been shown.
    boxes_.emplace_back(caption, text);
    if (!ctx_.quietBoxes) QMessageBox::information(this, Q(caption), Q(text));
}

// Answers in a fixed order: the confirm callback if one is set, then a plain "no" when boxes are
// quiet, and only then a real question. Refusal is the quiet default, so the remove and clear
// actions below do nothing unattended unless the callback agrees. yesNo only changes the buttons,
// Yes/No instead of OK/Cancel; true means "go ahead" for both.
bool TSDIAppForm::Confirm(const std::string& caption, const std::string& text, bool yesNo) {
    boxes_.emplace_back(caption, text);
    if (confirm) return confirm(caption, text);
    if (ctx_.quietBoxes) return false;
    if (yesNo) return QMessageBox::question(this, Q(caption), Q(text)) == QMessageBox::Yes;
    return QMessageBox::question(this, Q(caption), Q(text), QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

// Gate for the user actions that need the database. It shows the warning itself, so a caller only
// has to return on false.
bool TSDIAppForm::UsersSourceReady() {
    if (CheckDBConnection() && dbgUsers->isEnabled()) return true;
    DatabaseWarning();
    return false;
}

void TSDIAppForm::UpdateUserActions() {
    const bool selected = !SelectedEmail().empty();
    UactEditUser->setEnabled(selected);
    UactRemoveUser->setEnabled(selected);
    // Both CSV actions stay off while a job runs, because StartCsvJob drops a second request
    // without a message. Export also needs rows to write.
    UactExportUsers->setEnabled(usersHaveRows_ && !csvRunning_);
    UactImportUsers->setEnabled(!csvRunning_);
}

void TSDIAppForm::SelectUserRow(const std::string& email) {
    const int row = usersModel_.RowOf(email);
    if (row < 0) return;
    // The counter is above zero just while code, not the user, moves the current row; the two
    // steps must stay paired. The actions are then updated by an explicit call, so they match the
    // new row whatever the selection handler does meanwhile.
    ++usersRebinding_;
    dbgUsers->setCurrentIndex(usersModel_.index(row, 0));
    --usersRebinding_;
    UpdateUserActions();
}

// Called before each dialog opens, so the template and modem choices are asked for afresh and not
// kept from an earlier dialog.
void TSDIAppForm::FillUserDialog(TfrmUser& dialog) {
    dialog.SetTemplates(TemplateNames(ApplicationPath(), false));
    dialog.SetIncomingTemplates(TemplateNames(ApplicationPath(), true));
    dialog.SetModems(EnabledModems(*fProfiler));
}

// ---------------------------------------------------------------- users

void TSDIAppForm::UmniAddUser1Click() {
    if (!UsersSourceReady()) return;
    TfrmUser dialog(fDBConnection.get(), this, ctx_.quietBoxes);
    FillUserDialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return;
    const UserWriteResult result = fDBConnection->addUserWithIds(ToNewUser(dialog.Result()));
    // The refresh comes before the result is examined: the grid then shows the stored state after
    // a failure too, and SelectUserRow can only find the new address once it is in the model.
    RefreshUsers();
    if (result == UserWriteResult::Exists)
        Warning(_("Add user"), _("This email address already exists"));
    else if (result != UserWriteResult::Done)
        Warning(_("Add user"), _("Cannot save the user. The reason is in the program log."));
    else
        SelectUserRow(dialog.Result().email);
}

void TSDIAppForm::UmniEditUserClick() {
    if (!UsersSourceReady()) return;
    const UserRecord* row = usersModel_.Row(dbgUsers->currentIndex().row());
    if (!row) return;
    // A copy, because the pointer leads into the model's rows. The dialog runs its own event loop,
    // and a refresh during it would replace those rows and leave the pointer dangling.
    const UserRecord user = *row;
    TfrmUser dialog(fDBConnection.get(), this, ctx_.quietBoxes);
    FillUserDialog(dialog);
    if (dialog.ShowForEdit(user, fDBConnection->GetReceiverIDsByEmail(user.email),
                           fDBConnection->GetIncomingSenderIDsByEmail(user.email)) != QDialog::Accepted)
        return;
    // The address from before the edit identifies the user, since the dialog may have changed it.
    const UserWriteResult result = fDBConnection->editUser(user.email, ToUserEdit(dialog.Result()), datetime::Now());
    RefreshUsers();
    if (result == UserWriteResult::Exists) {
        Warning(_("Add user"), _("This email address already exists"));
    } else if (result == UserWriteResult::Missing) {
        Warning(_("Edit user"), _("The user does not exist any more."));
    } else if (result != UserWriteResult::Done) {
        Warning(_("Edit user"), _("Cannot save the user. The reason is in the program log."));
    } else {
        // Case alone does not count as a move: "Ann@x" edited to "ann@x" compares equal and the
        // selection is left as the refresh set it. After a real change the old address is gone
        // from the grid, so the new one is selected, made the active user, and the history is
        // reloaded if its tab, index 0, is open.
        const bool moved = text::AsciiLower(dialog.Result().email) != text::AsciiLower(user.email);
        if (moved) {
            SelectUserRow(dialog.Result().email);
            fActiveUserEmail = SelectedEmail();
            if (tbctrlMain->currentIndex() == 0) ShowHistory(true);
        }
    }
}

void TSDIAppForm::UmniRemoveUser1Click() {
    if (!UsersSourceReady()) return;
    // The address is taken before the question opens, so the user deleted is the one selected when
    // the action was started.
    const std::string email = SelectedEmail();
    if (email.empty()) return;
    if (!Confirm(_("Delete user"), _("Are you sure you want to delete selected user?"), false)) return;
    // The lists and the row go in one transaction: either all or nothing.
    if (!fDBConnection->DeleteUser(email))
        Warning(_("Delete user"), _("Cannot delete the user. The reason is in the program log."));
    // Both views are read again whether or not the deletion worked, so the grids follow the
    // database and not the expected outcome.
    RefreshUsers();
    RefreshCurrentView(true);
}

void TSDIAppForm::AddLimitsToSelectedUser(int n) {
    if (!UsersSourceReady()) return;
    RefreshUsers();
    // Read after the refresh, so the limits go to the user selected in the fresh rows; if nothing
    // is selected by then, nothing is changed. Failures go to the program log and not to a box.
    const std::string email = SelectedEmail();
    if (email.empty()) return;
    const UserWriteResult result = fDBConnection->addLimitsToUser(email, n);
    if (result == UserWriteResult::Failed || result == UserWriteResult::Missing)
        ProgramLogMessage("Cannot add limits to selected user. " +
                              std::string(result == UserWriteResult::Missing ? "No such user." : "Database error."),
                          llError);
    RefreshUsers();
}

void TSDIAppForm::Other1Click() {
    if (!UsersSourceReady()) return;
    TfrmAddLimmits dialog(this, ctx_.quietBoxes);
    if (dialog.exec() == QDialog::Accepted) AddLimitsToSelectedUser(dialog.LimmitCount());
}

// Prepares the users menu for the selected row and returns it, or nullptr after the database
// warning, so the caller must test the result before showing it.
QMenu* TSDIAppForm::popupAdminPopup() {
    if (!CheckDBConnection() || !dbgUsers->isEnabled()) {
        DatabaseWarning();
        return nullptr;
    }
    const UserRecord* row = usersModel_.Row(dbgUsers->currentIndex().row());
    // A limits_left of -1 hides the "add limits" submenu. A missing value counts as 0 and keeps it
    // visible, as does a number such as 25.
    const bool visible = usersModel_.rowCount() > 0 && row && row->limits_left.value_or(0) != -1;
    addLimitsMenu_->menuAction()->setVisible(visible);
    // Hiding the submenu's entry does not disable the actions inside it, so they are switched one
    // by one as well.
    for (QAction* a : addLimitsMenu_->actions()) a->setEnabled(visible);
    return usersPopup_;
}

// ---------------------------------------------------------------- journal

QMenu* TSDIAppForm::popHistoryPopup() {
    const bool rows = journalModel_.Bound() && journalModel_.rowCount() > 0;
    for (QAction* a : {UmniRemoveSms, UmniClearHistory, UmniSMSInfo, UmniHoldRelease}) a->setEnabled(rows);
    const bool scheduled = tbctrlMain->currentIndex() == 2;
    UmniHoldRelease->setVisible(scheduled);
    if (scheduled) {
        const JournalRow* r = journalModel_.Row(dbgMain->currentIndex().row());
        // The caption names what the click will do, not the present state: state 1 offers
        // "Release", while 0 or a missing state offers "Put on hold". UmniHoldReleaseClick uses
        // the same test, and the two must agree.
        UmniHoldRelease->setText(r && r->scheduled_sms_state.value_or(0) == 1 ? T("Release") : T("Put on hold"));
    }
    return journalPopup_;
}

void TSDIAppForm::UmniRemoveSmsClick() {
    const JournalRow* r = journalModel_.Row(dbgMain->currentIndex().row());
    if (!CheckDBConnection() || !r) {
        DatabaseWarning();
        return;
    }
    // The id is copied before the question, because the row lives in the model's page cache and a
    // reload while the box is open would free it.
    const int32_t id = r->id;
    if (!Confirm(_("Warning"), _("Are you sure you want to remove this SMS?"), true)) return;
    fDBConnection->RemoveSmsFromHistory(id);
    RefreshCurrentView(true);
}

void TSDIAppForm::UmniClearHistoryClick() {
    if (!CheckDBConnection() || journalModel_.rowCount() == 0) {
        DatabaseWarning();
        return;
    }
    // The user whose rows are shown, not whoever is selected by now.
    const std::string email = journalModel_.Filter().userEmail;
    // The open tab decides what is cleared. Tabs 0 and 2 are limited to the user of the loaded
    // filter and give up when that address is empty; tab 1 clears the queue with no user given.
    // Each case asks first, and a refusal leaves without a refresh.
    switch (tbctrlMain->currentIndex()) {
        case 0:
            if (email.empty()) return;  // an empty e-mail would clear every user's history
            if (!Confirm(_("Clear history"), _("Are you sure you want to clear history?"), false)) return;
            fDBConnection->ClearHistory(email, FromQDate(dtmpFrom->date()), FromQDate(dtmpTo->date()));
            break;
        case 1:
            if (!Confirm(_("Clear sms queue"), _("Are you sure you want to clear sms queue?"), false)) return;
            fDBConnection->ClearSmsQueue();
            break;
        case 2:
            if (email.empty()) return;
            if (!Confirm(_("Clear scheduled smses"), _("Are you sure you want to clear scheduled smses?"), false))
                return;
            fDBConnection->ClearScheduledSMsesByPeriod(email, 0, datetime::Now());
            break;
        default: return;
    }
    RefreshCurrentView(true);
}

void TSDIAppForm::UmniHoldReleaseClick() {
    if (tbctrlMain->currentIndex() != 2) return;
    const JournalRow* r = journalModel_.Row(dbgMain->currentIndex().row());
    if (!r || !CheckDBConnection()) return;
    // Toggles the state: 1 becomes 0, and 0 or a missing value becomes 1. There is no question
    // here, as a second click reverses the change.
    fDBConnection->ChangeScheduledSmsState(r->id, r->scheduled_sms_state.value_or(0) == 1 ? 0 : 1);
    RefreshCurrentView(true);
}

void TSDIAppForm::UmniSMSInfoClick() {
    const JournalRow* r = journalModel_.Row(dbgMain->currentIndex().row());
    if (!CheckDBConnection() || !r) {
        DatabaseWarning();
        return;
    }
    // The status stays empty on the queue tab, which falls to the default branch.
    std::string status;
    switch (tbctrlMain->currentIndex()) {
        case 0: status = r->delivery_status; break;
        case 2: status = r->scheduled_sms_state.value_or(0) == 1 ? _("on hold") : _("scheduled"); break;
        default: break;
    }
    auto* form = new TtextForm(this);
    // Rows with delivered_id 8 pass user_id where the others pass receipient, and 0 in place of
    // the send date. For the others the send date falls back to date_time: always on the history
    // tab, and on the other tabs when send_date is 0.
    if (r->delivered_id.value_or(0) == 8)
        form->ShowFormText(r->sender_id, r->user_id, r->date_time, 0, r->sms_count.value_or(0), status);
    else  // only the queue and the scheduled SMS carry a send date
        form->ShowFormText(r->sender_id, r->receipient, r->date_time,
                           tbctrlMain->currentIndex() != 0 && r->send_date != 0 ? r->send_date : r->date_time,
                           r->sms_count.value_or(0), status);
}

// ---------------------------------------------------------------- CSV

void TSDIAppForm::UmniExportUsersClick() {
    if (!UsersSourceReady()) return;
    const QString chosen = QFileDialog::getSaveFileName(this, T("Export users"), QStringLiteral("users.csv"),
                                                        Q(kCsvFilter));
    // An empty name means the file dialog was cancelled.
    if (chosen.isEmpty()) return;
    ExportUsersToCsv(ExportFileName(S(chosen)));
}

void TSDIAppForm::UmniImportUsersClick() {
    if (!UsersSourceReady()) return;
    const QString chosen = QFileDialog::getOpenFileName(this, T("Import users"), QString(), Q(kCsvFilter));
    if (chosen.isEmpty()) return;
    ImportUsersFromCsv(S(chosen));
}

void TSDIAppForm::ExportUsersToCsv(const std::string& file, bool utf8) {
    CsvJob job;
    job.filePath = file;
    job.saveMode = true;
    job.utf8 = utf8;
    job.appPath = ApplicationPath();
    StartCsvJob(std::move(job));
}

void TSDIAppForm::ImportUsersFromCsv(const std::string& file) {
    CsvJob job;
    job.filePath = file;
    job.saveMode = false;
    job.appPath = ApplicationPath();
    // The lists an import may choose from are gathered here and travel inside the job, so the
    // worker does not have to reach into the window or its profile.
    job.offer.templates = TemplateNames(job.appPath, false);
    job.offer.incomingTemplates = TemplateNames(job.appPath, true);
    for (const auto& m : EnabledModems(*fProfiler)) job.offer.modems.push_back(m.comName);
    StartCsvJob(std::move(job));
}

// Runs one CSV job from start to end: it marks the job as running, shows the wait box and starts
// the worker, which posts progress and finally the result back to the GUI thread. Only
// CsvTerminate lowers csvRunning_ again, so each finished job has to reach it.
void TSDIAppForm::StartCsvJob(CsvJob job) {
    if (csvRunning_) return;  // one file at a time
    csvRunning_ = true;
    csvProgress_ = {0, 0};
    UpdateUserActions();
    // Built on first use and reused afterwards; CsvTerminate only hides it.
    if (!csvWait_) {
        csvWait_ = new QProgressDialog(this);
        csvWait_->setObjectName(QStringLiteral("csvWait"));
        csvWait_->setWindowModality(Qt::NonModal);
        csvWait_->setCancelButton(nullptr);
        csvWait_->setMinimumDuration(0);
        // With auto close or auto reset on, the box would reset or vanish as soon as the value
        // reached the maximum, before the result has arrived.
        csvWait_->setAutoClose(false);
        csvWait_->setAutoReset(false);
    }
    csvWait_->setWindowTitle(T("Please wait"));
    csvWait_->setLabelText(job.saveMode ? T("Export users") : T("Import users"));
    // Equal limits give a busy bar without a percentage until the first progress report brings the
    // total.
    csvWait_->setRange(0, 0);
    csvWait_->setValue(0);
    csvWait_->show();

    // Turns null when the window is destroyed. The worker only copies it; it is tested and used in
    // the posted functions, on the GUI thread where the window lives, so the window cannot
    // disappear between test and use.
    QPointer<TSDIAppForm> self(this);
    // The connection factory is copied into the function, so the worker can open its connection
    // without touching ctx_.
    auto open = [make = ctx_.makeConnection](const std::string& appPath) -> std::unique_ptr<FBConnection> {
        return make(appPath);
    };
    // The handler is in place before the worker starts; the worker owns its
    // connection and shares nothing with the window but what it posts.
    Workers::Process().Start([self, job = std::move(job), open](const Workers::StopFlag& stop) {
        // Queues a function for the GUI thread through the application object, which does not
        // depend on the window still being there. Without an application object the function is
        // dropped.
        auto post = [](auto f) {
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
        };
        int lastPosted = -1;
        auto progress = [&](int done, int total) {
            // Limits the posts to about a hundred per run, so that a large file does not flood the
            // event queue. With total 1000 the step is 10: calls 0, 10, 20 and so on are posted
            // and 1 to 9 skipped. With total 50 the step is 1 and every row is posted. The first
            // call and the one with done equal to total pass regardless.
            const int step = std::max(1, total / 100);
            if (done != total && lastPosted >= 0 && done - lastPosted < step) return;
            lastPosted = done;
            post([self, done, total] {
                if (!self) return;
                self->csvProgress_ = {done, total};
                if (self->csvWait_) {
                    self->csvWait_->setRange(0, total);
                    self->csvWait_->setValue(done);
                }
            });
        };
        const CsvRunResult result = RunCsvJob(job, open, progress, &stop);
        if (result.stopped) return;  // the console ends
        // Job and result are captured by copy, because the worker function has returned by the
        // time the GUI thread runs this.
        post([self, job, result] {
            if (self) self->CsvTerminate(job, result);
        });
    });
}

void TSDIAppForm::CsvTerminate(const CsvJob& job, const CsvRunResult& result) {
    // Lowered first, because the UTF-8 question below can start a new export, which StartCsvJob
    // would refuse while the flag is up.
    csvRunning_ = false;
    if (csvWait_) csvWait_->hide();  // kept for the next run
    if (job.saveMode) {
        if (result.success && result.lostCharacters != 0) {
            // Never a silent "?": the file keeps the code page older installations
            // read, unless the user takes UTF-8.
            const std::string text = ExportResultText(result.rowsAdded, result.errors) + "\r\n" +
                                     LostCharactersText(result.lostCharacters, codepage::CodePage());
            // This branch returns before the common update at the end, so the actions are brought
            // up to date here, before the question opens. A "yes" writes the same path again, this
            // time as UTF-8.
            UpdateUserActions();
            if (Confirm(_("Export result"), text, true)) ExportUsersToCsv(job.filePath, true);
            return;
        }
        if (result.success && result.errors != 0)
            Warning(_("Export result"), ExportResultText(result.rowsAdded, result.errors));
        else if (result.success)
            Information(_("Export success"), ExportResultText(result.rowsAdded));
        else
            Warning(_("Export error"), result.workingResult);
    } else {
        if (result.success)
            Information(_("Import success"), ImportResultText(result.rowsAdded, result.alreadyExist, result.errors,
                                                              result.skipped, result.invalid));
        else
            Warning(_("Import error"), result.workingResult);
        // Also done after a failed import, since users added before the error may already be
        // stored.
        RefreshUsers();
    }
    UpdateUserActions();
}

}  // namespace talvo::console
