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
    // The view's rows from the connection (kept, not owned); false when they could
    // not be read (the grid is then empty).
    bool Load(ConsoleConnection* db, const JournalFilter& filter);
    void Clear();
    const JournalFilter& Filter() const { return filter_; }
    bool Bound() const { return db_ != nullptr; }
    // The row, read with its page when needed; nullptr outside the rows.
    const JournalRow* Row(int row) const;
    // The row of an id among the rows near `around`, else -1.
    int FindNear(int32_t id, int around) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Pages read so far (for the benchmark and the tests of paging).
    int PagesRead() const { return pagesRead_; }

private:
    ConsoleConnection* db_ = nullptr;
    JournalFilter filter_;
    int64_t count_ = 0;
    mutable std::map<int64_t, std::vector<JournalRow>> pages_;
    mutable int pagesRead_ = 0;
};

}  // namespace talvo::console
