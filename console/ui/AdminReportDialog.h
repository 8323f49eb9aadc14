#pragma once
// TFormAdminReportCustomRequest: asks the SMS server for an admin report over a
// period and a choice of users, as a command row it executes at its next tick.
#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <string>
#include <vector>

#include "console/ui/BoxLog.h"
#include "data/DBRootConnection.h"

namespace talvo::console {

class TFormAdminReportCustomRequest : public QDialog {
    Q_OBJECT
public:
    TFormAdminReportCustomRequest(bool serverActive, QWidget* parent = nullptr);

    std::vector<std::string> AllUsers;
    std::vector<std::string> CheckedUsers;
    std::string ReportEmail;
    bool UseUserFilter = true;
    TDBRootConnection* DBConnection = nullptr;
    BoxLog boxes;

    void FormShow();
    void UbtnAdminReportRequestClick();

    QLineEdit* UedtAdminReportEmail;
    QDateEdit* UdedBEginDate;
    QDateEdit* UdedEndDate;
    QGroupBox* UgrpAdminReportUsers;
    QListWidget* UchlAdminReportUsers;
    QCheckBox* UchbAdminReportUseUserFilter;
    QPushButton* UbtnAdminReportRequest;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool serverActive_;
    bool shown_ = false;
};

}  // namespace talvo::console
