// The main window's tools: the modem dialogs, the admin report request and the
// address-book import.
#include <QApplication>
#include <QMessageBox>

#include "console/core/AddressBookImport.h"
#include "console/core/AdminReportRequest.h"
#include "console/core/Workers.h"
#include "console/ui/AdminReportDialog.h"
#include "console/ui/Convert.h"
#include "console/ui/ImportFromMail.h"
#include "console/ui/MainWindow.h"

#include "console/core/ConsoleEnv.h"
#include "console/ui/ModemDialogs.h"
#include "console/ui/SmallForms.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Translate.h"

namespace talvo::console {

// Wires the four tool actions to their handlers.
void TSDIAppForm::ConnectToolActions() {
    UactImportFromMail->setEnabled(false);  // until a mail check connects a provider with address books
    connect(UactModems, &QAction::triggered, this, &TSDIAppForm::UmniModemsClick);
    connect(UactModemStatuses, &QAction::triggered, this, &TSDIAppForm::UmniModemstatusesClick);
    connect(UactAdminReport, &QAction::triggered, this, &TSDIAppForm::UactAdminReportExecute);
    connect(UactImportFromMail, &QAction::triggered, this, &TSDIAppForm::ImportFromMailClick);
}

// The box is recorded in boxes_ before the quiet check, so tests can read it even when nothing
// appears on screen.
void TSDIAppForm::Inform(const std::string& caption, const std::string& text) {
    boxes_.emplace_back(caption, text);
    if (!ctx_.quietBoxes) QMessageBox::information(this, Q(caption), Q(text));
}

// Reads the settings again first, so the dialog edits the current profile, then saves after OK and
// passes the start type on to the modem service.
void TSDIAppForm::UmniModemsClick() {
    RefreshSettings();
    TModemsForm form(fProfiler, ApplicationPath(), this);
    form.boxes.quiet = ctx_.quietBoxes;
    // Lets the dialog save while it is still open; a save that was not kept reaches it as an
    // exception carrying the save's text.
    form.saveProfile = [this] {
        const SettingsFile::SaveResult saved = SaveSettings();
        if (!saved.Kept()) throw EInOutError(saved.text);
    };
    if (form.ShowSettings() != QDialog::Accepted) return;
    const SettingsFile::SaveResult saved = SaveSettings();
    if (!saved.Kept()) {
        Warning(_("Settings"), saved.text);
        return;
    }
    // An exception here is only logged, because the settings are already saved and the restart
    // notice below should still appear.
    try {
        // With this option on, the modem service takes the server's start type: a
        // Get_Start_with_Windows of 1 gives automatic, 0 gives not automatic.
        if (fProfiler->Get_Modems()->GetStartMDWithSMSServer())
            SetServiceStartType(fProfiler->Get_Server()->Get_Start_with_Windows() != 0,
                                TSystemUtils::cTalvoModemgateName);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot read the modem settings. ") + e.what(), llError);
    }
    if (ind_.fIsModemgateActive || ind_.fIsServerActive)
        Inform(_("Settings"), _("To apply new settings please restart modem service and TalvoSMS server."));
}

void TSDIAppForm::UmniModemstatusesClick() {
    if (!CheckDBConnection()) {
        DatabaseWarning();
        return;
    }
    // The form borrows the connection, which the window goes on owning, so the check above must
    // succeed first.
    TFormModemStatuses form(fDBConnection.get(), this);
    form.exec();
}

void TSDIAppForm::UactAdminReportExecute() {
    if (!CheckDBConnection()) {
        DatabaseWarning();
        return;
    }
    TFormAdminReportCustomRequest form(ind_.fIsServerActive, this);
    form.boxes.quiet = ctx_.quietBoxes;
    auto reports = fProfiler->Get_Reports();
    form.ReportEmail = reports->GetReportEmail();
    form.UseUserFilter = reports->GetUseUserFilter();
    form.CheckedUsers = SplitReportUsers(reports->GetUsersForReport());
    {
        // The inner block ends the dataset's life before the dialog runs on the same connection.
        // If no dataset comes back, AllUsers stays empty and the dialog still opens.
        ReleasedDataset users(*fDBConnection, fDBConnection->GetUsersForExport());
        if (users)
            for (users->First(); !users->Eof(); users->Next())
                form.AllUsers.push_back(users->FieldByName("email").AsString());
    }
    form.DBConnection = fDBConnection.get();
    form.exec();
    for (const auto& box : form.boxes.shown) boxes_.push_back(box);
}

void TSDIAppForm::ImportFromMailClick() {
    const MailCheckSettings settings = MailCheckSettingsFromProfile(*fProfiler);
    if (!EmailSettingsComplete(settings)) {
        Warning(_("TalvoSMS server"), _("Enter e-mail settings."));
        return;
    }
    std::vector<UserToAdd> rows;
    {
        TImportFromMail dialog(settings, std::move(fMailProvider), ctx_.mailProviders, this);
        // Leaves the member empty while the dialog holds the provider, whatever its constructor
        // did with the moved pointer.
        fMailProvider.reset();
        dialog.boxes.quiet = ctx_.quietBoxes;
        const int result = dialog.exec();
        // Boxes and provider are taken back before the result is tested, so a cancelled dialog
        // keeps its connection too.
        for (const auto& box : dialog.boxes.shown) boxes_.push_back(box);
        // The connection the dialog made is kept for the next import.
        fMailProvider = dialog.MailProvider();
        if (result != QDialog::Accepted) return;
        rows = dialog.UsersToAdd();
    }
    auto* wait = new TfrmWait(this);
    wait->setAttribute(Qt::WA_DeleteOnClose);
    // The window deletes itself on close, and the QPointer then turns null, so the completion code
    // can tell that the user closed it early.
    importWait_ = wait;
    // The main window may be gone when the worker ends; this guarded pointer is tested only in the
    // queued call, on the application's thread.
    QPointer<TSDIAppForm> self(this);
    // The rows move into the worker, which inserts them on a connection of its own.
    Workers::Process().Start([self, rows = std::move(rows), path = ApplicationPath()](const Workers::StopFlag& stop) {
        const ImportCounters counters = ImportUsersToDb(path, rows, &stop);
        if (stop) return;  // the console ends
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        // Widgets may only be touched on the GUI thread, so the result is queued there. The
        // application object is the target because the worker cannot safely use the window itself.
        QMetaObject::invokeMethod(
            app,
            [self, counters] {
                if (!self) return;
                if (self->importWait_) self->importWait_->close();
                // The grid is refreshed before the report is looked at, so it is up to date even
                // when an empty caption means there is nothing to tell.
                self->RefreshUsers();
                const ImportReport report = ImportResultReport(counters);
                if (report.caption.empty()) return;
                if (report.warning)
                    self->Warning(report.caption, report.text);
                else
                    self->Inform(report.caption, report.text);
            },
            Qt::QueuedConnection);
    });
    // The main window stays usable while the worker adds the users.
    wait->setWindowModality(Qt::NonModal);
    // Showing it after the worker's start is fine: the queued completion cannot run before this
    // method returns to the event loop, so close() never comes before show().
    wait->show();
}

}  // namespace talvo::console
