#include "console/ui/Models.h"

#include <QApplication>
#include <QPainter>
#include <QTableView>
#include <algorithm>

#include "console/core/Styles.h"
#include "console/ui/Convert.h"
#include "console/ui/Icons.h"
#include "core/Translate.h"

namespace talvo::console {

// ---------------------------------------------------------------- users

void UsersModel::SetRows(std::vector<UserRecord> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

const UserRecord* UsersModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<size_t>(row)] : nullptr;
}

int UsersModel::RowOf(const std::string& email) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].email == email) return static_cast<int>(i);
    return -1;
}

int UsersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int UsersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant UsersModel::data(const QModelIndex& index, int role) const {
    const UserRecord* u = Row(index.row());
    if (!u) return {};
    switch (role) {
        case Qt::DisplayRole:
            return index.column() == colUser ? Q(UserRowStyle::UserText(u->name, u->email))
                                             : Q(UserRowStyle::LimitsText(u->limits_left));
        case kEmailRole: return Q(u->email);
        case Qt::ToolTipRole: return Q(u->email);
        case Qt::TextAlignmentRole:
            return index.column() == colSmsLeft ? QVariant(Qt::AlignCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::ForegroundRole:
            return QBrush(ToColor(UserRowStyle::Style(u->limits_left, u->email, false, false).text));
        case Qt::BackgroundRole: {
            auto bg = UserRowStyle::Style(u->limits_left, u->email, false, false).background;
            return bg ? QVariant(QBrush(ToColor(*bg))) : QVariant();
        }
        default: return {};
    }
}

QVariant UsersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == colUser ? Q(_("User")) : Q(_("Sms left"));
}

void UsersDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const UsersModel*>(index.model());
    const UserRecord* u = model ? model->Row(index.row()) : nullptr;
    const bool selected = option.state & QStyle::State_Selected;
    if (!u || !selected) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const bool focused = option.widget && option.widget->hasFocus();
    const CellStyle style = UserRowStyle::Style(u->limits_left, u->email, true, focused);
    painter->save();
    painter->fillRect(option.rect, ToColor(style.background.value_or(kSelectedFocused)));
    QFont font = option.font;
    font.setBold(style.bold);
    painter->setFont(font);
    painter->setPen(ToColor(style.text));
    const QRect r = option.rect.adjusted(2, 1, -2, 0);
    painter->drawText(r, index.data(Qt::TextAlignmentRole).toInt(), index.data(Qt::DisplayRole).toString());
    painter->restore();
}

// ---------------------------------------------------------------- journal

bool JournalModel::Load(ConsoleConnection* db, const JournalFilter& filter) {
    beginResetModel();
    pages_.clear();
    filter_ = filter;
    db_ = db;
    count_ = 0;
    bool ok = true;
    if (db_) {
        auto count = db_->JournalCount(filter_);
        if (count) {
            count_ = *count;
        } else {
            ok = false;
            db_ = nullptr;
        }
    }
    endResetModel();
    return ok;
}

void JournalModel::Clear() {
    beginResetModel();
    pages_.clear();
    db_ = nullptr;
    count_ = 0;
    endResetModel();
}

const JournalRow* JournalModel::Row(int row) const {
    if (!db_ || row < 0 || row >= count_) return nullptr;
    const int64_t page = row / kPageSize;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        if (pages_.size() >= kMaxCachedPages) pages_.clear();
        auto rows = db_->JournalPage(filter_, page * kPageSize, kPageSize);
        ++pagesRead_;
        it = pages_.emplace(page, rows ? std::move(*rows) : std::vector<JournalRow>{}).first;
    }
    const size_t at = static_cast<size_t>(row - page * kPageSize);
    return at < it->second.size() ? &it->second[at] : nullptr;
}

int JournalModel::FindNear(int32_t id, int around) const {
    const int from = std::max(0, around - kPageSize), to = std::min<int>(static_cast<int>(count_), around + kPageSize);
    for (int r = from; r < to; ++r) {
        const JournalRow* row = Row(r);
        if (row && row->id == id) return r;
    }
    return -1;
}

int JournalModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(count_);
}

int JournalModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kJournalColumnCount; }

QVariant JournalModel::data(const QModelIndex& index, int role) const {
    const JournalRow* r = Row(index.row());
    if (!r) return {};
    const int c = index.column();
    if (role == Qt::DecorationRole && c == jcIcon && filter_.view == JournalView::History)
        return SmsTypeImage(JournalCellStyle::IconIndex(r->delivered_id));
    if (role == Qt::UserRole) return r->id;
    if (role != Qt::DisplayRole) return {};
    switch (c) {
        case jcDate: return LocaleDateTime(r->date_time);
        case jcFrom: return filter_.view == JournalView::Queue ? Q(r->user_id) : Q(r->sender_id);
        case jcTo: return Q(r->receipient);
        case jcSmsCount: return r->sms_count ? QVariant(*r->sms_count) : QVariant();
        case jcSaveTo: return LocaleDateTime(r->remove_in);
        case jcDeliveryStatus: return Q(r->delivery_status);
        case jcScheduledDate: return LocaleDateTime(r->send_date);
        case jcStatus: return Q(JournalCellStyle::StatusText(r->scheduled_sms_state));
        default: return {};
    }
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    const char* title = JournalCellStyle::Title(section);
    return *title ? Q(_(title)) : QString();
}

}  // namespace talvo::console
