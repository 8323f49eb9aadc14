#pragma once
// The settings dialog: server, proxy, e-mail, delivery templates, admin
// notifications and incoming messages. It edits the profile the main window
// holds and writes into it only on OK.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/core/SettingsModel.h"
#include "console/core/TemplateEditorModel.h"
#include "console/ui/GoogleSignIn.h"
#include "core/Profile.h"

namespace talvo {
class FBConnection;
}

namespace talvo::console {

class TGradientHint;
class TMultiImageButton;

enum SettingsSection { ssServer = 0, ssProxy, ssEmail, ssDeliveryTemplates, ssAdminNotifications, ssIncomingMessages };

// A status text or caption that shows its built-in wording in grey italics while
// it keeps the default; entering it empties it for typing.
class BuiltInLineEdit : public QLineEdit {
    Q_OBJECT
public:
    BuiltInLineEdit(QWidget* parent = nullptr);
    void SetBuiltIn(const QString& builtIn) { builtIn_ = builtIn; }
    // Shows a template's value: the built-in text in grey when empty or equal to it.
    void ShowValue(const QString& value);
    // What the field holds for storing: "" while it shows the built-in text.
    QString Value() const { return showingBuiltIn_ ? QString() : text(); }
    bool ShowingBuiltIn() const { return showingBuiltIn_; }

signals:
    void userEdited();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void ShowBuiltIn();
    QString builtIn_;
    bool showingBuiltIn_ = false;
    bool filling_ = false;
};

// One template section: its tabs with the last "+", the editor, the tag buttons,
// "Set as default template" and "Remove the template"; delivery adds the status
// texts and the journal captions.
class TemplateSection : public QWidget {
    Q_OBJECT
public:
    TemplateSection(TTemplateType kind, QWidget* parent);
    TTemplateType Kind() const { return model_.Kind(); }

    // The first opening: loads the file and shows the tabs.
    void Open(const std::string& fileName);
    bool Opened() const { return model_.Loaded(); }
    const TemplateEditorModel& Model() const { return model_; }
    TemplateEditorModel& Model() { return model_; }
    bool CurrentChanged() const { return currentChanged_; }
    // Stores the shown template when it was edited.
    void StoreCurrent();
    bool InNewTemplateMode() const { return newMode_; }

    // For the window's tests.
    QTabBar* Tabs() const { return tabs_; }
    QPlainTextEdit* Editor() const { return editor_; }
    QLineEdit* NewName() const { return newName_; }
    QCheckBox* SetDefaultBox() const { return chkDefault_; }
    BuiltInLineEdit* StatusField(int i) const { return statuses_[static_cast<size_t>(i)]; }
    BuiltInLineEdit* CaptionField(int i) const { return captions_[static_cast<size_t>(i)]; }
    void StartNewTemplate();
    bool CommitNewTemplate();
    void CancelNewTemplate();
    void RemoveTemplate(int index);
    void SetDefaultFromMenu(int index);
    void InsertTag(const QString& tag);

signals:
    void edited();
    void newTemplateMode(bool on);
    // An information box (caption, text); a question returns through the answer.
    void information(const QString& caption, const QString& text);
    void question(const QString& caption, const QString& text, bool* yes);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Rebuild();
    void ShowTemplate(int index);
    void SetEditingEnabled(bool on);
    void TabChanged(int index);
    void RefreshCaption(int index);
    TemplateFields CurrentFields() const;
    void MarkChanged();

    TemplateEditorModel model_;
    QTabBar* tabs_ = nullptr;
    QLineEdit* newName_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    std::array<BuiltInLineEdit*, kStatusTextCount> statuses_{};
    std::array<BuiltInLineEdit*, kCaptionTextCount> captions_{};
    QCheckBox* chkDefault_ = nullptr;
    QPushButton* btnRemove_ = nullptr;
    std::vector<QWidget*> editing_;
    bool filling_ = false;
    bool currentChanged_ = false;
    bool committing_ = false;
    bool newMode_ = false;
    int menuTab_ = -1;
};

class TfrmSettings : public QDialog {
    Q_OBJECT
public:
    TfrmSettings(bool isServerActive, QWidget* parent = nullptr);
    ~TfrmSettings() override;

    // Where the installation is (languages, templates); the caller's.
    void SetApplicationPath(const std::string& path) { applicationPath_ = path; }
    // The Google sign-in; an empty runner switches the sign-in button off.
    void SetGoogleSignInRunner(GoogleSignInRunner runner);
    // Tests: boxes are recorded, questions get this answer.
    void SetQuietBoxes(bool quiet, bool answer = true) {
        quietBoxes_ = quiet;
        quietAnswer_ = answer;
    }
    const std::vector<std::pair<std::string, std::string>>& Boxes() const { return boxes_; }

    // Fills the dialog from the profile (the users of the report list come from
    // the connection); Exec shows it modally: QDialog::Accepted on OK.
    void Prepare(std::shared_ptr<IXMLProfileType> forProfile, FBConnection* dbConnection);
    int ShowSettings(std::shared_ptr<IXMLProfileType> forProfile, FBConnection* dbConnection);

    std::shared_ptr<IXMLProfileType> Profile() const { return profile_; }
    bool IsChangedSettings() const { return changed_ || CurrentTemplateChanged() || TemplatesEdited() || langChanged_; }
    bool NeedMailReconect() const { return needMailReconect_; }
    bool IsServiceSettingsChanged() const { return serviceSettingsChanged_; }
    bool IsLanguageChanged() const { return langChanged_; }
    bool isCurrTemplateChanged() const { return CurrentTemplateChanged(); }

    void ShowSection(int section);
    int CurrentSection() const;
    // The values the controls hold now.
    SettingsValues Values();
    // The gateway list.
    QListWidget* Gateways() const { return lstGateways; }
    std::string GetGatewayName(int index) const;
    QString CheckGatewayAvailability(const std::string& address, int index);
    void CheckGateways();
    void SetDefaultGateway();
    // Export and import of the whole profile ("*.smssrv").
    bool ExportTo(const std::string& fileName);
    bool ImportFrom(const std::string& fileName);
    void SignInToGoogle();

    QWidget* SectionButton(int section) const { return sectionButtons_[static_cast<size_t>(section)]; }
    TemplateSection* DeliveryTemplates() const { return deliveryTemplates_; }
    TemplateSection* IncomingTemplates() const { return incomingTemplates_; }
    QPushButton* SignInButton() const { return btnSignIn; }

    // Controls (named after the dialog's own).
    QComboBox* cbbQueueHours = nullptr;
    QSpinBox* sedStatusExpire = nullptr;
    QComboBox* cbbLogLevel = nullptr;
    QComboBox* cbbLanguage = nullptr;
    QCheckBox* chkStartWithWindows = nullptr;
    QLineEdit* edtServiceLogin = nullptr;
    QLineEdit* edtServicePassword = nullptr;
    QLineEdit* edtSenderId = nullptr;
    QListWidget* lstGateways = nullptr;
    QPushButton* btnCheckGateways = nullptr;
    QPushButton* btnSetDefault = nullptr;
    QCheckBox* chkUseProxy = nullptr;
    QLineEdit* edtProxyAddress = nullptr;
    QLineEdit* edtProxyPort = nullptr;
    QLineEdit* edtProxyLogin = nullptr;
    QLineEdit* edtProxyPassword = nullptr;
    QSpinBox* sedScannerTime = nullptr;
    QRadioButton* rbMoveToFolder = nullptr;
    QRadioButton* rbRemoveFromMailbox = nullptr;
    QLineEdit* edtSmsFolder = nullptr;
    QRadioButton* rbLeaveUnread = nullptr;
    QRadioButton* rbMarkRead = nullptr;
    QComboBox* cbbChooseEmailProvider = nullptr;
    QStackedWidget* providerPanels = nullptr;
    QLineEdit* edtGwDomain = nullptr;
    QLineEdit* edtGwLogin = nullptr;
    QLineEdit* edtGwPassword = nullptr;
    QLineEdit* edtGwPort = nullptr;
    QLineEdit* edtImapDomain = nullptr;
    QLineEdit* edtImapLogin = nullptr;
    QLineEdit* edtImapPassword = nullptr;
    QLineEdit* edtImapPort = nullptr;
    QCheckBox* chkImapSsl = nullptr;
    QLineEdit* edtSmtpDomain = nullptr;
    QLineEdit* edtSmtpLogin = nullptr;
    QLineEdit* edtSmtpPassword = nullptr;
    QLineEdit* edtSmtpPort = nullptr;
    QCheckBox* chkSmtpSsl = nullptr;
    QLineEdit* edtGmailLogin = nullptr;
    QPushButton* btnSignIn = nullptr;
    QLineEdit* edtExchangeLogin = nullptr;
    QLineEdit* edtExchangePassword = nullptr;
    QLineEdit* edtExchangeUrl = nullptr;
    QCheckBox* chkNotifyEmail = nullptr;
    QLineEdit* edtNotifyEmail = nullptr;
    QCheckBox* chkNotifySms = nullptr;
    QLineEdit* edtNotifyPhone = nullptr;
    QLineEdit* edtReportEmail = nullptr;
    QComboBox* cbbReportType = nullptr;
    QCheckBox* chkUseUserFilter = nullptr;
    QListWidget* lstReportUsers = nullptr;
    QLineEdit* edtDefaultIncoming = nullptr;
    QLineEdit* edtShortNameStart = nullptr;
    QLineEdit* edtShortNameEnd = nullptr;

public slots:
    void accept() override;
    void done(int result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildUi();
    QWidget* BuildServer();
    QWidget* BuildProxy();
    QWidget* BuildEmail();
    QWidget* BuildNotifications();
    QWidget* BuildIncoming();
    void FillControls();
    void FillGatewayList();
    void RedrawGateway(int index);
    void GatewayChecked(int index, bool available);
    void ProviderChanged(int item);
    AccountPanel ShownPanel() const;
    void ShowPanel(int kind);
    void UpdateEnabling();
    void ExchangeUrlChanged();
    void Changed(bool mail = false);
    void OpenTemplates(TemplateSection* section);
    void Box(const QString& caption, const QString& text, bool error = false);
    bool Ask(const QString& caption, const QString& text);
    void DigitsOnly(QWidget* w);
    TMultiImageButton* HelpIcon(const QString& hint);
    bool CurrentTemplateChanged() const;
    bool TemplatesEdited() const;
    std::string TemplatesFile() const;

    bool isServerActive_ = false;
    std::shared_ptr<IXMLProfileType> profile_;
    FBConnection* dbConnection_ = nullptr;
    std::string applicationPath_;
    GoogleSignInRunner signIn_;
    bool isStart_ = false;
    bool changed_ = false;
    bool needMailReconect_ = false;
    bool serviceSettingsChanged_ = false;
    bool langChanged_ = false;
    bool checkGatewaysAvailability_ = false;
    std::vector<std::string> gateways_;
    std::string defaultGateway_;
    std::string allGateways_;
    MailAccountCache cache_;
    int shownProvider_ = 0;  // the kind whose panel is shown
    bool groupWiseEditable_ = false;
    bool quietBoxes_ = false;
    bool quietAnswer_ = true;
    bool urlHelperBusy_ = false;
    std::vector<std::pair<std::string, std::string>> boxes_;

    QStackedWidget* sections_ = nullptr;
    std::array<QPushButton*, 6> sectionButtons_{};
    TemplateSection* deliveryTemplates_ = nullptr;
    TemplateSection* incomingTemplates_ = nullptr;
    TGradientHint* gradHint_ = nullptr;
    QPushButton* btnExport = nullptr;
    QPushButton* btnImport = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
};

}  // namespace talvo::console
