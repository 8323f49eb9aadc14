#pragma once
// TModemsForm, the modem list of the modem driver's settings, and
// TFormModemStatuses, the states the modem driver wrote.
#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTabBar>
#include <QTableView>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/core/ModemList.h"
#include "console/core/ModemStatusCells.h"
#include "console/ui/BoxLog.h"
#include "core/ModemSettings.h"
#include "data/FBConnection.h"

namespace talvo::console {

class TModemsForm : public QDialog {
    Q_OBJECT
public:
    // folder: where an old "Modemgate.ini" would lie (the installation directory).
    TModemsForm(std::shared_ptr<IXMLProfileType> profile, std::string folder, QWidget* parent = nullptr);

    // Loads (migrating an old INI first), shows modally and returns the result.
    int ShowSettings();
    // The steps before showing; the tests call it and then open().
    void LoadSettings();

    bool ValidateCurrentModem();
    bool StoreCurrentModem();
    void RebuildModemTabs(int index);
    void ShowCurrentModem();
    void UchbDefaultClick();
    void UmiDeleteClick();
    void UbtnOkClick();
    void AddPrefix(const QString& text);

    ModemListModel& Modems() { return fModems; }
    int CurrentModem() const;  // -1 on the "+" tab
    ModemIniMigration Migration() const { return migration_; }
    BoxLog boxes;
    // Writes the profile when an old INI was moved into it (throws when it cannot);
    // by default straight to its file.
    std::function<void()> saveProfile;

    QCheckBox* UchbStartWithServer;
    QComboBox* UcbxLogLevel;
    QLineEdit* UedtCheckInterval;
    std::array<QRadioButton*, 3> UrbDefaultModem{};
    QTabBar* UtbModems;
    QCheckBox* UchbEnabled;
    QCheckBox* UchbDefault;
    QLineEdit* UedtComPort;
    QComboBox* UcbxBaudRate;
    QLineEdit* UedtPin;
    QLineEdit* UedtPhone;
    QGroupBox* UgrpPrefixes;
    QListWidget* UlvPrefixes;

private:
    void TabChanged(int index);
    void TabClicked(int index);
    void EnableModemFields(bool on);
    void SelectBaudRate(uint32_t rate);
    ModemFields CurrentFields() const;
    void PrefixMenu(const QPoint& at);

    std::shared_ptr<IXMLProfileType> profile_;
    std::string folder_;
    std::unique_ptr<TSettingsXML> fSettings;
    ModemListModel fModems;
    bool fShowingCurrModemSettings = false;
    int shownTab_ = -1;
    ModemIniMigration migration_ = ModemIniMigration::NoFile;
    std::vector<QWidget*> modemFields_;
};

// The rows of modem_statuses as read.
struct ModemStatusRow {
    std::string comPort, vendor, model, imei;
    std::optional<TDateTime> lastCheck, lastSuccess;
    std::optional<std::string> iccid;
    std::optional<int32_t> network;
};

class ModemStatusesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void SetRows(std::vector<ModemStatusRow> rows);
    const std::vector<ModemStatusRow>& Rows() const { return rows_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    ModemStatusCell Cell(int row, int column) const;

private:
    std::vector<ModemStatusRow> rows_;
};

class TFormModemStatuses : public QDialog {
    Q_OBJECT
public:
    TFormModemStatuses(FBConnection* dbConnection, QWidget* parent = nullptr);
    void RefreshModemStatuses(bool showRecent);
    ModemStatusesModel& Model() { return model_; }

    QTableView* UdbgModemStatuses;
    QCheckBox* UchbShowRecentInfo;

protected:
    void showEvent(QShowEvent* event) override;

private:
    FBConnection* fDBConnection;
    ModemStatusesModel model_;
};

}  // namespace talvo::console
