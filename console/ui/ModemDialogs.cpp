/*
 * Runs two dialogs, one that edits the modem settings and one that shows the modems' last known
 * states. In the first, a single set of widgets serves every modem: shownTab_ tells whose values
 * they hold, and these are checked and copied into fModems before another tab is shown or the
 * dialog is accepted. The tab after the last modem is "+", which adds one. Nothing goes from the
 * widgets or fModems to fSettings until OK passes its checks on the shown modem. The second dialog
 * copies a dataset into a table model at each show and whenever its check box is clicked.
 */
#include "console/ui/ModemDialogs.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "core/ProgramLog.h"
#include "core/Translate.h"

namespace talvo::console {

namespace {


// The position in this list is the log level itself: it is compared with the stored level on
// loading and written back on OK. Reordering the entries would change the meaning of saved
// settings.
const char* const kLogLevels[] = {"Full COM traffic", "Debug information", "Common information", "Errors only",
                                  "Turn off the log"};
// Indexed in step with UrbDefaultModem, and the index is the stored mode, so the order and the
// number of entries must match the buttons.
const char* const kDefaultModes[] = {"never", "only when SMS Service is unavailable", "always instead of SMS Service"};

}  // namespace

// ---------------------------------------------------------------- modem list

TModemsForm::TModemsForm(std::shared_ptr<IXMLProfileType> profile, std::string folder, QWidget* parent)
    : QDialog(parent), profile_(std::move(profile)), folder_(std::move(folder)) {
    setObjectName(QStringLiteral("TModemsForm"));
    setWindowTitle(T("Modems"));

    UchbStartWithServer = new QCheckBox(T("Start with TalvoSMS Server"), this);
    UcbxLogLevel = new QComboBox(this);
    for (const char* level : kLogLevels) UcbxLogLevel->addItem(T(level));
    UedtCheckInterval = new QLineEdit(this);
    UedtCheckInterval->setMaximumWidth(80);
    auto* top = new QFormLayout;
    top->addRow(UchbStartWithServer);
    top->addRow(T("Modem Log level"), UcbxLogLevel);
    auto* interval = new QHBoxLayout;
    interval->setSpacing(6);
    interval->addWidget(UedtCheckInterval);
    interval->addWidget(new QLabel(T("sec"), this));
    interval->addStretch();
    top->addRow(T("Check modems every"), interval);
    auto* modeGroup = new QGroupBox(T("Send SMS with default modem:"), this);
    auto* modeLayout = new QVBoxLayout(modeGroup);
    for (size_t i = 0; i < UrbDefaultModem.size(); ++i) {
        UrbDefaultModem[i] = new QRadioButton(T(kDefaultModes[i]), modeGroup);
        modeLayout->addWidget(UrbDefaultModem[i]);
    }

    auto* modems = new QGroupBox(T("Modems"), this);
    UtbModems = new QTabBar(modems);
    UtbModems->setObjectName(QStringLiteral("UtbModems"));
    UtbModems->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(UtbModems, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu acts on the current tab, not on the one under the pointer, and is not offered
        // while "+" is current.
        if (CurrentModem() < 0) return;
        QMenu menu(this);
        connect(menu.addAction(T("Delete current modem")), &QAction::triggered, this, &TModemsForm::UmiDeleteClick);
        menu.exec(UtbModems->mapToGlobal(at));
    });
    UchbEnabled = new QCheckBox(T("Enabled"), modems);
    UchbDefault = new QCheckBox(T("Default for send SMS"), modems);
    UchbDefault->setLayoutDirection(Qt::RightToLeft);
    // Uses clicked, which setChecked does not emit, so filling the widgets from code does not
    // change the default modem.
    connect(UchbDefault, &QCheckBox::clicked, this, &TModemsForm::UchbDefaultClick);
    UedtComPort = new QLineEdit(modems);
    UcbxBaudRate = new QComboBox(modems);
    for (uint32_t rate : kBaudRates) UcbxBaudRate->addItem(QString::number(rate));
    UedtPin = new QLineEdit(modems);
    UedtPin->setEchoMode(QLineEdit::Password);
    UedtPhone = new QLineEdit(modems);
    UgrpPrefixes = new QGroupBox(T("Outgoing number prefixes"), modems);
    UlvPrefixes = new QListWidget(UgrpPrefixes);
    UlvPrefixes->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(UlvPrefixes, &QWidget::customContextMenuRequested, this, &TModemsForm::PrefixMenu);
    auto* prefixLayout = new QVBoxLayout(UgrpPrefixes);
    prefixLayout->addWidget(UlvPrefixes);

    auto* checks = new QHBoxLayout;
    checks->addWidget(UchbEnabled);
    checks->addStretch();
    checks->addWidget(UchbDefault);
    auto* fields = new QFormLayout;
    auto* portLabel = new QLabel(T("COM port"), modems);
    auto* baudLabel = new QLabel(T("Baud rate"), modems);
    auto* pinLabel = new QLabel(T("PIN code"), modems);
    auto* phoneLabel = new QLabel(T("Modem phone number"), modems);
    fields->addRow(portLabel, UedtComPort);
    fields->addRow(baudLabel, UcbxBaudRate);
    fields->addRow(pinLabel, UedtPin);
    fields->addRow(phoneLabel, UedtPhone);
    auto* modemLayout = new QVBoxLayout(modems);
    modemLayout->addWidget(UtbModems);
    modemLayout->addLayout(checks);
    auto* row = new QHBoxLayout;
    row->addLayout(fields, 1);
    row->addWidget(UgrpPrefixes, 1);
    modemLayout->addLayout(row);
    // The labels are listed too, so that the whole modem area greys out when there is no modem to
    // edit.
    modemFields_ = {UchbEnabled, UchbDefault, UedtComPort, UcbxBaudRate, UedtPin,    UedtPhone,
                    UgrpPrefixes, UlvPrefixes, portLabel,  baudLabel,    pinLabel,   phoneLabel};

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(T("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    // OK goes through the checks first and closes the dialog only if they pass; Cancel closes it
    // at once.
    connect(buttons, &QDialogButtonBox::accepted, this, &TModemsForm::UbtnOkClick);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    auto* upper = new QHBoxLayout;
    upper->addLayout(top, 1);
    upper->addWidget(modeGroup, 1);
    layout->addLayout(upper);
    layout->addWidget(modems, 1);
    layout->addWidget(buttons);

    connect(UtbModems, &QTabBar::currentChanged, this, &TModemsForm::TabChanged);
    connect(UtbModems, &QTabBar::tabBarClicked, this, &TModemsForm::TabClicked);
    resize(620, 480);
}

int TModemsForm::ShowSettings() {
    // Everything is loaded again at each opening, so field values left from an earlier, cancelled
    // round are replaced.
    LoadSettings();
    return exec();
}

void TModemsForm::LoadSettings() {
    fSettings = std::make_unique<TSettingsXML>(profile_);
    std::string error;
    // Must run before the reads below, so that values moved from the ini file are the ones shown.
    // The saveProfile callback, if set, takes the place of the direct save. A failure is reported,
    // and loading goes on with what the settings hold.
    migration_ = MigrateModemgateIni(
        folder_, *fSettings,
        [this] {
            if (saveProfile)
                saveProfile();
            else
                profile_->SaveProfile(profile_->Get_Path());
        },
        &error);
    if (migration_ == ModemIniMigration::Failed)
        boxes.Error(this, _("Error"), _("Cannot move the settings of Modemgate.ini: ") + error);
    const int level = fSettings->GetLogLevel();
    // A level outside the list leaves the box without a selection instead of showing a wrong
    // entry.
    UcbxLogLevel->setCurrentIndex(level >= 0 && level < UcbxLogLevel->count() ? level : -1);
    UedtCheckInterval->setText(QString::number(fSettings->GetModemCheckInterval()));
    UchbStartWithServer->setChecked(fSettings->GetStartMDWithSMSServer());
    const int mode = fSettings->GetUseDefaultModem();
    for (size_t i = 0; i < UrbDefaultModem.size(); ++i)
        UrbDefaultModem[i]->setChecked(static_cast<int>(i) == mode);
    fModems = ModemListModel::Load(*fSettings);
    RebuildModemTabs(0);
}

// Returns -1 for the "+" tab as well as for no tab. With three modems, tabs 0 to 2 are modems and
// index 3 gives -1.
int TModemsForm::CurrentModem() const {
    const int tab = UtbModems->currentIndex();
    return tab >= 0 && tab < fModems.Count() ? tab : -1;
}

// Reads the widgets, not fModems, so the result belongs to the modem in shownTab_, which need not
// be the current tab.
ModemFields TModemsForm::CurrentFields() const {
    ModemFields f;
    f.port = S(UedtComPort->text());
    f.pin = S(UedtPin->text());
    f.phone = S(UedtPhone->text());
    f.enabled = UchbEnabled->isChecked();
    f.isDefault = UchbDefault->isChecked();
    f.baudRate = UcbxBaudRate->currentText().toUInt();
    for (int i = 0; i < UlvPrefixes->count(); ++i) f.prefixes.push_back(S(UlvPrefixes->item(i)->text()));
    return f;
}

bool TModemsForm::ValidateCurrentModem() {
    // The check goes by shownTab_, because during a tab change the bar has already moved on while
    // the widgets still hold the modem being left. With no modem shown there is nothing to check,
    // and the answer is true.
    if (fModems.Count() == 0 || shownTab_ < 0 || shownTab_ >= fModems.Count()) return true;
    const std::string error = ValidateModemFields(CurrentFields());
    if (error.empty()) return true;
    boxes.Error(this, _("Error"), error);
    return false;
}

// Copies the widgets into fModems once they are valid. True also when no modem is shown, so it
// means "free to go on", not "something was stored".
bool TModemsForm::StoreCurrentModem() {
    if (!ValidateCurrentModem()) return false;
    if (shownTab_ >= 0 && shownTab_ < fModems.Count()) fModems.Store(shownTab_, CurrentFields());
    return true;
}

void TModemsForm::RebuildModemTabs(int index) {
    // Removing and adding tabs moves the current index. Unblocked, each move would call
    // TabChanged, which would store the widgets under a tab number that may no longer fit.
    const QSignalBlocker block(UtbModems);
    while (UtbModems->count() > 0) UtbModems->removeTab(0);
    for (const std::string& caption : fModems.TabCaptions()) UtbModems->addTab(Q(caption));
    // An index past the end falls back to the last tab. As the signals are blocked, the fields are
    // then filled by a direct call.
    UtbModems->setCurrentIndex(index < UtbModems->count() ? index : UtbModems->count() - 1);
    ShowCurrentModem();
}

void TModemsForm::EnableModemFields(bool on) {
    for (QWidget* w : modemFields_) w->setEnabled(on);
}

void TModemsForm::SelectBaudRate(uint32_t rate) {
    // The console:: prefix is needed, since the member of the same name hides the free function.
    // That function maps the stored rate to the one to select, and findText turns it into a list
    // position.
    UcbxBaudRate->setCurrentIndex(UcbxBaudRate->findText(QString::number(console::SelectBaudRate(rate))));
}

void TModemsForm::ShowCurrentModem() {
    // From here on the widgets belong to this tab; TabChanged and StoreCurrentModem rely on it to
    // know where edits go.
    shownTab_ = CurrentModem();
    // Tells UchbDefaultClick that the check box is being set by code and not by the user.
    fShowingCurrModemSettings = true;
    if (shownTab_ < 0) {
        // With no modem the fields are emptied as well as disabled, so no values of a deleted
        // modem stay visible.
        EnableModemFields(false);
        for (QLineEdit* e : {UedtComPort, UedtPin, UedtPhone}) e->clear();
        UchbEnabled->setChecked(false);
        UchbDefault->setChecked(false);
        UlvPrefixes->clear();
        SelectBaudRate(kDefaultBaudRate);
    } else {
        EnableModemFields(true);
        const ModemFields f = fModems.Fields(shownTab_);
        UedtComPort->setText(Q(f.port));
        UedtPin->setText(Q(f.pin));
        UedtPhone->setText(Q(f.phone));
        UchbEnabled->setChecked(f.enabled);
        UchbDefault->setChecked(f.isDefault);
        SelectBaudRate(f.baudRate);
        UlvPrefixes->clear();
        for (const std::string& p : f.prefixes) AddPrefix(Q(p));
    }
    fShowingCurrModemSettings = false;
}

void TModemsForm::AddPrefix(const QString& text) {
    // Giving the list to the constructor appends the item and hands over its ownership. List items
    // are not editable by default, and without the flag editItem would not open an editor.
    auto* item = new QListWidgetItem(text, UlvPrefixes);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
}

void TModemsForm::TabChanged(int index) {
    // Leaving a modem is allowed only with valid fields; otherwise back to it.
    if (!StoreCurrentModem()) {
        // The bar has already switched, so it is moved back by hand. The signals are blocked
        // because the move would call this handler again and show the same error twice. The
        // widgets were not refilled, so the rejected input is still there to correct.
        const QSignalBlocker block(UtbModems);
        UtbModems->setCurrentIndex(shownTab_);
        return;
    }
    // The index just past the last modem is "+": with three modems that is 3. The new modem's
    // position goes straight to the rebuild, which selects its tab.
    if (index == fModems.Count()) {
        RebuildModemTabs(fModems.AddNewModem(datetime::Now()));
        return;
    }
    ShowCurrentModem();
}

// Handles the one case TabChanged cannot see, because a click on the tab that is already current
// emits no change. The Count test keeps the two apart; with modems present, a click on "+" would
// otherwise add two.
void TModemsForm::TabClicked(int index) {
    // With no modem only "+" is there, and selecting it changes nothing.
    if (fModems.Count() == 0 && index == 0) RebuildModemTabs(fModems.AddNewModem(datetime::Now()));
}

void TModemsForm::UchbDefaultClick() {
    if (fShowingCurrModemSettings || shownTab_ < 0) return;
    // The default goes into fModems at once and does not wait for the tab to be left, since it can
    // alter the captions. These are then rewritten in place; a full rebuild would refill the
    // widgets and lose edits not yet stored.
    fModems.SetDefault(shownTab_, UchbDefault->isChecked());
    const std::vector<std::string> captions = fModems.TabCaptions();
    for (int i = 0; i < UtbModems->count() && i < static_cast<int>(captions.size()); ++i)
        UtbModems->setTabText(i, Q(captions[static_cast<size_t>(i)]));
}

void TModemsForm::UmiDeleteClick() {
    const int current = CurrentModem();
    if (current < 0) return;
    fModems.Remove(current);
    shownTab_ = -1;  // nothing of the removed modem is stored
    // Moves to the modem before the removed one: deleting tab 2 shows tab 1, while deleting tab 0
    // shows the new first tab, or the emptied fields if no modem is left.
    RebuildModemTabs(current > 0 ? current - 1 : 0);
}

void TModemsForm::PrefixMenu(const QPoint& at) {
    if (!UlvPrefixes->isEnabled()) return;
    QMenu menu(this);
    QAction* add = menu.addAction(T("Add"));
    QAction* edit = menu.addAction(T("Edit"));
    QAction* remove = menu.addAction(T("Remove"));
    menu.addSeparator();
    QAction* clear = menu.addAction(T("Clear"));
    // A scroll area reports the position relative to its viewport, so the viewport does the
    // mapping. Dismissing the menu returns null, which matches none of the branches below.
    QAction* chosen = menu.exec(UlvPrefixes->viewport()->mapToGlobal(at));
    if (chosen == add) {
        // A new prefix starts as an empty line that is opened for editing at once.
        AddPrefix(QString());
        UlvPrefixes->setCurrentRow(UlvPrefixes->count() - 1);
        UlvPrefixes->editItem(UlvPrefixes->currentItem());
    } else if (chosen == edit && UlvPrefixes->currentItem()) {
        UlvPrefixes->editItem(UlvPrefixes->currentItem());
    } else if (chosen == remove && UlvPrefixes->currentItem()) {
        // takeItem only detaches the item and leaves its ownership to the caller, so it has to be
        // deleted here.
        delete UlvPrefixes->takeItem(UlvPrefixes->currentRow());
    } else if (chosen == clear) {
        UlvPrefixes->clear();
    }
}

void TModemsForm::UbtnOkClick() {
    // Only the shown modem still needs storing, as the others were stored when their tabs were
    // left. If its fields are invalid the dialog stays open.
    if (!StoreCurrentModem()) return;
    fSettings->SetLogLevel(UcbxLogLevel->currentIndex());
    fSettings->SetStartMDWithSMSServer(UchbStartWithServer->isChecked());
    // Mode 0 is kept when no button is checked, which happens if the loaded mode matched none of
    // them.
    int mode = 0;
    for (size_t i = 0; i < UrbDefaultModem.size(); ++i)
        if (UrbDefaultModem[i]->isChecked()) mode = static_cast<int>(i);
    fSettings->SetUseDefaultModem(static_cast<TUseDefaultModemMode>(mode));
    int32_t seconds = 0;
    if (!ParseCheckInterval(S(UedtCheckInterval->text().trimmed()), seconds)) {
        boxes.Error(this, _("Error"), _("Please fill the \"Check modems every ... sec\" option with a valid integer value."));
        return;
    }
    fSettings->SetModemCheckInterval(seconds);
    // Reached only with a valid interval, so the modem list is not written while the dialog still
    // waits for a correction.
    fModems.WriteTo(*fSettings);
    accept();
}

// ---------------------------------------------------------------- modem states

void ModemStatusesModel::SetRows(std::vector<ModemStatusRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int ModemStatusesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ModemStatusesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kModemStatusColumnCount;
}

// Builds the text and optional colour of one cell. The row must exist, since at() throws
// otherwise; data() keeps invalid indexes away from it.
ModemStatusCell ModemStatusesModel::Cell(int row, int column) const {
    const ModemStatusRow& r = rows_.at(static_cast<size_t>(row));
    ModemStatusCell c;
    switch (column) {
        case mscComPort: c.text = r.comPort; break;
        case mscVendor: c.text = r.vendor; break;
        case mscModel: c.text = r.model; break;
        case mscImei: c.text = r.imei; break;
        case mscLastCheck: c.text = r.lastCheck ? S(LocaleDateTime(*r.lastCheck)) : std::string(); break;
        case mscLastSuccess:
            // Gets both times, because the cell depends on the last success as well as the last
            // check; the success time is also passed as ready text, empty when there was none.
            return ModemStatusCells::LastSuccess(r.lastSuccess, r.lastCheck,
                                                 r.lastSuccess ? S(LocaleDateTime(*r.lastSuccess)) : std::string());
        case mscIccid:
            c = ModemStatusCells::Iccid(r.iccid);
            // The number is read only for a cell not marked custom, so Iccid() has to mark a
            // missing value as custom for this to hold.
            if (!c.custom) c.text = *r.iccid;
            break;
        case mscNetwork: return ModemStatusCells::Network(r.network);
        default: break;
    }
    return c;
}

QVariant ModemStatusesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const ModemStatusCell c = Cell(index.row(), index.column());
    if (role == Qt::DisplayRole) return Q(c.text);
    // Handed over as a plain QColor, the type ModemStatusesDelegate reads back. Without a colour
    // the view keeps its own background.
    if (role == Qt::BackgroundRole && c.colour) return ToColor(*c.colour);
    return {};
}

QVariant ModemStatusesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return Q(_(ModemStatusCells::Title(section)));
    return {};
}

namespace {

// A coloured cell of the selected row of the focused grid shows its colour in the
// text, so that the selection stays visible.
class ModemStatusesDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // The base call comes first, as it fills in the option's palette and text, which the
        // change below builds on. Only the text colour for highlighted cells is replaced, so the
        // selection bar itself stays as it is.
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant colour = index.data(Qt::BackgroundRole);
        if (colour.isValid() && (option->state & QStyle::State_Selected) && (option->state & QStyle::State_HasFocus)) {
            option->palette.setColor(QPalette::HighlightedText, colour.value<QColor>());
        }
    }
};

// A column absent from the result and a NULL value both become nullopt, so the caller treats them
// alike and FieldByName is not asked for a missing column.
std::optional<std::string> OptText(const fb::OpenDataset& ds, const char* field) {
    if (!ds.HasField(field)) return std::nullopt;
    const fb::Field f = ds.FieldByName(field);
    if (f.IsNull()) return std::nullopt;
    return f.AsString();
}

std::optional<TDateTime> OptTime(const fb::OpenDataset& ds, const char* field) {
    if (!ds.HasField(field) || ds.FieldByName(field).IsNull()) return std::nullopt;
    return ds.FieldByName(field).AsDateTime();
}

}  // namespace

// Builds the window without reading anything; the first query waits for showEvent. The connection
// is borrowed and may be null, in which case the grid stays empty.
TFormModemStatuses::TFormModemStatuses(FBConnection* dbConnection, QWidget* parent)
    : QDialog(parent), fDBConnection(dbConnection) {
    setObjectName(QStringLiteral("TFormModemStatuses"));
    setWindowTitle(T("Modems Statuses"));
    UdbgModemStatuses = new QTableView(this);
    UdbgModemStatuses->setObjectName(QStringLiteral("UdbgModemStatuses"));
    UdbgModemStatuses->setModel(&model_);
    // A view does not take ownership of its delegate, so the view is also given as the parent,
    // which deletes it. The model is a member of the form and needs no parent.
    UdbgModemStatuses->setItemDelegate(new ModemStatusesDelegate(UdbgModemStatuses));
    UdbgModemStatuses->setSelectionBehavior(QAbstractItemView::SelectRows);
    UdbgModemStatuses->setEditTriggers(QAbstractItemView::NoEditTriggers);
    UdbgModemStatuses->verticalHeader()->hide();
    UdbgModemStatuses->horizontalHeader()->setStretchLastSection(true);
    UchbShowRecentInfo = new QCheckBox(T("Show recent info"), this);
    UchbShowRecentInfo->setChecked(true);
    connect(UchbShowRecentInfo, &QCheckBox::clicked, this, [this](bool on) { RefreshModemStatuses(on); });
    auto* close = new QPushButton(T("Close"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(UchbShowRecentInfo);
    bottom->addStretch();
    bottom->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(UdbgModemStatuses, 1);
    layout->addLayout(bottom);
    resize(960, 360);
}

void TFormModemStatuses::showEvent(QShowEvent* event) {
    // The rows are read before the base class handles the event, and again on each later show, so
    // a reopened window does not start with old states.
    RefreshModemStatuses(UchbShowRecentInfo->isChecked());
    QDialog::showEvent(event);
}

// Replaces the rows in every case. Without a connection or a dataset the list stays empty, so the
// grid goes blank and does not keep states that can no longer be confirmed.
void TFormModemStatuses::RefreshModemStatuses(bool showRecent) {
    std::vector<ModemStatusRow> rows;
    if (fDBConnection && fDBConnection->IsConnected()) {
        ReleasedDataset ds(*fDBConnection, fDBConnection->GetModemStatuses(showRecent));
        if (ds) {
            for (ds->First(); !ds->Eof(); ds->Next()) {
                ModemStatusRow r;
                // Plain text columns turn a missing value into an empty string. The times, ICCID
                // and network status stay optional, so that Cell can tell "not known" from a real
                // value.
                r.comPort = OptText(*ds.get(), "COM_PORT").value_or("");
                r.vendor = OptText(*ds.get(), "VENDOR_NAME").value_or("");
                r.model = OptText(*ds.get(), "EQUIPMENT_NAME").value_or("");
                r.imei = OptText(*ds.get(), "EQUIPMENT_IMEI").value_or("");
                r.lastCheck = OptTime(*ds.get(), "LAST_CHECK_TIME");
                r.lastSuccess = OptTime(*ds.get(), "LAST_SUCCESS_TIME");
                r.iccid = OptText(*ds.get(), "ICCID");
                if (ds->HasField("NETWORK_STATUS") && !ds->FieldByName("NETWORK_STATUS").IsNull())
                    r.network = ds->FieldByName("NETWORK_STATUS").AsInteger();
                rows.push_back(std::move(r));
            }
        }
    }
    model_.SetRows(std::move(rows));
    // Column widths follow the contents, so this has to come after the new rows are in the model.
    UdbgModemStatuses->resizeColumnsToContents();
}

}  // namespace talvo::console
