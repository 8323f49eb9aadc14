#pragma once
// The user dialogs: TfrmUser (add a user, or edit one) and TfrmAddLimmits (a number
// of SMS to add). Neither writes to the database; TfrmUser only asks it whether an
// e-mail is taken.
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <string>
#include <utility>
#include <vector>

#include "console/core/UserForm.h"
#include "console/ui/SmallForms.h"
#include "data/FBConnection.h"

namespace talvo::console {

// Digits only for typed keys; pasted text passes (OK checks it). The first click
// after entering the field selects its whole text.
class NumericEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit NumericEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool selectOnClick_ = false;
};

class TfrmUser : public QDialog {
    Q_OBJECT
public:
    // db: the console's connection, not owned (nullptr: no taken-test). quiet: error
    // boxes are recorded, not shown (tests).
    TfrmUser(FBConnection* db, QWidget* parent = nullptr, bool quiet = false);

    void SetTemplates(std::vector<std::string> names) { fTemplates = std::move(names); }
    void SetIncomingTemplates(std::vector<std::string> names) { fIncomingTemplates = std::move(names); }
    void SetModems(std::vector<RoutingModem> modems) { fModems = std::move(modems); }

    // Fills the dialog from a user's row for editing, without showing it.
    void PrepareForEdit(const UserRecord& user, const std::vector<std::string>& receiverIDs,
                        const std::vector<std::string>& incomingSenderIDs);
    // PrepareForEdit, then modal.
    int ShowForEdit(const UserRecord& user, const std::vector<std::string>& receiverIDs,
                    const std::vector<std::string>& incomingSenderIDs);

    // The dialog's values after OK.
    const UserFormResult& Result() const { return result_; }
    bool AddMode() const { return fAddUserFormMode; }
    // The error boxes shown so far (caption, text), translated.
    const std::vector<std::pair<std::string, std::string>>& Messages() const { return messages_; }

    void btnOkClick();

    QLineEdit* tbxName;
    QLineEdit* tbxEmail;
    QLineEdit* tbxSenderId;
    QLineEdit* UedtShortName;
    QComboBox* UcbbTemplate;
    QComboBox* UcbbIncomingTemplate;
    QComboBox* UcbbSendWith;
    QSpinBox* UedtLimitPerNumber;
    QTabWidget* UpageCtrlReceive;
    QListWidget* UlvSenderIDs;
    QListWidget* UlvReceiverIDs;
    QRadioButton* UrbUnlimitedSMS;
    QRadioButton* UrbLimitedSMS;
    QGroupBox* gbxLimmits;
    NumericEdit* tbxLimmitsCount;
    NumericEdit* tbxDays;
    QToolButton* btnSenderIdHelp;
    QToolButton* btnLimitHelp;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormShow();
    void cbxUnlimmitedClick();
    void tbxSenderIdChange();
    QListWidget* ShownList() const;
    void Error(const std::string& caption, const std::string& text);

    FBConnection* fDBConnection;
    bool quiet_;
    bool fAddUserFormMode = true;
    std::string userEmail;
    std::string fDefaultTemplate;
    std::string fDefaultIncomingTemplate;
    std::string fSendWith;
    std::vector<std::string> fTemplates;
    std::vector<std::string> fIncomingTemplates;
    std::vector<RoutingModem> fModems;
    UserFormResult result_;
    std::vector<std::pair<std::string, std::string>> messages_;
    TGradientHint* _GradHint;
    bool cutting_ = false;
};

class TfrmAddLimmits : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAddLimmits(QWidget* parent = nullptr, bool quiet = false);
    int LimmitCount() const { return limitsCount; }
    const std::vector<std::pair<std::string, std::string>>& Messages() const { return messages_; }
    void Button1Click();

    NumericEdit* tbxLimmitsCount;

protected:
    void showEvent(QShowEvent* event) override;

private:
    int limitsCount = 0;
    bool quiet_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace talvo::console
