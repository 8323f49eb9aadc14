/*
 * Lets the user load a mail address book, search its contacts and pick some of them as users with
 * SMS limits. A load runs on a worker thread and comes back to the GUI thread with its run number;
 * only the newest run is taken. The mail provider moves into the load and returns with its result.
 * The picked users sit in a list of their own, so they outlast a change of search or book, and a
 * change to that list is followed by Changed to refresh its grid.
 */
#include "console/ui/ImportFromMail.h"

#include "console/core/Workers.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>

#include "core/Translate.h"

namespace talvo::console {

namespace {
constexpr int kSearchMs = 800;
}  // namespace

// ---------------------------------------------------------------- models

void ContactsModel::SetContacts(std::vector<ContactRow> contacts) {
    // shown_ holds positions in contacts_, so both must change inside one reset. The search text
    // is not kept here: after a load LoaderDone applies the box's text again.
    beginResetModel();
    contacts_ = std::move(contacts);
    shown_ = FilterContacts(contacts_, "");
    endResetModel();
}

void ContactsModel::SetSearch(const std::string& search) {
    beginResetModel();
    // The search runs over all contacts, not the rows shown, so a shorter text brings rows back.
    shown_ = FilterContacts(contacts_, search);
    endResetModel();
}

// Turns a grid row into its contact: with shown_ at {2, 5}, row 1 is contacts_[5]. Gives nullptr
// outside the range, also for the -1 of an invalid index, which data relies on. The pointer holds
// until the next SetContacts.
const ContactRow* ContactsModel::Row(int row) const {
    if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
    return &contacts_[static_cast<size_t>(shown_[static_cast<size_t>(row)])];
}

int ContactsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}
int ContactsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant ContactsModel::data(const QModelIndex& index, int role) const {
    const ContactRow* r = Row(index.row());
    if (!r || role != Qt::DisplayRole) return {};
    return Q(index.column() == 0 ? r->name : r->email);
}

QVariant ContactsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? T("Display name") : T("Email");
}

void UsersToAddModel::Changed() {
    // Callers alter the list through List() first and then call this. The empty reset makes the
    // grid read its rows again, and it also drops the grid's selection and current row, so
    // selected rows have to be read before it.
    beginResetModel();
    endResetModel();
}

int UsersToAddModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : list_.Count(); }
int UsersToAddModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant UsersToAddModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= list_.Count()) return {};
    const UserToAdd& u = list_.Rows()[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case 0: return Q(u.name);
            case 1: return Q(u.email);
            case 2: return Q(UsersToAddList::CountText(u));
            default: return Q(UsersToAddList::PeriodText(u));
        }
    }
    return {};
}

QVariant UsersToAddModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[] = {"Display name", "Email", "Sms count", "Period"};
    return section >= 0 && section < 4 ? T(titles[section]) : QVariant();
}

// ---------------------------------------------------------------- dialog

TImportFromMail::TImportFromMail(MailCheckSettings settings, std::shared_ptr<IMailProvider> provider,
                                 MailProviderFactory factory, QWidget* parent)
    : QDialog(parent), settings_(std::move(settings)), fMailProvider(std::move(provider)), factory_(std::move(factory)) {
    setObjectName(QStringLiteral("TImportFromMail"));
    setWindowTitle(T("Import users from e-mail address books"));
    setMinimumSize(800, 400);

    cbxAddressBooks = new QComboBox(this);
    tbxSearch = new QLineEdit(this);
    tbxSearch->setObjectName(QStringLiteral("tbxSearch"));
    dbgUsers = new QTableView(this);
    dbgUsers->setObjectName(QStringLiteral("dbgUsers"));
    dbgUsers->setModel(&contacts_);
    dbgSelected = new QTableView(this);
    dbgSelected->setObjectName(QStringLiteral("dbgSelected"));
    dbgSelected->setModel(&selected_);
    for (QTableView* v : {dbgUsers, dbgSelected}) {
        v->setSelectionBehavior(QAbstractItemView::SelectRows);
        v->setSelectionMode(QAbstractItemView::ExtendedSelection);
        v->setEditTriggers(QAbstractItemView::NoEditTriggers);
        v->verticalHeader()->hide();
        v->horizontalHeader()->setStretchLastSection(true);
        v->setContextMenuPolicy(Qt::ActionsContextMenu);
        v->installEventFilter(this);
    }
    dbgUsers->setColumnWidth(0, 170);
    dbgSelected->setStyleSheet(
        QStringLiteral("QTableView::item:selected { background: rgb(209, 209, 209); color: black; }"));
    // The last column was set to stretch in the loop above; here it has to fit its content
    // instead.
    dbgSelected->horizontalHeader()->setStretchLastSection(false);
    for (int c : {0, 1}) dbgSelected->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Stretch);
    for (int c : {2, 3}) dbgSelected->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    auto* addAction = new QAction(T("Add"), dbgUsers);
    addAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Insert));
    dbgUsers->addAction(addAction);
    connect(addAction, &QAction::triggered, this, &TImportFromMail::AddSelected);
    connect(dbgUsers, &QTableView::doubleClicked, this, &TImportFromMail::AddSelected);
    auto* removeAction = new QAction(T("Remove"), dbgSelected);
    removeAction->setShortcut(QKeySequence(Qt::Key_Delete));
    auto* limitsAction = new QAction(T("Apply limits"), dbgSelected);
    limitsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    // Each key works only in the grid whose menu holds it: Delete in the contacts
    // must not remove picked users.
    for (QAction* a : {addAction, removeAction, limitsAction}) a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    dbgSelected->addActions({removeAction, limitsAction});
    connect(removeAction, &QAction::triggered, this, &TImportFromMail::RemoveSelected);
    connect(limitsAction, &QAction::triggered, this, [this] { ApplyLimits(false); });
    connect(dbgSelected, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
        selected_.List().Remove({i.row()});
        selected_.Changed();
        dbgSelected->clearSelection();
    });

    auto* btnAdd = new QPushButton(QStringLiteral(">>"), this);
    auto* btnRemove = new QPushButton(QStringLiteral("<<"), this);
    connect(btnAdd, &QPushButton::clicked, this, &TImportFromMail::AddSelected);
    connect(btnRemove, &QPushButton::clicked, this, &TImportFromMail::RemoveSelected);

    tbxLimits = new QLineEdit(this);
    tbxDays = new QLineEdit(this);
    for (QLineEdit* e : {tbxLimits, tbxDays}) {
        e->setMaxLength(6);
        e->setMaximumWidth(70);
        e->setEnabled(false);
        e->installEventFilter(this);
    }
    cbxUnlimmited = new QCheckBox(T("Unlimited amount of SMS"), this);
    cbxUnlimmited->setChecked(true);
    connect(cbxUnlimmited, &QCheckBox::toggled, this, [this](bool on) {
        tbxLimits->setEnabled(!on);
        tbxDays->setEnabled(!on);
        if (!on) tbxLimits->setFocus();
    });
    btnApply = new QToolButton(this);
    btnApply->setPopupMode(QToolButton::MenuButtonPopup);
    auto* applyMenu = new QMenu(btnApply);
    QAction* other = applyMenu->addAction(QString());
    connect(other, &QAction::triggered, this, [this] {
        // Choosing the entry swaps the mode and applies at once in the new one: from "Apply to
        // all" it applies to the selected rows, and the button then reads "Apply to selected".
        SetApplyMode(!applyToAll_);
        ApplyLimits(applyToAll_);
    });
    connect(applyMenu, &QMenu::aboutToShow, this,
            [this, other] { other->setText(applyToAll_ ? T("Apply to selected") : T("Apply to all")); });
    btnApply->setMenu(applyMenu);
    SetApplyMode(true);
    // The button's face applies in its mode; its menu switches to the other one.
    connect(btnApply, &QToolButton::clicked, this, [this] { ApplyLimits(applyToAll_); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(T("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* left = new QVBoxLayout;
    auto* bookRow = new QFormLayout;
    bookRow->addRow(T("Address book:"), cbxAddressBooks);
    bookRow->addRow(T("Search:"), tbxSearch);
    left->addLayout(bookRow);
    left->addWidget(dbgUsers, 1);
    auto* middle = new QVBoxLayout;
    middle->addStretch();
    middle->addWidget(btnAdd);
    middle->addWidget(btnRemove);
    middle->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(dbgSelected, 1);
    auto* limits = new QHBoxLayout;
    limits->addWidget(new QLabel(T("Limits"), this));
    limits->addWidget(tbxLimits);
    limits->addWidget(new QLabel(T("for "), this));
    limits->addWidget(tbxDays);
    limits->addWidget(new QLabel(T("days"), this));
    limits->addStretch();
    right->addLayout(limits);
    auto* applyRow = new QHBoxLayout;
    applyRow->addWidget(cbxUnlimmited);
    applyRow->addStretch();
    applyRow->addWidget(btnApply);
    right->addLayout(applyRow);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 1);
    columns->addLayout(middle);
    columns->addLayout(right, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addWidget(buttons);
    resize(860, 460);

    timSearch.setInterval(kSearchMs);
    timSearch.setSingleShot(true);
    connect(&timSearch, &QTimer::timeout, this, &TImportFromMail::ApplySearch);
    // Each change restarts the single-shot timer, so only the last text of a quick run is
    // searched.
    connect(tbxSearch, &QLineEdit::textChanged, this, [this] { timSearch.start(); });
    // activated comes only from the user's choice, not from setCurrentIndex, so putting the old
    // book back in LoaderDone or WaitClosed starts no new load.
    connect(cbxAddressBooks, &QComboBox::activated, this, &TImportFromMail::BookChanged);
}

TImportFromMail::~TImportFromMail() {
    // A loader still running reports to nobody; its provider is released there.
    ++run_;
}

void TImportFromMail::SetApplyMode(bool toAll) {
    applyToAll_ = toAll;
    btnApply->setText(toAll ? T("Apply to all") : T("Apply to selected"));
}

void TImportFromMail::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    // The wait window opens once this one is up.
    QTimer::singleShot(0, this, [this] { StartLoader(""); });
}

// Starts a load on a worker thread and opens the wait window. The worker gets copies of the
// settings and the factory and touches no widget; its result goes back through a queued call.
void TImportFromMail::StartLoader(const std::string& bookName) {
    // A new number makes an earlier load stale: if load 2 is dropped, WaitClosed raises run_ to 3
    // and the next load takes 4, so a late answer with 2 is turned away.
    const uint64_t run = ++run_;
    loading_ = true;
    // The provider leaves the dialog for the time of the load and comes back in LoaderDone. After
    // a dropped load the member stays empty, and the next load passes null.
    std::shared_ptr<IMailProvider> provider = std::move(fMailProvider);
    fMailProvider.reset();
    QPointer<TImportFromMail> self(this);
    Workers::Process().Start([self, run, provider = std::move(provider), settings = settings_, factory = factory_,
                              bookName](const Workers::StopFlag&) mutable {
        AddressBookLoad load = LoadAddressBook(std::move(provider), settings, bookName, factory);
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        // Posted to the application, not the dialog: a call queued to a deleted dialog would be
        // lost, and the provider's Free with it. self is tested only on the GUI thread, where the
        // dialog is deleted.
        QMetaObject::invokeMethod(
            app,
            [self, run, load = std::move(load)]() mutable {
                if (self && self->run_ == run) {
                    self->LoaderDone(run, std::move(load));
                } else if (load.provider) {
                    // Nobody waits for this load any more.
                    try {
                        load.provider->Free();
                    } catch (...) {
                    }
                }
            },
            Qt::QueuedConnection);
    });
    if (!wait) {
        wait = new TfrmWait(this);
        wait->setAttribute(Qt::WA_DeleteOnClose);
        connect(wait, &QDialog::finished, this, &TImportFromMail::WaitClosed);
    }
    // Until LoaderDone sets this, a closed wait window means that the user gave up. The worker's
    // queued answer runs only once control is back in the event loop, so the window is open by
    // then.
    loaderClosesWait_ = false;
    wait->open();
}

// Runs on the GUI thread for the current load only, as the posted call has checked the run. The
// wait window closes last but for the dialog itself.
void TImportFromMail::LoaderDone(uint64_t, AddressBookLoad load) {
    loading_ = false;
    fMailProvider = load.provider;
    bool closeDialog = false;
    if (!load.result.empty()) {
        boxes.Info(this, _("E-mail server"), load.result);
        if (_oldAddressBookSelection >= 0) cbxAddressBooks->setCurrentIndex(_oldAddressBookSelection);
        currentAb = S(cbxAddressBooks->currentText());
        // With no contacts to show, a first load ends the dialog, while a failed change of book
        // leaves the former book and its contacts. bookChange_ is read here, before it is cleared
        // below.
        if (!load.needShowResult && !bookChange_) closeDialog = true;
    }
    bookChange_ = false;
    if (load.needShowResult) {
        // The book list is filled once, by the first load that brings books; later loads only note
        // the book to go back to.
        if (cbxAddressBooks->count() > 0) {
            _oldAddressBookSelection = cbxAddressBooks->currentIndex();
        } else {
            for (const std::string& b : load.books) cbxAddressBooks->addItem(Q(b));
            if (cbxAddressBooks->count() > 0) {
                cbxAddressBooks->setCurrentIndex(0);
                _oldAddressBookSelection = 0;
                currentAb = S(cbxAddressBooks->itemText(0));
            }
        }
        contacts_.SetContacts(std::move(load.contacts));
        tbxSearch->setFocus();
        // Filters at once by text typed before the load, without waiting for the timer.
        if (!tbxSearch->text().isEmpty()) ApplySearch();
        if (contacts_.rowCount() > 0) dbgUsers->setCurrentIndex(contacts_.index(0, 0));
    }
    // Must come before close: WaitClosed would otherwise take it for the user's cancel and, with
    // bookChange_ already false, reject the dialog.
    loaderClosesWait_ = true;
    if (wait) wait->close();
    if (closeDialog) reject();
}

void TImportFromMail::WaitClosed() {
    if (loaderClosesWait_) return;
    // The user closed the wait window: the load goes on unheard.
    ++run_;
    loading_ = false;
    // A dropped change of book goes back to the book whose contacts are still shown; a dropped
    // first load leaves nothing to work with, so the dialog closes. currentAb goes back too, or
    // choosing the same new book again would be ignored by BookChanged.
    if (bookChange_) {
        bookChange_ = false;
        if (_oldAddressBookSelection >= 0) cbxAddressBooks->setCurrentIndex(_oldAddressBookSelection);
        currentAb = S(cbxAddressBooks->currentText());
    } else {
        reject();
    }
}

void TImportFromMail::BookChanged(int) {
    const std::string name = S(cbxAddressBooks->currentText());
    if (name.empty() || name == currentAb || loading_) return;
    currentAb = name;
    bookChange_ = true;
    StartLoader(currentAb);
}

void TImportFromMail::ApplySearch() {
    // LoaderDone calls this directly; a timer still running would repeat the search.
    timSearch.stop();
    contacts_.SetSearch(S(tbxSearch->text()));
}

// Gives rows in rising order, or the current row when none is selected, or nothing. Rows 7, 2, 4
// come out as 2, 4, 7, so contacts are added in the order the grid shows.
std::vector<int> TImportFromMail::SelectedRows(QTableView* view) const {
    std::vector<int> rows;
    for (const QModelIndex& i : view->selectionModel()->selectedRows()) rows.push_back(i.row());
    if (rows.empty() && view->currentIndex().isValid()) rows.push_back(view->currentIndex().row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TImportFromMail::AddSelected() {
    if (contacts_.rowCount() == 0) return;
    bool changed = false;
    for (int row : SelectedRows(dbgUsers))
        if (const ContactRow* c = contacts_.Row(row)) changed |= selected_.List().Add(*c);
    // A reset drops the grid's selection, so it is left out when no Add reported a change.
    if (changed) selected_.Changed();
}

void TImportFromMail::RemoveSelected() {
    if (selected_.rowCount() == 0) return;
    // The rows go in one call, since taking out row 1 first would turn row 2 into row 1.
    selected_.List().Remove(SelectedRows(dbgSelected));
    selected_.Changed();
}

void TImportFromMail::ApplyLimits(bool toAll) {
    if (selected_.rowCount() == 0) return;
    LimitsInput input{cbxUnlimmited->isChecked(), S(tbxLimits->text()), S(tbxDays->text())};
    int32_t count = 0, period = 0;
    if (!ParseLimitsInput(input, count, period)) {
        boxes.Warning(this, _("Not enough data"), _("Please fill limits and period fields"));
        return;
    }
    // Read before Changed, whose reset clears the selection; unused when toAll is set.
    const std::vector<int> rows = SelectedRows(dbgSelected);
    if (toAll)
        selected_.List().ApplyLimitsToAll(count, period);
    else
        selected_.List().ApplyLimits(rows, count, period);
    selected_.Changed();
}

bool TImportFromMail::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == dbgUsers) {
            // Enter must stop here, or it would go on to the dialog and press its default button.
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                AddSelected();
                return true;
            }
            if (ForwardTypingToSearch(key, tbxSearch)) return true;
        } else if (watched == tbxLimits || watched == tbxDays) {
            // Typed keys: digits only; pasted text is checked when applied.
            const QString t = key->text();
            const bool edit = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete ||
                              key->key() == Qt::Key_Left || key->key() == Qt::Key_Right ||
                              key->key() == Qt::Key_Tab || key->matches(QKeySequence::Copy) ||
                              key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Cut);
            // Lets through keys without text, such as Shift, and the digits 0 to 9. The test
            // against 128 is needed since isDigit also accepts digits of other scripts. Enter
            // carries a text of its own and is stopped as well, so it does not press the dialog's
            // button.
            if (!edit && !t.isEmpty() && !(t.at(0).isDigit() && t.at(0).unicode() < 128)) return true;
        }
    } else if (event->type() == QEvent::KeyRelease && watched == dbgSelected) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            RemoveSelected();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace talvo::console
