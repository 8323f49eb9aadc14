/*
 * Declares a dialog that turns address book contacts into a list of users to add, together with
 * the two table models behind its grids. Both models are plain members, so the contacts and the
 * chosen users live exactly as long as the dialog. The chosen users sit inside UsersToAddModel,
 * and UsersToAdd() reads them from there. The mail provider is shared with the caller, who takes
 * it back through MailProvider() when the dialog is done.
 */
#pragma once
// TImportFromMail: picks contacts of the mailbox's address books as users to add,
// with their SMS limits. A loader reads each book on a worker thread while the wait
// window shows.
#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QTableView>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "console/core/AddressBookImport.h"
#include "console/ui/BoxLog.h"
#include "console/ui/SmallForms.h"

namespace talvo::console {

class ContactsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void SetContacts(std::vector<ContactRow> contacts);
    void SetSearch(const std::string& search);
    const ContactRow* Row(int row) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<ContactRow> contacts_;
    std::vector<int> shown_;
};

class UsersToAddModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    // Reaching the list this way emits no model signal, so after an edit the views still have to
    // be told.
    UsersToAddList& List() { return list_; }
    void Changed();
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    UsersToAddList list_;
};

class TImportFromMail : public QDialog {
    Q_OBJECT
public:
    // Without a factory argument MakeMailProvider is used. The provider is shared, so the caller's
    // copy keeps it alive too.
    TImportFromMail(MailCheckSettings settings, std::shared_ptr<IMailProvider> provider,
                    MailProviderFactory factory = MakeMailProvider, QWidget* parent = nullptr);
    ~TImportFromMail() override;

    // The provider to keep using (the loader may have connected a new one); none
    // while a loader runs.
    std::shared_ptr<IMailProvider> MailProvider() const { return fMailProvider; }
    // The reference points into selected_, so copy the rows before the dialog is destroyed.
    const std::vector<UserToAdd>& UsersToAdd() { return selected_.List().Rows(); }
    bool Loading() const { return loading_; }
    BoxLog boxes;

    void StartLoader(const std::string& bookName);
    void AddSelected();
    void RemoveSelected();
    void ApplyLimits(bool toAll);
    void ApplySearch();

    QComboBox* cbxAddressBooks;
    QLineEdit* tbxSearch;
    QTableView* dbgUsers;
    QTableView* dbgSelected;
    QLineEdit* tbxLimits;
    QLineEdit* tbxDays;
    QCheckBox* cbxUnlimmited;
    QToolButton* btnApply;
    ContactsModel& Contacts() { return contacts_; }
    UsersToAddModel& Selected() { return selected_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LoaderDone(uint64_t run, AddressBookLoad load);
    void WaitClosed();
    void BookChanged(int index);
    std::vector<int> SelectedRows(QTableView* view) const;
    void SetApplyMode(bool toAll);

    MailCheckSettings settings_;
    std::shared_ptr<IMailProvider> fMailProvider;
    MailProviderFactory factory_;
    // Members are destroyed before the QDialog base deletes child widgets, so a view parented to
    // the dialog briefly outlives these two models.
    ContactsModel contacts_;
    UsersToAddModel selected_;
    std::string currentAb;
    // -1 is also what QComboBox reports when nothing is selected.
    int _oldAddressBookSelection = -1;
    bool bookChange_ = false;
    bool loading_ = false;
    bool shownOnce_ = false;
    bool loaderClosesWait_ = false;
    bool applyToAll_ = true;
    uint64_t run_ = 0;
    // Becomes null by itself when the wait window is destroyed, so test it before each use.
    QPointer<TfrmWait> wait;
    QTimer timSearch;
};

}  // namespace talvo::console
