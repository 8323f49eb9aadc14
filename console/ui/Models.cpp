/*
 * Supplies the users and journal grids with their cells and paints the selected user row. The
 * users model holds a complete copy of its rows, replaced as a whole, while the journal model
 * holds only the keys of its view and reads the rows in pages when a cell is first asked for. Both
 * serve their cells through Row, whose pointer leads into the model's own storage: it lasts until
 * the next reset, and for the journal only until the page cache is emptied. The journal keeps a
 * borrowed connection between Load and Clear, so that connection must stay alive for as long as
 * the grid can ask for cells.
 */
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
    // The comparison is exact, letter case included, and the first match wins.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].email == email) return static_cast<int>(i);
    return -1;
}

int UsersModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a cell; a flat table has none, so the answer must be
    // 0. The other count methods follow the same rule.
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
            // The model does not know what is selected or focused, so it asks for the plain style;
            // UsersDelegate asks again with the real state for selected rows.
            return QBrush(ToColor(UserRowStyle::Style(u->limits_left, u->email, false, false).text));
        case Qt::BackgroundRole: {
            auto bg = UserRowStyle::Style(u->limits_left, u->email, false, false).background;
            // An empty variant leaves the view's own background in place.
            return bg ? QVariant(QBrush(ToColor(*bg))) : QVariant();
        }
        default: return {};
    }
}

QVariant UsersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == colUser ? Q(_("User")) : Q(_("Sms left"));
}

// Only selected rows are drawn by hand. Others go to the standard painting, which takes its
// colours from the model's roles, and so does an index whose model is not a UsersModel, because
// the user record cannot be reached through it.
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
    // The view uses one painter for many cells, so the font and pen set here must be undone or
    // they would carry over to the next cell.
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
    // Pages are numbered by position in ids_, so they must go whenever the keys change; an old
    // page would show rows of the previous view.
    pages_.clear();
    ids_.clear();
    filter_ = filter;
    db_ = db;
    bool ok = true;
    if (db_) {
        auto ids = db_->JournalKeys(filter_);
        if (ids) {
            ids_ = std::move(*ids);
        } else {
            ok = false;
            // Dropping the connection makes Bound() false and Row() return nullptr, so a failed
            // load acts like a cleared model. A null db is not a failure: the grid is empty and
            // the result true.
            db_ = nullptr;
        }
    }
    endResetModel();
    return ok;
}

void JournalModel::Clear() {
    beginResetModel();
    pages_.clear();
    ids_.clear();
    db_ = nullptr;
    endResetModel();
}

int32_t JournalModel::IdAt(int row) const {
    // 0 stands for "no row", the same value that marks an unfilled line in a page.
    return row >= 0 && static_cast<size_t>(row) < ids_.size() ? ids_[static_cast<size_t>(row)] : 0;
}

int JournalModel::RowOf(int32_t id) const {
    auto it = std::find(ids_.begin(), ids_.end(), id);
    return it == ids_.end() ? -1 : static_cast<int>(it - ids_.begin());
}

// Finds the row's page, reads it if it is not cached, and picks the row out of it. With 520 keys
// and pages of 200, row 450 lies on page 2, which covers keys 400 to 519, at offset 50. It is
// const because data() calls it while painting, hence the mutable cache.
const JournalRow* JournalModel::Row(int row) const {
    if (!db_ || row < 0 || static_cast<size_t>(row) >= ids_.size()) return nullptr;
    const size_t page = static_cast<size_t>(row) / kPageSize;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        // At 64 pages, up to 12,800 rows, the whole cache is dropped, not just its oldest page.
        // Pointers from earlier calls die here, so do not hold one across another Row call.
        if (pages_.size() >= kMaxCachedPages) pages_.clear();
        const size_t first = page * kPageSize, last = std::min(ids_.size(), first + kPageSize);
        auto rows = db_->JournalRows(std::vector<int32_t>(ids_.begin() + static_cast<std::ptrdiff_t>(first),
                                                          ids_.begin() + static_cast<std::ptrdiff_t>(last)));
        ++pagesRead_;
        // A row deleted since the keys were read stays an empty line until the next refresh.
        std::vector<JournalRow> pageRows(last - first);
        // When the read fails the page is still cached, with empty lines, so repainting does not
        // repeat the query for every cell.
        if (rows) {
            size_t at = 0;
            for (JournalRow& r : *rows) {
                while (at < pageRows.size() && ids_[first + at] != r.id) ++at;
                if (at == pageRows.size()) break;
                pageRows[at++] = std::move(r);
            }
        }
        it = pages_.emplace(page, std::move(pageRows)).first;
    }
    const JournalRow& r = it->second[static_cast<size_t>(row) - page * kPageSize];
    // Id 0 means the line was never filled, so it is reported like a row outside the range.
    return r.id ? &r : nullptr;
}

int JournalModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kJournalColumnCount; }

QVariant JournalModel::data(const QModelIndex& index, int role) const {
    const JournalRow* r = Row(index.row());
    if (!r) return {};
    const int c = index.column();
    // Icons belong to the history view only; elsewhere this role falls through to the empty answer
    // below.
    if (role == Qt::DecorationRole && c == jcIcon && filter_.view == JournalView::History)
        return SmsTypeImage(JournalCellStyle::IconIndex(r->delivered_id));
    if (role == Qt::UserRole) return r->id;
    if (role != Qt::DisplayRole) return {};
    switch (c) {
        case jcDate: return LocaleDateTime(r->date_time);
        // The queue view shows user_id as the sender, the other views sender_id.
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
