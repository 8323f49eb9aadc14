#pragma once
// The grids' item models: the users snapshot, and the journal views read a page
// at a time from the database.
#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <cstdint>
#include <map>
#include <vector>

#include "console/core/ConsoleConnection.h"

namespace talvo::console {

class UsersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { colUser = 0, colSmsLeft = 1 };
    static constexpr int kEmailRole = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;
    void SetRows(std::vector<UserRecord> rows);
    const UserRecord* Row(int row) const;
    int RowOf(const std::string& email) const;  // -1 when not shown

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<UserRecord> rows_;
};

// Paints the users grid's selected and low-limit rows.
class UsersDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class JournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kPageSize = 200;
    static constexpr size_t kMaxCachedPages = 64;

    using QAbstractTableModel::QAbstractTableModel;
    // The view's rows from the connection (kept, not owned): their keys now, the rows
    // a page at a time as the grid shows them. False when they could not be read
    // (the grid is then empty).
    bool Load(ConsoleConnection* db, const JournalFilter& filter);
    void Clear();
    const JournalFilter& Filter() const { return filter_; }
    bool Bound() const { return db_ != nullptr; }
    // The row, read with its page when needed; nullptr outside the rows.
    const JournalRow* Row(int row) const;
    int32_t IdAt(int row) const;
    int RowOf(int32_t id) const;  // -1 when not shown

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Pages read so far (for the tests of paging).
    int PagesRead() const { return pagesRead_; }

private:
    ConsoleConnection* db_ = nullptr;
    JournalFilter filter_;
    std::vector<int32_t> ids_;
    mutable std::map<size_t, std::vector<JournalRow>> pages_;
    mutable int pagesRead_ = 0;
};

}  // namespace talvo::console
