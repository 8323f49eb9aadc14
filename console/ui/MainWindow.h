#pragma once
// The console's main window: users grid, journal views, log view, status bar,
// service control, tray icon.
#include <QAction>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/core/CsvUsers.h"
#include "console/core/Indicators.h"
#include "console/core/LogScanner.h"
#include "console/core/MailConnectionCheck.h"
#include "console/core/ServiceMonitor.h"
#include "console/core/SettingsFile.h"
#include "console/ui/ConsoleContext.h"
#include "console/ui/GoogleSignIn.h"
#include "console/ui/Models.h"

class QProgressDialog;

namespace talvo::console {

class TfrmSettings;

class TSDIAppForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TSDIAppForm(ConsoleContext context, QWidget* parent = nullptr);
    ~TSDIAppForm() override;

    std::string ApplicationPath() const { return ctx_.applicationPath(); }
    bool CheckDBConnection();
    void ApplyLanguage();
    void TranslateMainMenu();
    void SetMailProviderStatus(TMailProviderStatus status, const std::string& name);
    void StartMailConnectionCheck();
    void CheckConfiguredMailbox();

    void RefreshUsers();
    void RefreshCurrentView(bool keepPosition);
    void ShowHistory(bool keepPosition);
    void ShowSmsQueue(bool keepPosition);
    void ShowScheduledSmses(bool keepPosition);
    void RefreshAll();
    void AddLogLine(const std::string& text, TDateTime time);
    void LayoutStatusBar();
    void CheckServicesState(bool force);
    void OpenDocument(const std::string& fileName);

    // Brings the window forward (tray, second instance).
    void Showpanel1Click();
    // One tick of the log scanner (timLogScanner).
    void timLogScannerTimer();

    // For the tests and the screenshots.
    QTableView* UsersGrid() const { return dbgUsers; }
    QTableView* JournalGrid() const { return dbgMain; }
    QTabBar* Tabs() const { return tbctrlMain; }
    QPlainTextEdit* LogView() const { return memLog; }
    QLineEdit* SearchBox() const { return tbxSearch; }
    QDateEdit* FromDate() const { return dtmpFrom; }
    QDateEdit* ToDate() const { return dtmpTo; }
    JournalModel& Journal() { return journalModel_; }
    UsersModel& Users() { return usersModel_; }
    const Indicators& State() const { return ind_; }
    ServiceMonitor& Monitor() { return *monitor_; }
    QLabel* StatusLabel(int panel) const { return statusLabels_[static_cast<size_t>(panel)]; }
    QAction* Action(const QString& objectName) const;
    bool RefreshTimerActive() const { return timRefresh.isActive(); }
    bool ScannerTimerActive() const { return timLogScanner.isActive(); }
    // Boxes shown so far (caption and text), kept when the context asks for quiet boxes.
    const std::vector<std::pair<std::string, std::string>>& Boxes() const { return boxes_; }
    bool ShouldStartHidden();
    // "Export users to *.csv" may run (there are users) and the address-book import
    // may run (a check connected a provider that has address books).
    bool ExportUsersAllowed() const { return usersHaveRows_; }
    bool ImportFromMailAllowed() const { return importFromMailAllowed_; }
    bool MailCheckPending() const { return mailChecks_.Running() > 0; }
    // The settings dialog ("Settings") and what the window does after its OK.
    void UmniSettingsClick();
    void UmiWatchdogClick();
    void ApplySettings(std::shared_ptr<IXMLProfileType> profile, bool serviceSettingsChanged, bool needMailReconect,
                       bool languageChanged);
    void SetGoogleSignInRunner(GoogleSignInRunner runner) { googleSignIn_ = std::move(runner); }
    // Tests: called with the settings dialog before it is shown.
    void SetSettingsDialogHook(std::function<void(TfrmSettings&)> hook) { settingsDialogShown_ = std::move(hook); }
    std::shared_ptr<IXMLProfileType> Profile() const { return fProfiler; }

    // Users and journal actions.
    void UmniAddUser1Click();
    void UmniEditUserClick();
    void UmniRemoveUser1Click();
    void AddLimitsToSelectedUser(int n);
    void Other1Click();
    void UmniRemoveSmsClick();
    void UmniClearHistoryClick();
    void UmniSMSInfoClick();
    void UmniHoldReleaseClick();
    void UmniExportUsersClick();
    void UmniImportUsersClick();
    // Start the CSV worker on the file; its report comes when it ends.
    // utf8: UTF-8 with a byte-order mark instead of the installation's code page.
    void ExportUsersToCsv(const std::string& file, bool utf8 = false);
    void ImportUsersFromCsv(const std::string& file);
    // The popups as they would open now (tests look at their items).
    QMenu* popupAdminPopup();
    QMenu* popHistoryPopup();
    bool CsvRunning() const { return csvRunning_; }
    // The CSV worker's last progress: lines done and lines in all.
    std::pair<int, int> CsvProgressValue() const { return csvProgress_; }
    // Tests answer the confirmations (OK / Yes = true); nullptr asks the user.
    std::function<bool(const std::string& caption, const std::string& text)> confirm;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildUi();
    void BuildActions();
    void FormCreate();
    void UpdateActions();
    void SelectedUserChanged();
    void TabChanged();
    void timFilterTimer();
    void Warning(const std::string& caption, const std::string& text);
    void DatabaseWarning();
    void SetServiceStartType(bool automatic, const std::string& service);
    void UmniExit1Click();
    void About2Click();
    std::string SelectedEmail() const;
    void BindJournal(const JournalFilter& filter, bool keepPosition);
    void MailCheckDone(uint64_t check, MailCheckResult result);
    void Information(const std::string& caption, const std::string& text);
    bool Confirm(const std::string& caption, const std::string& text, bool yesNo);
    bool UsersSourceReady();
    void SelectUserRow(const std::string& email);
    void FillUserDialog(class TfrmUser& dialog);
    void StartCsvJob(CsvJob job);
    void CsvTerminate(const CsvJob& job, const CsvRunResult& result);
    void UpdateUserActions();
    // The tools dialogs (MainWindowTools.cpp).
    void ConnectToolActions();
    void UmniModemsClick();
    void UmniModemstatusesClick();
    void UactAdminReportExecute();
    void ImportFromMailClick();
    void Inform(const std::string& caption, const std::string& text);
    // settings.xml read again, or saved with what changed there meanwhile.
    void RefreshSettings();
    SettingsFile::SaveResult SaveSettings(std::shared_ptr<IXMLProfileType> edited = nullptr);

    ConsoleContext ctx_;
    std::unique_ptr<SettingsFile> settings_;
    std::shared_ptr<IXMLProfileType> fProfiler;  // settings_->Profile(), after each read and save
    std::unique_ptr<ConsoleConnection> fDBConnection;
    Indicators ind_;
    LogViewBuffer log_;
    std::unique_ptr<ServiceMonitor> monitor_;
    std::unique_ptr<LogScanner> scanner_;
    MailCheckLauncher mailChecks_;
    std::shared_ptr<IMailProvider> fMailProvider;
    std::string fActiveUserEmail;
    int usersRebinding_ = 0;  // the users grid's tag
    bool usersHaveRows_ = false;
    bool importFromMailAllowed_ = false;
    std::vector<std::pair<std::string, std::string>> boxes_;
    QPointer<QDialog> importWait_;  // the wait window of a running address-book import
    GoogleSignInRunner googleSignIn_ = RunGoogleSignIn;  // tests may put a stand-in here
    std::function<void(TfrmSettings&)> settingsDialogShown_;

    UsersModel usersModel_;
    JournalModel journalModel_;

    QLineEdit* tbxSearch = nullptr;
    QTableView* dbgUsers = nullptr;
    QTabBar* tbctrlMain = nullptr;
    QWidget* datePanel_ = nullptr;
    QDateEdit* dtmpFrom = nullptr;
    QDateEdit* dtmpTo = nullptr;
    QTableView* dbgMain = nullptr;
    QPlainTextEdit* memLog = nullptr;
    std::array<QLabel*, 6> statusLabels_{};
    std::array<QLabel*, 4> statusImages_{};
    QToolButton* serverButton_ = nullptr;
    QToolButton* modemButton_ = nullptr;
    QSystemTrayIcon* smsTrayIcon = nullptr;
    QMenu* serverMenu_ = nullptr;
    QMenu* usersMenu_ = nullptr;
    QMenu* toolsMenu_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QMenu* usersPopup_ = nullptr;
    QMenu* addLimitsMenu_ = nullptr;
    QMenu* journalPopup_ = nullptr;
    QAction* UmniRemoveSms = nullptr;
    QAction* UmniClearHistory = nullptr;
    QAction* UmniSMSInfo = nullptr;
    QAction* UmniHoldRelease = nullptr;
    QAction* Other1 = nullptr;
    ::QProgressDialog* csvWait_ = nullptr;
    bool csvRunning_ = false;
    std::pair<int, int> csvProgress_{0, 0};

    QAction* UactStartServer = nullptr;
    QAction* UactStopServer = nullptr;
    QAction* UactStartModemService = nullptr;
    QAction* UactStopModemService = nullptr;
    QAction* UactExit = nullptr;
    QAction* UactRefresh = nullptr;
    QAction* UactSettings = nullptr;
    QAction* UactAdminReport = nullptr;
    QAction* UactAddUser = nullptr;
    QAction* UactEditUser = nullptr;
    QAction* UactRemoveUser = nullptr;
    QAction* UactExportUsers = nullptr;
    QAction* UactImportUsers = nullptr;
    QAction* UactImportFromMail = nullptr;
    QAction* UactModems = nullptr;
    QAction* UactModemStatuses = nullptr;
    QAction* UactWatchdog = nullptr;
    QAction* UactShowPanel = nullptr;

    QTimer timLogScanner;
    QTimer timRefresh;
    QTimer timFilter;
};

}  // namespace talvo::console
