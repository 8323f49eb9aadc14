#pragma once
// An open result set of journal rows as the replies read it: a cursor over rows
// whose columns are found by name, ignoring case. The replies never close it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Exceptions.h"

namespace talvo {

// A column the result set does not have.
TALVO_EXCEPTION(EFieldNotFound, Exception);

class RowSet {
public:
    virtual ~RowSet() = default;
    virtual void First() = 0;
    virtual bool Eof() const = 0;
    virtual void Next() = 0;
    // Each raises EFieldNotFound for an unknown column; a NULL gives "", 0 or 0.
    virtual bool IsNull(const std::string& column) const = 0;
    virtual std::string AsString(const std::string& column) const = 0;
    virtual int64_t AsInteger(const std::string& column) const = 0;
    virtual TDateTime AsDateTime(const std::string& column) const = 0;
};

// Rows held in memory: each value is text, a number, a date-time, or NULL.
class MemoryRowSet : public RowSet {
public:
    struct Value {
        enum Kind { Null, Text, Integer, DateTime } kind = Null;
        std::string text;
        int64_t integer = 0;
        TDateTime dateTime = 0;

        static Value Of(std::string v) { return {Text, std::move(v), 0, 0}; }
        static Value Of(const char* v) { return {Text, v, 0, 0}; }
        static Value Of(int64_t v) { return {Integer, {}, v, 0}; }
        static Value Of(int v) { return {Integer, {}, v, 0}; }
        static Value Date(TDateTime v) { return {DateTime, {}, 0, v}; }
        static Value None() { return {}; }
    };

    explicit MemoryRowSet(std::vector<std::string> columns);
    void AddRow(std::vector<Value> row);
    size_t RowCount() const { return rows_.size(); }

    void First() override { cursor_ = 0; }
    bool Eof() const override { return cursor_ >= rows_.size(); }
    void Next() override {
        if (cursor_ < rows_.size()) ++cursor_;
    }
    bool IsNull(const std::string& column) const override;
    std::string AsString(const std::string& column) const override;
    int64_t AsInteger(const std::string& column) const override;
    TDateTime AsDateTime(const std::string& column) const override;

private:
    const Value& Cell(const std::string& column) const;

    std::vector<std::string> columns_;
    std::vector<std::vector<Value>> rows_;
    size_t cursor_ = 0;
};

}  // namespace talvo
