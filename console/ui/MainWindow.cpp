/*
 * Runs the console's main window: it starts and stops the services, lists the users, shows their
 * SMS journal and keeps the status bar current. Three timers drive it, one for service state and
 * the server log, one for a full refresh and one for the search box. Status flows from the
 * monitor, the scanner and the mail check into ind_, and LayoutStatusBar paints it from there.
 * Database work goes through CheckDBConnection first, which opens or reopens the shared
 * fDBConnection. The journal follows the selected user and the current tab, so users are refreshed
 * before the journal.
 */
#include "console/ui/MainWindow.h"

#include <unistd.h>

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "console/core/ConsoleEnv.h"
#include "console/ui/Convert.h"
#include "console/ui/Icons.h"
#include "console/ui/SettingsDialog.h"
#include "console/ui/SmallForms.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Translate.h"
#include "core/Utils.h"

namespace talvo::console {

namespace {
// The pause is counted from the end of a tick, because timLogScannerTimer stops the timer while it
// works. A tick that takes 700 ms is followed by the next one 3200 ms after it began.
constexpr int kScannerMs = 2500;
constexpr int kRefreshMs = 20000;
// Each change of the search text starts this wait again. Keys at 0, 300 and 600 ms give one filter
// run at 1400 ms.
constexpr int kFilterMs = 800;

}  // namespace

// The context is moved into ctx_ first, and mailChecks_ then reads ctx_ and not the emptied
// parameter. This needs ctx_ to stay declared before mailChecks_ in the class, since members are
// initialized in declaration order.
TSDIAppForm::TSDIAppForm(ConsoleContext context, QWidget* parent)
    : QMainWindow(parent),
      ctx_(std::move(context)),
      log_([](TDateTime t) { return S(LocaleDateTime(t)); }),
      mailChecks_(ctx_.mailProviders) {
    // A profile handed in by the context takes precedence; otherwise the settings file is opened
    // from the application folder.
    settings_ = ctx_.profile ? std::make_unique<SettingsFile>(ctx_.profile)
                             : std::make_unique<SettingsFile>(SettingsFile::Open(ApplicationPath()));
    fProfiler = settings_->Profile();
    // memLog is made in BuildUi, so nothing may write to log_ between this line and that call.
    log_.SetListener([this](const std::string& line) {
        memLog->appendPlainText(Q(line));
    });
    ServiceMonitor::Options options;
    options.applicationPath = ApplicationPath();
    // The lambda reads fProfiler when it is called, so it sees the profile that RefreshSettings or
    // SaveSettings put there later.
    options.startModemWithServer = [this] { return fProfiler->Get_Modems()->GetStartMDWithSMSServer(); };
    options.clock = ctx_.clock;
    ServiceMonitorEvents events;
    events.warning = [this](const std::string& caption, const std::string& text) { Warning(caption, text); };
    events.startRefreshTimer = [this] {
        // Starting an active QTimer begins its interval again. Without the test, repeated calls
        // could push the 20 second refresh back each time.
        if (!timRefresh.isActive()) timRefresh.start();
    };
    monitor_ = std::make_unique<ServiceMonitor>(*ctx_.services, ind_, log_, options, events);
    scanner_ = std::make_unique<LogScanner>(ind_, log_);

    // The actions must exist before BuildUi, which puts them into menus, the toolbar and the tray
    // menu.
    BuildActions();
    BuildUi();

    timLogScanner.setInterval(kScannerMs);
    timRefresh.setInterval(kRefreshMs);
    timFilter.setInterval(kFilterMs);
    timFilter.setSingleShot(true);
    connect(&timLogScanner, &QTimer::timeout, this, &TSDIAppForm::timLogScannerTimer);
    connect(&timRefresh, &QTimer::timeout, this, &TSDIAppForm::RefreshAll);
    connect(&timFilter, &QTimer::timeout, this, &TSDIAppForm::timFilterTimer);
    // The scanner runs from creation, also while the console sits in the tray.
    timLogScanner.start();
    // Comes last because a failed database connection shows a message box here, and its event loop
    // already lets the timers fire. Their handlers need the monitor, the scanner and all widgets.
    FormCreate();
}

// Members are destroyed before the QWidget base deletes the child widgets, so the grids are
// detached from their models here, while both sides still exist. The raised usersRebinding_ makes
// SelectedUserChanged return at once should a selection signal still arrive.
TSDIAppForm::~TSDIAppForm() {
    // The models go before the views that show them: nothing may react to that.
    ++usersRebinding_;
    if (dbgUsers && dbgUsers->selectionModel()) dbgUsers->selectionModel()->disconnect(this);
    dbgUsers->setModel(nullptr);
    dbgMain->setModel(nullptr);
    timLogScanner.stop();
    timRefresh.stop();
    timFilter.stop();
    if (smsTrayIcon) smsTrayIcon->hide();
}

// ---------------------------------------------------------------- building

QAction* TSDIAppForm::Action(const QString& objectName) const { return findChild<QAction*>(objectName); }

// Each action gets the name of its member as object name, and Action() finds it by that name.
// Renaming an action means changing both. Texts are left out here, because TranslateMainMenu sets
// them for the chosen language.
void TSDIAppForm::BuildActions() {
    auto make = [this](QAction*& a, const char* name) {
        a = new QAction(this);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    make(UactStartServer, "UactStartServer");
    make(UactStopServer, "UactStopServer");
    make(UactStartModemService, "UactStartModemService");
    make(UactStopModemService, "UactStopModemService");
    make(UactExit, "UactExit");
    make(UactRefresh, "UactRefresh")->setShortcut(QKeySequence(Qt::Key_F5));
    make(UactSettings, "UactSettings");
    make(UactAdminReport, "UactAdminReport");
    make(UactAddUser, "UactAddUser");
    make(UactEditUser, "UactEditUser");
    make(UactRemoveUser, "UactRemoveUser");
    make(UactExportUsers, "UactExportUsers");
    make(UactImportUsers, "UactImportUsers");
    make(UactImportFromMail, "UactImportFromMail");
    make(UactModems, "UactModems");
    make(UactModemStatuses, "UactModemStatuses");
    make(UactWatchdog, "UactWatchdog");
    make(UactShowPanel, "UactShowPanel");

    UactStartServer->setIcon(QIcon(StatusImage(0)));
    UactStopServer->setIcon(QIcon(StatusImage(2)));
    UactStartModemService->setIcon(QIcon(StatusImage(0)));
    UactStopModemService->setIcon(QIcon(StatusImage(2)));
    // Both stop actions stay off until UpdateActions copies the real state from the monitor.
    UactStopServer->setEnabled(false);
    UactStopModemService->setEnabled(false);

    connect(UactStartServer, &QAction::triggered, this, [this] {
        // The argument is evaluated first, so Firebird may be started and the database opened
        // before the monitor is asked to start the server. It receives the outcome as a bool and
        // is called in either case.
        monitor_->StartServer(CheckDBConnection());
        UpdateActions();
    });
    // The status bar is laid out at once from what StopServer left in ind_. This handler does not
    // touch the buttons; the next CheckServicesState brings them in line.
    connect(UactStopServer, &QAction::triggered, this, [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        monitor_->StopServer();
        QApplication::restoreOverrideCursor();
        LayoutStatusBar();
    });
    connect(UactStartModemService, &QAction::triggered, this, [this] { monitor_->StartModemService(); });
    connect(UactStopModemService, &QAction::triggered, this, [this] {
        monitor_->StopModemService();
        LayoutStatusBar();
    });
    connect(UactExit, &QAction::triggered, this, &TSDIAppForm::UmniExit1Click);
    connect(UactRefresh, &QAction::triggered, this, &TSDIAppForm::RefreshAll);
    connect(UactWatchdog, &QAction::triggered, this, &TSDIAppForm::UmiWatchdogClick);
    connect(UactShowPanel, &QAction::triggered, this, &TSDIAppForm::Showpanel1Click);

    connect(UactSettings, &QAction::triggered, this, &TSDIAppForm::UmniSettingsClick);

    // Users and CSV; "Remove user" and "Edit user" wait for a selected user.
    connect(UactAddUser, &QAction::triggered, this, &TSDIAppForm::UmniAddUser1Click);
    connect(UactEditUser, &QAction::triggered, this, &TSDIAppForm::UmniEditUserClick);
    connect(UactRemoveUser, &QAction::triggered, this, &TSDIAppForm::UmniRemoveUser1Click);
    connect(UactExportUsers, &QAction::triggered, this, &TSDIAppForm::UmniExportUsersClick);
    connect(UactImportUsers, &QAction::triggered, this, &TSDIAppForm::UmniImportUsersClick);
    UactEditUser->setEnabled(false);
    UactRemoveUser->setEnabled(false);
    UactExportUsers->setEnabled(false);
    ConnectToolActions();
}

// Widgets are built without texts and get them from TranslateMainMenu at the end, so a language
// change runs through the same code. The signals of the user grid, the tabs, the dates and the
// search box are connected only after everything is in place.
void TSDIAppForm::BuildUi() {
    setWindowIcon(ProgramIcon());
    resize(1000, 640);

    serverMenu_ = menuBar()->addMenu(QString());
    serverMenu_->addActions({UactStartServer, UactStopServer, UactStartModemService, UactStopModemService});
    serverMenu_->addSeparator();
    serverMenu_->addAction(UactExit);
    usersMenu_ = menuBar()->addMenu(QString());
    usersMenu_->addActions({UactAddUser, UactEditUser, UactRemoveUser});
    usersMenu_->addSeparator();
    usersMenu_->addActions({UactImportUsers, UactExportUsers, UactImportFromMail});
    usersMenu_->addSeparator();
    usersMenu_->addAction(UactRefresh);
    toolsMenu_ = menuBar()->addMenu(QString());
    toolsMenu_->addActions({UactSettings, UactModems, UactModemStatuses, UactWatchdog, UactAdminReport});
    helpMenu_ = menuBar()->addMenu(QString());
    // The document name is asked for at the click, not while the menu is built, so the entry opens
    // whatever the function returns at that moment.
    auto addDoc = [this](const char* name, std::string (*doc)()) {
        QAction* a = helpMenu_->addAction(QString());
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, [this, doc] { OpenDocument(doc()); });
    };
    addDoc("Quickusersguide1", &TUtils::GuideDocName);
    addDoc("Quickconfigurationguide1", &TUtils::ConfigGuideDocName);
    addDoc("SMSServermanual1", &TUtils::ManualDocName);
    helpMenu_->addSeparator();
    QAction* about = helpMenu_->addAction(QString());
    about->setObjectName(QStringLiteral("About2"));
    connect(about, &QAction::triggered, this, &TSDIAppForm::About2Click);

    auto* toolbar = addToolBar(QString());
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    serverButton_ = new QToolButton(toolbar);
    modemButton_ = new QToolButton(toolbar);
    serverButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    modemButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    serverButton_->setDefaultAction(UactStartServer);
    modemButton_->setDefaultAction(UactStartModemService);
    toolbar->addWidget(serverButton_);
    toolbar->addWidget(modemButton_);
    toolbar->addSeparator();
    toolbar->addAction(UactRefresh);

    // Left: search box and users.
    auto* left = new QWidget(this);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    tbxSearch = new QLineEdit(left);
    tbxSearch->setObjectName(QStringLiteral("tbxSearch"));
    tbxSearch->setClearButtonEnabled(true);
    dbgUsers = new QTableView(left);
    dbgUsers->setObjectName(QStringLiteral("dbgUsers"));
    dbgUsers->setModel(&usersModel_);
    dbgUsers->setItemDelegate(new UsersDelegate(dbgUsers));
    dbgUsers->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbgUsers->setSelectionMode(QAbstractItemView::SingleSelection);
    dbgUsers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dbgUsers->verticalHeader()->hide();
    dbgUsers->verticalHeader()->setDefaultSectionSize(22);
    dbgUsers->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    dbgUsers->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    dbgUsers->horizontalHeader()->resizeSection(1, 70);
    // The filter lets eventFilter see key presses before the grid handles them itself.
    dbgUsers->installEventFilter(this);
    leftLayout->addWidget(tbxSearch);
    leftLayout->addWidget(dbgUsers);

    // Right: tabs, dates and the journal.
    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    tbctrlMain = new QTabBar(right);
    tbctrlMain->setObjectName(QStringLiteral("tbctrlMain"));
    tbctrlMain->setExpanding(false);
    // The index of a tab is its meaning: 0 is the history, 1 the queue, 2 the scheduled messages.
    // RefreshCurrentView, TabChanged, SelectedUserChanged, timFilterTimer and TranslateMainMenu
    // rely on these numbers, so a change of order must reach all of them.
    for (int i = 0; i < 3; ++i) tbctrlMain->addTab(QString());
    datePanel_ = new QWidget(right);
    auto* dates = new QHBoxLayout(datePanel_);
    dates->setContentsMargins(4, 0, 4, 0);
    dtmpFrom = new QDateEdit(datePanel_);
    dtmpTo = new QDateEdit(datePanel_);
    for (QDateEdit* d : {dtmpFrom, dtmpTo}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    }
    auto* fromLabel = new QLabel(datePanel_);
    fromLabel->setObjectName(QStringLiteral("lblFrom"));
    auto* toLabel = new QLabel(datePanel_);
    toLabel->setObjectName(QStringLiteral("lblTo"));
    dates->addWidget(fromLabel);
    dates->addWidget(dtmpFrom);
    dates->addWidget(toLabel);
    dates->addWidget(dtmpTo);
    dates->addStretch();
    dbgMain = new QTableView(right);
    dbgMain->setObjectName(QStringLiteral("dbgMain"));
    dbgMain->setModel(&journalModel_);
    dbgMain->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbgMain->setSelectionMode(QAbstractItemView::SingleSelection);
    dbgMain->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dbgMain->verticalHeader()->hide();
    // Fixed row heights: the grid never asks for rows it does not show.
    dbgMain->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    dbgMain->verticalHeader()->setDefaultSectionSize(22);
    dbgMain->horizontalHeader()->resizeSection(jcIcon, 24);
    dbgMain->horizontalHeader()->resizeSection(jcDate, 140);
    dbgMain->horizontalHeader()->resizeSection(jcFrom, 160);
    dbgMain->horizontalHeader()->resizeSection(jcTo, 130);
    dbgMain->horizontalHeader()->resizeSection(jcSaveTo, 140);
    dbgMain->horizontalHeader()->resizeSection(jcScheduledDate, 140);
    dbgMain->horizontalHeader()->setStretchLastSection(true);
    dbgMain->setStyleSheet(QStringLiteral(
        "QTableView::item:selected:active { background: rgb(209,209,209); color: black; }"));
    // The journal's popup menu.
    journalPopup_ = new QMenu(dbgMain);
    UmniRemoveSms = journalPopup_->addAction(QString(), this, &TSDIAppForm::UmniRemoveSmsClick);
    UmniClearHistory = journalPopup_->addAction(QString(), this, &TSDIAppForm::UmniClearHistoryClick);
    journalPopup_->addAction(UactRefresh);
    UmniSMSInfo = journalPopup_->addAction(QString(), this, &TSDIAppForm::UmniSMSInfoClick);
    UmniHoldRelease = journalPopup_->addAction(QString(), this, &TSDIAppForm::UmniHoldReleaseClick);
    UmniRemoveSms->setObjectName(QStringLiteral("UmniRemoveSms"));
    UmniClearHistory->setObjectName(QStringLiteral("UmniClearHistory"));
    UmniSMSInfo->setObjectName(QStringLiteral("UmniSMSInfo"));
    UmniHoldRelease->setObjectName(QStringLiteral("UmniHoldRelease"));
    dbgMain->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scroll area reports the position in viewport coordinates, so the viewport does the
    // mapping; mapping from the grid itself would be off by its header. A null menu means there is
    // nothing to show at this place.
    connect(dbgMain, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = popHistoryPopup()) menu->popup(dbgMain->viewport()->mapToGlobal(pos));
    });
    // The users grid's popup menu; the add-limits keys work while the grid has the focus.
    usersPopup_ = new QMenu(dbgUsers);
    usersPopup_->addActions({UactAddUser, UactImportFromMail, UactRemoveUser, UactEditUser});
    addLimitsMenu_ = usersPopup_->addMenu(QString());
    addLimitsMenu_->setObjectName(QStringLiteral("AddLimits"));
    const std::pair<int, QKeySequence> amounts[] = {{10, QKeySequence(Qt::CTRL | Qt::Key_F1)},
                                                    {20, QKeySequence(Qt::CTRL | Qt::Key_F2)},
                                                    {50, QKeySequence(Qt::CTRL | Qt::Key_F5)},
                                                    {100, QKeySequence(Qt::CTRL | Qt::Key_F10)}};
    for (const auto& [n, keys] : amounts) {
        // n = n makes a copy under the same name, since C++17 does not let a lambda capture a
        // structured binding directly. Each entry thus keeps its own amount, for example 20 for
        // Ctrl+F2.
        QAction* a = addLimitsMenu_->addAction(QString::number(n), this, [this, n = n] { AddLimitsToSelectedUser(n); });
        a->setObjectName(QStringLiteral("N%1").arg(n));
        a->setShortcut(keys);
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        // With this shortcut context a key counts only for widgets that own the action and for
        // their children. Being in the popup menu alone would not make it work in the grid.
        dbgUsers->addAction(a);
    }
    Other1 = addLimitsMenu_->addAction(QString(), this, &TSDIAppForm::Other1Click);
    Other1->setObjectName(QStringLiteral("Other1"));
    Other1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    Other1->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    dbgUsers->addAction(Other1);
    dbgUsers->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(dbgUsers, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = popupAdminPopup()) menu->popup(dbgUsers->viewport()->mapToGlobal(pos));
    });
    rightLayout->addWidget(tbctrlMain);
    rightLayout->addWidget(datePanel_);
    rightLayout->addWidget(dbgMain);

    auto* top = new QSplitter(Qt::Horizontal, this);
    top->addWidget(left);
    top->addWidget(right);
    top->setStretchFactor(0, 1);
    top->setStretchFactor(1, 3);
    memLog = new QPlainTextEdit(this);
    memLog->setObjectName(QStringLiteral("memLog"));
    memLog->setReadOnly(true);
    // The oldest lines drop out once this limit is reached, so a console that runs for weeks does
    // not pile up log text in the widget.
    memLog->setMaximumBlockCount(static_cast<int>(LogViewBuffer::kMaxLines));
    auto* vertical = new QSplitter(Qt::Vertical, this);
    vertical->addWidget(top);
    vertical->addWidget(memLog);
    vertical->setStretchFactor(0, 3);
    vertical->setStretchFactor(1, 1);
    setCentralWidget(vertical);

    // The panels stand in the order server, modem, gateway, mail, replies, queue. LayoutStatusBar
    // fills them by index in the same order, and only the first four carry an image, which is why
    // its image loop also ends at 4.
    for (int i = 0; i < 6; ++i) {
        auto* panel = new QWidget(statusBar());
        auto* layout = new QHBoxLayout(panel);
        layout->setContentsMargins(4, 0, 10, 0);
        layout->setSpacing(6);
        if (i < 4) {
            statusImages_[static_cast<size_t>(i)] = new QLabel(panel);
            layout->addWidget(statusImages_[static_cast<size_t>(i)]);
        }
        statusLabels_[static_cast<size_t>(i)] = new QLabel(panel);
        statusLabels_[static_cast<size_t>(i)]->setObjectName(QStringLiteral("lblStatus%1").arg(i));
        layout->addWidget(statusLabels_[static_cast<size_t>(i)]);
        statusBar()->addWidget(panel);
    }

    smsTrayIcon = new QSystemTrayIcon(ProgramIcon(), this);
    auto* trayMenu = new QMenu(this);
    trayMenu->addAction(UactShowPanel);
    trayMenu->addSeparator();
    trayMenu->addActions({UactStartServer, UactStopServer, UactStartModemService, UactStopModemService});
    trayMenu->addSeparator();
    trayMenu->addAction(UactExit);
    smsTrayIcon->setContextMenu(trayMenu);
    connect(smsTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) Showpanel1Click();
    });
    // closeEvent later asks whether this icon is visible to choose between hiding and minimizing,
    // so it is shown only where a notification area exists.
    if (ctx_.trayAvailable()) smsTrayIcon->show();

    // setModel gives the view a new selection model, so this connection has to follow it. Should
    // the grid ever get another model, the connection must be made again.
    connect(dbgUsers->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { SelectedUserChanged(); });
    // Adding the first tab already moves the current index from -1 to 0. Connected earlier, that
    // would call TabChanged before the grids were ready.
    connect(tbctrlMain, &QTabBar::currentChanged, this, [this] { TabChanged(); });
    // Both date signals load the history directly, whatever tab is current. Code that sets the
    // dates itself therefore blocks them, as FormCreate and ApplyLanguage do.
    connect(dtmpFrom, &QDateEdit::dateChanged, this, [this] { ShowHistory(true); });
    connect(dtmpTo, &QDateEdit::dateChanged, this, [this] { ShowHistory(true); });
    connect(tbxSearch, &QLineEdit::textChanged, this, [this] { timFilter.start(); });
    // A double-click shows the same information as "Sms info...".
    connect(dbgMain, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!journalModel_.Row(index.row())) return;
        dbgMain->setCurrentIndex(index);
        UmniSMSInfoClick();
    });
    TranslateMainMenu();
}

// Sets texts and nothing else, so it can run again at any time after BuildUi. Entries without a
// member of their own are looked up by object name and skipped when not found, so those names must
// match the ones given in BuildUi.
void TSDIAppForm::TranslateMainMenu() {
    setWindowTitle(T(kApplicationTitle));
    serverMenu_->setTitle(T("Server"));
    usersMenu_->setTitle(T("Users"));
    toolsMenu_->setTitle(T("Tools"));
    helpMenu_->setTitle(T("Help"));
    UactStartServer->setText(T("Start server"));
    UactStopServer->setText(T("Stop server"));
    UactStartModemService->setText(T("Start modem service"));
    UactStopModemService->setText(T("Stop modem service"));
    UactExit->setText(T("Exit"));
    UactRefresh->setText(T("Refresh"));
    UactSettings->setText(T("Settings"));
    UactAdminReport->setText(T("Request Admin report"));
    UactAddUser->setText(T("Add user"));
    UactEditUser->setText(T("Edit user"));
    UactRemoveUser->setText(T("Remove user"));
    UactExportUsers->setText(T("Export users to *.csv"));
    UactImportUsers->setText(T("Import users from *.csv"));
    UactImportFromMail->setText(T("Import from e-mail address book"));
    UactModems->setText(T("Modems"));
    UactModemStatuses->setText(T("Modems statuses"));
    UactWatchdog->setText(T("Check Watchdog state"));
    UactShowPanel->setText(T("Show panel"));
    addLimitsMenu_->setTitle(T("Add limits"));
    Other1->setText(T("Other..."));
    UmniRemoveSms->setText(T("Remove"));
    UmniClearHistory->setText(T("Clear"));
    UmniSMSInfo->setText(T("Sms info..."));
    UmniHoldRelease->setText(T("Hold/Release"));
    if (auto* a = findChild<QAction*>(QStringLiteral("Quickusersguide1"))) a->setText(T("Quick user's guide"));
    if (auto* a = findChild<QAction*>(QStringLiteral("Quickconfigurationguide1")))
        a->setText(T("Quick configuration guide"));
    if (auto* a = findChild<QAction*>(QStringLiteral("SMSServermanual1"))) a->setText(T("SMS Server manual"));
    if (auto* a = findChild<QAction*>(QStringLiteral("About2"))) a->setText(T("About"));
    tbctrlMain->setTabText(0, T("Sms history"));
    tbctrlMain->setTabText(1, T("Sms queue"));
    tbctrlMain->setTabText(2, T("Scheduled Smses"));
    tbxSearch->setPlaceholderText(T("Search..."));
    if (auto* l = findChild<QLabel*>(QStringLiteral("lblFrom"))) l->setText(T("From:"));
    if (auto* l = findChild<QLabel*>(QStringLiteral("lblTo"))) l->setText(T("To:"));
    smsTrayIcon->setToolTip(T(kApplicationTitle));
    // The views do not keep header texts; this signal makes them ask the models again. The last
    // argument is the last column, not a count, so 0 to 1 covers two columns of the users grid.
    journalModel_.headerDataChanged(Qt::Horizontal, 0, kJournalColumnCount - 1);
    usersModel_.headerDataChanged(Qt::Horizontal, 0, 1);
}

// ---------------------------------------------------------------- start-up

// Shows "connecting" and checks the profile's mailbox; an unknown kind is shown at once.
void TSDIAppForm::CheckConfiguredMailbox() {
    // An empty name stands for a kind of mailbox that is not known, and then no check is started.
    const std::string provider = MailProviderName(fProfiler->Get_Server()->Get_Mail_Connection_Type());
    if (!provider.empty()) {
        // The status is set before the check starts. The result comes back through the event loop,
        // so "connecting" can never overwrite it, however fast the check ends.
        SetMailProviderStatus(mpsConnecting, provider);
        StartMailConnectionCheck();
    } else {
        ind_.SetUnknownMailProvider();
        LayoutStatusBar();
    }
}

// The order matters: the language is chosen before any caption is made, and the mailbox check
// starts before the database is tried, so a slow or missing database does not hold it back.
// Without a database the window still opens, and later scanner ticks try the connection again.
void TSDIAppForm::FormCreate() {
    auto server = fProfiler->Get_Server();
    gLogLevel = server->GetLogLevel();
    const std::string language = server->Get_Default_language();
    // An empty language setting falls back to English, here and in ApplyLanguage.
    i18n::UseLanguage(ApplicationPath() + "locale", language.empty() ? "English" : language);
    TranslateMainMenu();
    // Assignment keeps the same ind_ object that monitor_ and scanner_ were constructed with; only
    // its contents start afresh.
    ind_ = Indicators();  // the initial captions in the language just chosen
    LayoutStatusBar();

    CheckConfiguredMailbox();

    bool connected = CheckDBConnection();
    if (!connected) {
        // A server that has just been started may need a moment before it accepts connections.
        // CheckDBConnection waits 500 ms itself after starting the service, so the second attempt
        // comes at least a second after a fresh start.
        QThread::msleep(500);
        connected = CheckDBConnection();
        if (!connected) DatabaseWarning();
    }
    if (connected) {
        RefreshUsers();
        const QDate today = QDate::currentDate();
        {
            // Unblocked, each setDate could load the history on its own. With both signals held
            // back, the one ShowHistory below does it with the final pair: on 5 March that is 5
            // March to 6 March.
            const QSignalBlocker a(dtmpFrom), b(dtmpTo);
            dtmpFrom->setDate(today);
            dtmpTo->setDate(today.addDays(1));
        }
        ShowHistory(true);
        ind_.SetQueueCount(fDBConnection->QueueCount());
        ind_.SetRepliesCount(fDBConnection->ResponseQueueCount());
    }
    // The server reports the gateway only when it changes, and its last report may
    // have been read by another console: unknown until its next one.
    if (ctx_.services->State(TSystemUtils::cTalvoRelaygateName) == ssRunning) {
        ind_.fIsSMSGatewayActive = false;
        ind_.gatewayKnown = false;
        ind_.ShowGatewayStatus(true, false);
    }
    LayoutStatusBar();
}

bool TSDIAppForm::ShouldStartHidden() {
    // Without a notification area a hidden console could not be reached at all.
    return ctx_.trayAvailable() && ctx_.services->State(TSystemUtils::cTalvoRelaygateName) == ssRunning;
}

// Does more than check: it starts the Firebird service when it is not running, makes the
// connection object on first use and reconnects a lost one. It runs on the window's thread and can
// hold it for half a second or longer. Database errors are logged and returned as false, so a
// caller needs only the result and must not use fDBConnection after false.
bool TSDIAppForm::CheckDBConnection() {
    if (ctx_.services->State(TSystemUtils::cFirebirdServiceName) != ssRunning) {
        if (!ctx_.services->Start(TSystemUtils::cFirebirdServiceName)) {
            ProgramLogMessage("Cannot start FireBird service. The service manager refused to start it.", llError);
            return false;
        }
        QThread::msleep(500);
    }
    try {
        // Made once and then kept; a reconnect reuses the same object. BindJournal hands its raw
        // pointer to journalModel_, so replacing the object would leave the model with a stale
        // one.
        if (!fDBConnection) fDBConnection = ctx_.makeConnection(ApplicationPath());
        // A handle is not a connection: a restarted server or an engine that shut
        // down leaves one behind. A lost one is closed here and opened again.
        if (fDBConnection->IsConnected() && fDBConnection->StillAttached()) return true;
        return fDBConnection->ConnectToDB();
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot connect to DB. ") + e.what(), llError);
        return false;
    }
}

// Switches the running window to the language in the profile, without a restart and without a new
// mailbox check. If the language cannot be loaded, the steps below still run and rebuild the
// captions with the texts in force.
void TSDIAppForm::ApplyLanguage() {
    const QDate from = dtmpFrom->date(), to = dtmpTo->date();
    try {
        const std::string language = fProfiler->Get_Server()->Get_Default_language();
        i18n::UseLanguage(ApplicationPath() + "locale", language.empty() ? "English" : language);
    } catch (const std::exception&) {
        // The window keeps its texts.
    }
    TranslateMainMenu();
    {
        const QSignalBlocker a(dtmpFrom), b(dtmpTo);
        // Signals are blocked so that putting the dates back does not reload the history. An
        // invalid date falls back to today, or to tomorrow for the end.
        dtmpFrom->setDate(from.isValid() ? from : QDate::currentDate());
        dtmpTo->setDate(to.isValid() ? to : QDate::currentDate().addDays(1));
    }
    // The captions in ind_ are finished texts, so each has to be composed again from the state
    // already known. Translating the menus alone would leave the status bar in the old language.
    CheckServicesState(true);
    ind_.ShowGatewayStatus(ind_.fIsServerActive, ind_.fIsSMSGatewayActive);
    if (ind_.mailProviderKnown)
        ind_.ShowMailProviderStatus();
    else
        ind_.SetUnknownMailProvider();
    // Asks IsConnected and not CheckDBConnection: a change of language should not start the
    // service or open a connection.
    if (fDBConnection && fDBConnection->IsConnected()) {
        ind_.SetQueueCount(fDBConnection->QueueCount());
        ind_.SetRepliesCount(fDBConnection->ResponseQueueCount());
    }
    LayoutStatusBar();
}

// ---------------------------------------------------------------- window

void TSDIAppForm::showEvent(QShowEvent* event) {
    // closeEvent stopped the refresh, so it is taken up again here. Running timers are left alone,
    // since start() would begin their interval anew.
    if (!timRefresh.isActive()) timRefresh.start();
    if (!timLogScanner.isActive()) timLogScanner.start();
    QMainWindow::showEvent(event);
}

void TSDIAppForm::closeEvent(QCloseEvent* event) {
    // Only Exit ends the console; closing puts it in the tray.
    event->ignore();
    // Nobody sees the grids now, so the periodic reload ends. timLogScanner goes on, which keeps
    // the status and the log up to date in the tray.
    timRefresh.stop();
    const bool tray = smsTrayIcon->isVisible();
    if (tray)
        hide();
    else
        showMinimized();  // without a tray the window must stay reachable
    // IsFirstClosingQuietly stands first in the condition and is therefore called at every close,
    // with or without a tray icon.
    if (IsFirstClosingQuietly() && tray)
        smsTrayIcon->showMessage(T(kApplicationTitle), T("Application is still working. Press \"Exit\" to close it."),
                                 QSystemTrayIcon::Information);
}

void TSDIAppForm::Showpanel1Click() {
    // A minimized window still counts as visible, so the test for hidden below would miss it and
    // it needs its own step.
    if (isMinimized()) showNormal();
    if (!isVisible()) show();
    raise();
    activateWindow();
}

bool TSDIAppForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dbgUsers && event->type() == QEvent::KeyPress) {
        // Returning true swallows the key, so the grid does not also act on it. Text that lands in
        // the search box then starts timFilter through textChanged, as if it had been typed there.
        if (ForwardTypingToSearch(static_cast<QKeyEvent*>(event), tbxSearch)) return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// The text is recorded in boxes_ even when no box is shown. A shown box runs its own event loop:
// timers and queued mail results are handled before this returns, so callers must not count on
// unchanged state afterwards.
void TSDIAppForm::Warning(const std::string& caption, const std::string& text) {
    boxes_.emplace_back(caption, text);
    if (!ctx_.quietBoxes) QMessageBox::warning(this, Q(caption), Q(text));
}

void TSDIAppForm::DatabaseWarning() { Warning(_("Database"), _("Cannot connect to DB. Please restart server")); }

// ---------------------------------------------------------------- status bar and log

void TSDIAppForm::LayoutStatusBar() {
    // This order has to match the panels made in BuildUi, because texts and labels are paired by
    // index alone.
    const std::array<const std::string*, 6> texts = {&ind_.serverLabel,  &ind_.modemLabel,   &ind_.gatewayLabel,
                                                     &ind_.mailLabel,    &ind_.repliesLabel, &ind_.queueLabel};
    // Each panel keeps room for its whole text: the status bar never cuts one off.
    for (size_t i = 0; i < texts.size(); ++i) {
        QLabel* label = statusLabels_[i];
        label->setText(Q(*texts[i]));
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 2);
    }
    // and the window is never narrower than the panels together.
    int need = 0;
    // The label widths set above are part of each panel's hint, so this sum must come after them.
    // Six panels of 120 pixels give 6 * (120 + 8) = 768 as the smallest window width.
    for (QLabel* label : statusLabels_) need += label->parentWidget()->minimumSizeHint().width() + 8;
    setMinimumWidth(need);
    for (int i = 0; i < 4; ++i)
        statusImages_[static_cast<size_t>(i)]->setPixmap(StatusImage(StatusPanelImage(
            i, ind_.fIsServerActive, ind_.fIsModemgateActive, ind_.fIsSMSGatewayActive, ind_.fMailProviderStatus)));
}

void TSDIAppForm::AddLogLine(const std::string& text, TDateTime time) { log_.AddLogLine(text, time); }

void TSDIAppForm::SetMailProviderStatus(TMailProviderStatus status, const std::string& name) {
    ind_.SetMailProviderStatus(status, name);
    LayoutStatusBar();
}

// The monitor alone decides which actions apply; this copies its answer to the actions, which
// menus, toolbar and tray share.
void TSDIAppForm::UpdateActions() {
    const ServiceActions& a = monitor_->Actions();
    UactStartServer->setEnabled(a.startServer);
    UactStopServer->setEnabled(a.stopServer);
    UactStartModemService->setEnabled(a.startModem);
    UactStopModemService->setEnabled(a.stopModem);
    UactExit->setEnabled(a.exit);
    // A tool button keeps every action it was given (and then shows a menu arrow):
    // it carries only the one that applies.
    auto carry = [](QToolButton* button, QAction* action) {
        // This runs with every scanner tick, so a button that already carries the right action is
        // left untouched.
        if (button->defaultAction() == action) return;
        for (QAction* old : button->actions()) button->removeAction(old);
        button->setDefaultAction(action);
    };
    // Stopping has priority: while the server can be stopped the button offers that, in all other
    // cases it shows the start action, enabled or not.
    carry(serverButton_, a.stopServer ? UactStopServer : UactStartServer);
    carry(modemButton_, a.stopModem ? UactStopModemService : UactStartModemService);
}

// The monitor writes what it finds into ind_, and the actions and the status bar are then brought
// in line. Both follow on every call, whether or not anything changed.
void TSDIAppForm::CheckServicesState(bool force) {
    const bool wasServer = ind_.fIsServerActive;
    monitor_->CheckServicesState(force);
    if (wasServer && !ind_.fIsServerActive) QApplication::restoreOverrideCursor();
    UpdateActions();
    LayoutStatusBar();
}

void TSDIAppForm::timLogScannerTimer() {
    // The work below may open a message box, whose event loop would otherwise let a second tick
    // start inside the first. The restart stands after the catch block, so one failed tick does
    // not end the scanning.
    timLogScanner.stop();
    try {
        CheckServicesState(false);
        if (CheckDBConnection()) scanner_->Tick(*fDBConnection);
        LayoutStatusBar();
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot get messages from log. ") + e.what(), llError);
    }
    timLogScanner.start();
}

// ---------------------------------------------------------------- users

std::string TSDIAppForm::SelectedEmail() const {
    // With no user selected the result is an empty string, which BindJournal takes as nobody to
    // show for the views that need a user.
    const UserRecord* u = usersModel_.Row(dbgUsers->currentIndex().row());
    return u ? u->email : std::string();
}

// Reloads the list and puts the selection back on the same e-mail address. The journal is not
// touched, and SelectedUserChanged is muted meanwhile, so a caller must refresh the view itself,
// as RefreshAll and timFilterTimer do.
void TSDIAppForm::RefreshUsers() {
    if (!CheckDBConnection()) return;
    // Replacing the rows and setting the current index both move the selection. While the counter
    // is above zero, SelectedUserChanged ignores that; a counter also allows nested use, where a
    // flag would be cleared too early.
    ++usersRebinding_;
    const std::string current = SelectedEmail();
    // Read before SetRows, because the old position is lost once the rows are replaced.
    const int currentRow = dbgUsers->currentIndex().row();
    usersModel_.SetRows(fDBConnection->GetWhiteList().Rows());
    int row = usersModel_.RowOf(current);
    // Reached when the user is no longer listed. From row 7 with 5 rows left the selection goes to
    // row 4; with no earlier selection, -1 is raised to row 0.
    if (row < 0 && usersModel_.rowCount() > 0) row = std::clamp(currentRow, 0, usersModel_.rowCount() - 1);
    if (row >= 0) dbgUsers->setCurrentIndex(usersModel_.index(row, 0));
    --usersRebinding_;
    // Export users may run only with users to export.
    usersHaveRows_ = fDBConnection->UsersCount() != 0;
    UpdateUserActions();
}

void TSDIAppForm::SelectedUserChanged() {
    if (usersRebinding_) return;
    if (!CheckDBConnection()) {
        DatabaseWarning();
        return;
    }
    UpdateUserActions();
    const int tab = tbctrlMain->currentIndex();
    const std::string email = SelectedEmail();
    // The queue on tab 1 is the same for all users and needs no reload. The focus test leaves out
    // selection changes made while the user is typing elsewhere, and the comparison avoids loading
    // the same user's messages twice.
    if ((tab == 0 || tab == 2) && email != fActiveUserEmail && dbgUsers->hasFocus()) {
        fActiveUserEmail = email;
        RefreshCurrentView(false);
    }
}

void TSDIAppForm::timFilterTimer() {
    timFilter.stop();
    if (!CheckDBConnection() || !dbgUsers->isEnabled()) return;
    // The filter is kept in the connection, so RefreshUsers has to follow to fetch the rows that
    // pass it.
    fDBConnection->FilterUsers(S(tbxSearch->text()));
    RefreshUsers();
    const int tab = tbctrlMain->currentIndex();
    if (tab == 0 || tab == 2) {
        // Filtering may have put another user in front. Noting the address here keeps a later
        // selection signal for the same user from loading the journal again.
        fActiveUserEmail = SelectedEmail();
        RefreshCurrentView(true);
    }
}

// ---------------------------------------------------------------- journal

void TSDIAppForm::TabChanged() {
    // The date range applies to the history only; the other two views set their own bounds or
    // none.
    datePanel_->setVisible(tbctrlMain->currentIndex() == 0);
    // Rows of the previous tab mean nothing in the new view, so no position is carried over.
    RefreshCurrentView(false);
}

void TSDIAppForm::RefreshCurrentView(bool keepPosition) {
    switch (tbctrlMain->currentIndex()) {
        case 0: ShowHistory(keepPosition); break;
        case 1: ShowSmsQueue(keepPosition); break;
        case 2: ShowScheduledSmses(keepPosition); break;
        default: break;
    }
}

// All three views load through here. Columns are chosen first, even when there is nothing to load,
// so an empty grid already has the right headings. Without a connection, or without a user where
// the view needs one, the model is cleared, so messages of an earlier user never stay on screen.
void TSDIAppForm::BindJournal(const JournalFilter& filter, bool keepPosition) {
    for (int c = 0; c < kJournalColumnCount; ++c) dbgMain->setColumnHidden(c, !JournalCellStyle::Visible(filter.view, c));
    const bool needsUser = filter.view != JournalView::Queue;
    if (!CheckDBConnection() || (needsUser && (!dbgUsers->isEnabled() || filter.userEmail.empty()))) {
        journalModel_.Clear();
        return;
    }
    int oldRow = -1;
    int32_t oldId = 0;
    if (keepPosition && journalModel_.Bound()) {
        // Row and id must be read before Load replaces the rows. An id of 0 stands for no message,
        // and the search by id is then skipped.
        oldRow = dbgMain->currentIndex().row();
        oldId = journalModel_.IdAt(oldRow);
    }
    journalModel_.Load(fDBConnection.get(), filter);
    if (keepPosition && oldRow >= 0 && journalModel_.rowCount() > 0) {
        // Back to the same SMS; when it is gone, to the same place.
        int row = oldId ? journalModel_.RowOf(oldId) : -1;
        // If the message in row 9 is gone and 6 rows remain, the last one, row 5, becomes current.
        if (row < 0) row = std::min(oldRow, journalModel_.rowCount() - 1);
        dbgMain->setCurrentIndex(journalModel_.index(row, jcDate));
    }
}

void TSDIAppForm::ShowHistory(bool keepPosition) {
    JournalFilter f;
    f.view = JournalView::History;
    f.userEmail = SelectedEmail();
    f.from = FromQDate(dtmpFrom->date());
    f.to = FromQDate(dtmpTo->date());
    BindJournal(f, keepPosition);
}

void TSDIAppForm::ShowSmsQueue(bool keepPosition) {
    JournalFilter f;
    f.view = JournalView::Queue;
    BindJournal(f, keepPosition);
    // BindJournal may have returned without a connection, and fDBConnection can then be null. Only
    // a bound model shows that it may be used here.
    if (journalModel_.Bound()) {
        ind_.SetQueueCount(fDBConnection->QueueCount());
        LayoutStatusBar();
    }
}

void TSDIAppForm::ShowScheduledSmses(bool keepPosition) {
    JournalFilter f;
    f.view = JournalView::Scheduled;
    f.userEmail = SelectedEmail();
    f.from = 0;  // no lower bound
    // Taken anew at each load, so every refresh moves the upper bound forward.
    f.to = datetime::Now();
    BindJournal(f, keepPosition);
}

// Serves both F5 and the 20 second timer. The users come first because the journal is loaded for
// whoever is selected after that step.
void TSDIAppForm::RefreshAll() {
    RefreshUsers();
    RefreshCurrentView(true);
    if (CheckDBConnection()) {
        ind_.SetQueueCount(fDBConnection->QueueCount());
        ind_.SetRepliesCount(fDBConnection->ResponseQueueCount());
    }
    LayoutStatusBar();
}

// ---------------------------------------------------------------- mail check

void TSDIAppForm::StartMailConnectionCheck() {
    // The settings are copied here on the window's thread, so the check works with its own values
    // even if the profile is replaced while it runs.
    MailCheckSettings settings = MailCheckSettingsFromProfile(*fProfiler);
    // The check owns the old provider from now on; the import waits for its result.
    importFromMailAllowed_ = false;
    UactImportFromMail->setEnabled(false);
    std::shared_ptr<IMailProvider> previous = std::move(fMailProvider);
    fMailProvider.reset();
    QPointer<TSDIAppForm> self(this);
    mailChecks_.Start(settings, std::move(previous), [self](uint64_t check, MailCheckResult result) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        // The callback may come from a worker, so the rest is queued to the window's thread. The
        // application is the receiver and not the window: with the window as receiver the call
        // would be dropped once it is gone, and nobody would free the provider.
        QMetaObject::invokeMethod(
            app,
            [self, check, result]() {
                if (self) {
                    self->MailCheckDone(check, result);
                } else if (result.provider) {
                    try {
                        result.provider->Free();
                    } catch (...) {
                    }
                }
            },
            Qt::QueuedConnection);
    });
}

// Runs on the window's thread and takes over the provider of the latest check. If check 2 starts
// while check 1 is still busy, the late result of check 1 frees its provider and changes nothing
// else.
void TSDIAppForm::MailCheckDone(uint64_t check, MailCheckResult result) {
    try {
        if (!mailChecks_.IsCurrent(check)) {
            // Superseded: its provider is nobody's.
            if (result.provider) result.provider->Free();
            return;
        }
        const int kind = fProfiler->Get_Server()->Get_Mail_Connection_Type();
        // Both conditions must hold. A working IMAP mailbox is shown as available, yet the address
        // book import stays off.
        importFromMailAllowed_ = result.connected && kind != IMAP4Provider;
        UactImportFromMail->setEnabled(importFromMailAllowed_);
        // Taken over even when the connection failed, as long as the check was the current one.
        fMailProvider = result.provider;
        SetMailProviderStatus(result.connected ? mpsAvailable : mpsNotAvailable, result.providerName);
    } catch (const std::exception&) {
        // Errors of the hand-over leave the indicator as it was.
    }
}

// ---------------------------------------------------------------- tools, help, exit

void TSDIAppForm::UmiWatchdogClick() {
    const WatchdogPrompt p = PromptForWatchdog(ctx_.services->State(TSystemUtils::cTalvoWDServiceName));
    const QString caption = T(WatchdogPrompt::kCaption), text = T(p.text.c_str());
    // Only a question can lead to an action, and p.action matches at most one of the three tests.
    // A refused request is reported; a successful one shows nothing here.
    if (p.kind == WatchdogPrompt::Question) {
        if (!Confirm(S(caption), S(text), true)) return;
        const std::string wd = TSystemUtils::cTalvoWDServiceName;
        using R = ServiceMonitor::Request;
        if (p.action == WatchdogPrompt::Start && !ctx_.services->Start(wd))
            monitor_->ReportRefusal(R::Start, wd, S(caption));
        if (p.action == WatchdogPrompt::Stop && !ctx_.services->Stop(wd))
            monitor_->ReportRefusal(R::Stop, wd, S(caption));
        if (p.action == WatchdogPrompt::Resume && !ctx_.services->Resume(wd))
            monitor_->ReportRefusal(R::Resume, wd, S(caption));
        return;
    }
    boxes_.emplace_back(S(caption), S(text));
    if (ctx_.quietBoxes) return;
    if (p.kind == WatchdogPrompt::Error)
        QMessageBox::critical(this, caption, text);
    else
        QMessageBox::information(this, caption, text);
}

void TSDIAppForm::SetServiceStartType(bool automatic, const std::string& service) {
    if (!ctx_.services->SetLoadType(automatic, service))
        monitor_->ReportRefusal(ServiceMonitor::Request::StartType, service);
}

void TSDIAppForm::RefreshSettings() {
    settings_->Refresh();
    // The settings file may hold a new profile object after a refresh, so the pointer is fetched
    // again. Any IXMLProfileType kept from before would show old values.
    fProfiler = settings_->Profile();
}

// Called without a profile it saves the one already held, as the exit does. An exception becomes
// the outcome Failed with its text, so callers look only at the result.
SettingsFile::SaveResult TSDIAppForm::SaveSettings(std::shared_ptr<IXMLProfileType> edited) {
    SettingsFile::SaveResult r;
    try {
        r = settings_->Save(std::move(edited));
    } catch (const std::exception& e) {
        r.outcome = SettingsFile::SaveResult::Failed;
        r.text = e.what();
    }
    // Fetched after a failure too, so fProfiler always is the profile that settings_ really holds.
    fProfiler = settings_->Profile();
    return r;
}

void TSDIAppForm::UmniSettingsClick() {
    // The dialog is given the open connection, so it is not shown without one.
    if (!CheckDBConnection()) {
        DatabaseWarning();
        return;
    }
    // The dialog shows what the file holds now, hand edits included.
    RefreshSettings();
    TfrmSettings dialog(ind_.fIsServerActive, this);
    dialog.SetApplicationPath(ApplicationPath());
    dialog.SetGoogleSignInRunner(googleSignIn_);
    dialog.SetQuietBoxes(ctx_.quietBoxes);
    if (settingsDialogShown_) settingsDialogShown_(dialog);
    if (dialog.ShowSettings(fProfiler, fDBConnection.get()) != 1 || !dialog.IsChangedSettings()) return;
    ApplySettings(dialog.Profile(), dialog.IsServiceSettingsChanged(), dialog.NeedMailReconect(),
                  dialog.IsLanguageChanged());
}

void TSDIAppForm::ApplySettings(std::shared_ptr<IXMLProfileType> profile, bool serviceSettingsChanged,
                                bool needMailReconect, bool languageChanged) {
    // An imported profile takes the place of the one held so far.
    const SettingsFile::SaveResult saved = SaveSettings(std::move(profile));
    if (!saved.Kept()) Warning(_("Settings"), saved.text);
    // Must follow SaveSettings, which may have replaced the profile; a server object fetched
    // earlier could belong to the old one.
    auto server = fProfiler->Get_Server();
    if (serviceSettingsChanged) {
        const bool automatic = server->Get_Start_with_Windows() != 0;
        SetServiceStartType(automatic, TSystemUtils::cTalvoRelaygateName);
        // The modem service gets the same start type only when it is set to start together with
        // the server. Otherwise its start type is left as it is.
        if (fProfiler->Get_Modems()->GetStartMDWithSMSServer())
            SetServiceStartType(automatic, TSystemUtils::cTalvoModemgateName);
        if (!ctx_.programPath.empty() && !SetStartupShortcut(automatic, ctx_.programPath))
            monitor_->ReportRefusal(ServiceMonitor::Request::Autostart, kApplicationTitle);
    }
    // Comes after the save because the check reads its settings from fProfiler. The same holds for
    // the language below.
    if (needMailReconect) CheckConfiguredMailbox();
    if (languageChanged) ApplyLanguage();
    // Only settings that reached the file are read by a restarted server.
    if (ind_.fIsServerActive && saved.Written()) {
        const std::string caption = _("Settings"), text = _("To apply new settings please restart TalvoSMS server.");
        boxes_.emplace_back(caption, text);
        if (!ctx_.quietBoxes) QMessageBox::information(this, Q(caption), Q(text));
    }
}

void TSDIAppForm::About2Click() {
    TAboutBox box(ApplicationPath(), this);
    box.exec();
}

void TSDIAppForm::OpenDocument(const std::string& fileName) {
    if (fileName.empty()) return;
    // An empty error means success. path stays empty when building it throws, and the log line
    // below then carries the error text alone.
    std::string error, path;
    try {
        path = DocumentPath(ApplicationPath(), fileName);
        // A code of 0 lets the document be opened; other codes are turned into a text for the
        // user.
        const int code = CheckDocument(path);
        if (code != 0)
            error = OpenDocumentErrorText(code, fileName);
        else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path))))
            error = OpenDocumentErrorText(31, fileName);
    } catch (const std::exception& e) {
        error = _("Cannot open document. ") + e.what();
    }
    if (error.empty()) return;
    // The box says what went wrong; the log also says with which file.
    ProgramLogMessage(path.empty() ? error : error + " " + path, llError);
    boxes_.emplace_back(_("Error"), error);
    if (!ctx_.quietBoxes) QMessageBox::critical(this, T("Error"), Q(error));
}

void TSDIAppForm::UmniExit1Click() {
    if (!monitor_->ExitEnabled()) return;
    if (QMessageBox::question(this, T("Exit"), T("Are you sure you want to exit?"),
                              QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        const SettingsFile::SaveResult saved = SaveSettings();
        if (!saved.Kept()) {
            // The wait cursor is lifted while the warning waits for an answer and set again for
            // the rest of the shutdown.
            QApplication::restoreOverrideCursor();
            Warning(_("Settings"), saved.text);
            QApplication::setOverrideCursor(Qt::WaitCursor);
        }
        // The process ends below without running destructors, so the connection and the mail
        // provider are closed by hand. If one of these steps throws, the error is logged and the
        // exit goes on.
        if (fDBConnection) fDBConnection->Disconnect();
        if (fMailProvider) fMailProvider->Free();
        fMailProvider.reset();
        timLogScanner.stop();
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Exit: ") + e.what(), llError);
    }
    // Stands outside the try block so that it happens in either case. Without it a dead icon could
    // remain in the notification area, since the tray icon's destructor will not run.
    smsTrayIcon->hide();
    // Workers still running are cut off; the engine rolls their transactions back.
    ::_exit(0);
}

}  // namespace talvo::console
