/*
 * Keeps a small table in memory and reads the current row by column name, converting values to the
 * type asked for. The readers all go through Cell, which finds the column and checks the cursor. A
 * null reads as an empty string or 0, so IsNull is needed to tell it from a real one.
 */
#include "messages/RowSet.h"

#include "core/Text.h"

namespace talvo {

MemoryRowSet::MemoryRowSet(std::vector<std::string> columns) : columns_(std::move(columns)) {}

void MemoryRowSet::AddRow(std::vector<Value> row) {
    // Short rows are padded and long ones cut, so a column index found in Cell fits each row.
    row.resize(columns_.size());
    rows_.push_back(std::move(row));
}

const MemoryRowSet::Value& MemoryRowSet::Cell(const std::string& column) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
        // The first matching name wins, ignoring case. An unknown column is reported as such even
        // when there is no current record.
        if (text::SameText(columns_[i], column)) {
            if (cursor_ >= rows_.size()) throw Exception("No current record");
            return rows_[cursor_][i];
        }
    }
    throw EFieldNotFound("Field '" + column + "' not found");
}

bool MemoryRowSet::IsNull(const std::string& column) const {
    return Cell(column).kind == Value::Null;
}

std::string MemoryRowSet::AsString(const std::string& column) const {
    const Value& v = Cell(column);
    switch (v.kind) {
        case Value::Text: return v.text;
        case Value::Integer: return std::to_string(v.integer);
        case Value::DateTime: return datetime::ToString(v.dateTime);
        case Value::Null: break;
    }
    return "";
}

int64_t MemoryRowSet::AsInteger(const std::string& column) const {
    const Value& v = Cell(column);
    switch (v.kind) {
        case Value::Integer: return v.integer;
        case Value::Text: {
            auto n = text::TryStrToInt64(v.text);
            if (!n) throw EConvertError("'" + v.text + "' is not a valid integer value");
            return *n;
        }
        // The cast drops the time of day: 45000.75 becomes 45000.
        case Value::DateTime: return static_cast<int64_t>(v.dateTime);
        case Value::Null: break;
    }
    return 0;
}

TDateTime MemoryRowSet::AsDateTime(const std::string& column) const {
    const Value& v = Cell(column);
    switch (v.kind) {
        case Value::DateTime: return v.dateTime;
        // The integer counts whole days, so the result falls on midnight.
        case Value::Integer: return static_cast<TDateTime>(v.integer);
        case Value::Text: {
            TDateTime d;
            if (!datetime::TryParseIsoDate(v.text, d))
                throw EConvertError("'" + v.text + "' is not a valid date and time");
            return d;
        }
        case Value::Null: break;
    }
    return 0;
}

}  // namespace talvo
