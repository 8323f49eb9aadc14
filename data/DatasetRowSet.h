#pragma once
// A result set of the data layer seen through the replies' row-set interface, so
// the HTML replies render straight from the journal queries.
#include <string>

#include "data/fb/Firebird.h"
#include "messages/RowSet.h"

namespace talvo {

class DatasetRowSet : public RowSet {
public:
    explicit DatasetRowSet(fb::Dataset& ds) : ds_(ds) {}
    void First() override { ds_.First(); }
    bool Eof() const override { return ds_.Eof(); }
    void Next() override { ds_.Next(); }
    bool IsNull(const std::string& c) const override { return Field(c).IsNull(); }
    std::string AsString(const std::string& c) const override { return Field(c).AsString(); }
    int64_t AsInteger(const std::string& c) const override { return Field(c).AsInt64(); }
    TDateTime AsDateTime(const std::string& c) const override { return Field(c).AsDateTime(); }

private:
    fb::Field Field(const std::string& column) const {
        if (!ds_.HasField(column)) throw EFieldNotFound("Field '" + column + "' not found");
        return ds_.FieldByName(column);
    }
    fb::Dataset& ds_;
};

}  // namespace talvo
