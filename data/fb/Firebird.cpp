/*
 * Runs SQL on a Firebird database through the engine's object interface and hands rows back as
 * plain values. An Attachment connects, a Transaction holds the engine transaction a statement
 * runs in, and Run moves parameters into an input message and each row from an output message into
 * a Dataset, read through Field. Text statements pass through RunText and a cache of prepared
 * statements per attachment; Prepared keeps one statement of its own. Engine errors leave Guard as
 * EDatabaseError with their codes. The engine folder has to be chosen before the first use of the
 * master interface, since later calls of UseEngineFolder change nothing.
 */
#include "data/fb/Firebird.h"

#include <firebird/Interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/Text.h"
#include "core/ThreadAnnotations.h"

#ifndef TALVO_FIREBIRD_LIBDIR
// Stands in when the build defines no folder; PrepareEngineFolder links the engine's plugins and
// data files from here.
#define TALVO_FIREBIRD_LIBDIR "/usr/lib/x86_64-linux-gnu/firebird/3.0"
#endif

namespace talvo::fb {

namespace FB = Firebird;

namespace {

// Guards gEngineFolder and gHeldEngine. LetEngineGo and KeepEngineLoaded take it themselves, so
// neither may be called while it is held.
std::mutex gEngineMutex;
std::string gEngineFolder;
// Set just before the client library is first called. From then on UseEngineFolder no longer
// touches the environment, as the library may have read it already.
std::atomic<bool> gMasterUsed{false};
// The two counters are plain statistics: relaxed order is enough because no other data is
// published through them.
std::atomic<uint64_t> gStartedTransactions{0};
std::atomic<uint64_t> gPreparedStatements{0};

// The static initializer runs once even when several threads arrive together, and the flag goes up
// before the library call, so UseEngineFolder sees the use as early as possible.
FB::IMaster* Master() {
    static FB::IMaster* master = [] {
        gMasterUsed = true;
        return FB::fb_get_master_interface();
    }();
    return master;
}

FB::IUtil* Util() { return Master()->getUtilInterface(); }

// One status object per call; the wrapper raises FbException on an error.
class Status {
public:
    // The raw status comes first because the wrapper is built on it; members are initialized in
    // the order they are declared, so raw_ has to stay above wrapper_.
    Status() : raw_(Master()->getStatus()), wrapper_(raw_) {}
    ~Status() { raw_->dispose(); }
    // Lets a call be written with &st as the interface examples do: the address of a Status is the
    // throwing wrapper, not the object itself.
    FB::ThrowStatusWrapper* operator&() { return &wrapper_; }

private:
    FB::IStatus* raw_;
    FB::ThrowStatusWrapper wrapper_;
};

// Walks the engine's error vector, a run of tagged entries closed by isc_arg_end, and keeps the
// error codes. For example gds, 10, string, p, gds, 20, end gives 10 and 20; texts and numbers
// belonging to the messages are stepped over.
std::vector<int64_t> CodesOf(FB::IStatus* status) {
    std::vector<int64_t> codes;
    const intptr_t* v = status->getErrors();
    while (v && *v != isc_arg_end) {
        intptr_t kind = *v++;
        switch (kind) {
            case isc_arg_gds: codes.push_back(*v++); break;
            // This kind carries two values after its tag, a length and a pointer, where the others
            // carry one. Stepping over just one would take the pointer for the next tag.
            case isc_arg_cstring: v += 2; break;
            default: ++v; break;
        }
    }
    return codes;
}

// Looks at the whole list because a lock error may stand behind a more general code in the vector.
bool HasLockCode(const std::vector<int64_t>& codes) {
    for (int64_t c : codes)
        if (c == isc_lock_conflict || c == isc_deadlock || c == isc_update_conflict || c == isc_lock_timeout)
            return true;
    return false;
}

// Turns an engine error into EDatabaseError. The codes are copied out along with the text, so
// IsLockConflict and HasCode still work after the engine's status object is gone.
[[noreturn]] void Raise(const FB::FbException& e) {
    char buf[4096];
    Util()->formatStatus(buf, sizeof buf, e.getStatus());
    std::string msg = text::TrimRight(buf);
    throw EDatabaseError(msg, CodesOf(e.getStatus()));
}

// Calls f and converts an FbException on the way out; other exceptions, EDatabaseError among them,
// pass unchanged. Code inside f that wants to inspect the engine's own error has to catch it
// before it gets here.
template <class F>
auto Guard(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const FB::FbException& e) {
        Raise(e);
    }
}

// An interface of the engine that is released when the holder goes.
template <class T>
class Ref {
public:
    // Takes over the reference it is given without adding one, which fits interface calls that
    // return an object already counted for the caller. Copying is deleted because two holders
    // would release the same reference twice.
    explicit Ref(T* p = nullptr) : p_(p) {}
    ~Ref() {
        if (p_) p_->release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Releases what was held before, so passing the pointer already held would leave a released
    // object in place.
    void reset(T* p) {
        if (p_) p_->release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }

private:
    T* p_;
};

// The public classes keep engine objects as void pointers; these three casts are the way back, and
// each must get a handle of its own kind.
FB::IAttachment* Att(void* h) { return static_cast<FB::IAttachment*>(h); }
FB::ITransaction* Tra(void* h) { return static_cast<FB::ITransaction*>(h); }
FB::IStatement* Stm(void* h) { return static_cast<FB::IStatement*>(h); }

// TDateTime <-> ISC_DATE/ISC_TIME (days since 1858-11-17, 1/10000 s).
constexpr int kIscDayOffset = 15018;  // 1858-11-17 .. 1899-12-30
constexpr int64_t kMsPerDay = 86400000;

// The day goes into one number and the time of day into another. A TDateTime of 1.5 gives day
// 15019 and 432000000 units, which is noon. Before day zero the fraction still counts forward
// within the day, so -1.25 is day -1 at 06:00, hence the fabs.
void ToIsc(TDateTime dt, ISC_DATE& date, ISC_TIME& time) {
    double whole = std::trunc(dt);
    int64_t days = static_cast<int64_t>(whole);
    int64_t ms = std::llround(std::fabs(dt - whole) * kMsPerDay);
    // Rounding to milliseconds can reach a full day: 1.9999999999 rounds to 86400000 ms and has to
    // become day 2 at midnight, as a time of 24:00 is out of range. The carry moves away from zero
    // for negative values.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += dt < 0 ? -1 : 1;
    }
    date = static_cast<ISC_DATE>(days + kIscDayOffset);
    time = static_cast<ISC_TIME>(ms * 10);
}

// Reverses ToIsc: the fraction is added from day zero on and subtracted before it, so day 15017 at
// 06:00 gives -1 - 0.25 = -1.25. The division by 10 drops anything finer than a millisecond.
TDateTime FromIsc(ISC_DATE date, ISC_TIME time) {
    int64_t days = static_cast<int64_t>(date) - kIscDayOffset;
    double frac = static_cast<double>(time / 10) / kMsPerDay;
    return days >= 0 ? days + frac : days - frac;
}

bool IsTextType(unsigned t) { return t == SQL_TEXT || t == SQL_VARYING; }

// Reads a whole blob into memory, piece by piece, within the transaction that produced the id. The
// result grows with the blob, so its size is bounded by memory alone.
std::string ReadBlob(FB::IAttachment* att, FB::ITransaction* tra, ISC_QUAD id) {
    Status st;
    FB::IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
    std::string out;
    char buf[16384];
    try {
        for (;;) {
            unsigned got = 0;
            // RESULT_SEGMENT means that the segment is longer than the buffer and the next call
            // goes on with its rest, so it counts as data just like RESULT_OK. Any other result
            // ends the loop.
            int rc = blob->getSegment(&st, sizeof buf, buf, &got);
            if (rc == FB::IStatus::RESULT_OK || rc == FB::IStatus::RESULT_SEGMENT)
                out.append(buf, got);
            else
                break;
        }
        // A close that succeeds also gives up our reference; release is for the path where reading
        // or closing failed. Doing both would release the object twice.
        blob->close(&st);
    } catch (...) {
        blob->release();
        throw;
    }
    return out;
}

// Stores the text as a new blob and returns the id that goes into the parameter message. An empty
// text writes no segment but still creates a blob, so it stays distinct from NULL.
ISC_QUAD WriteBlob(FB::IAttachment* att, FB::ITransaction* tra, const std::string& data) {
    Status st;
    ISC_QUAD id{};
    FB::IBlob* blob = att->createBlob(&st, tra, &id, 0, nullptr);
    try {
        size_t pos = 0;
        while (pos < data.size()) {
            // A segment's length has to fit in 16 bits, so longer data is split: 70000 bytes go
            // out as 32000, 32000 and 6000.
            unsigned n = static_cast<unsigned>(std::min<size_t>(32000, data.size() - pos));
            blob->putSegment(&st, n, data.data() + pos);
            pos += n;
        }
        blob->close(&st);
    } catch (...) {
        blob->release();
        throw;
    }
    return id;
}

// The pointers refer to values inside the caller's Params, which must outlive the run and stay
// unchanged during it.
struct Resolved {
    std::vector<const Value*> values;
};

// Puts the values in the order of the statement's markers. With names, each marker looks up its
// value, so a name used twice yields the same pointer twice. Without names the values go by
// position; too few raise, while extra ones are left unused.
Resolved ResolveParams(const std::vector<std::string>& names, unsigned count, const Params& params) {
    Resolved r;
    static const Value kNull;
    if (!names.empty()) {
        for (const auto& n : names) {
            const Value* v = params.Find(n);
            if (!v) throw EDatabaseError("Parameter \"" + n + "\" has no value");
            r.values.push_back(v);
        }
    } else {
        const auto& pos = params.Positional();
        if (pos.size() < count)
            throw EDatabaseError(text::Format("Statement needs %u parameters, %zu given", count, pos.size()));
        for (unsigned i = 0; i < count; ++i) r.values.push_back(&pos[i]);
    }
    // The names come from our own scan of the text and count from the engine; they have to agree,
    // or values would land on the wrong markers or past the end of the list.
    if (r.values.size() != count)
        throw EDatabaseError(text::Format("Statement needs %u parameters, %zu given", count,
                                          r.values.size()));
    return r;
}

// Runs a prepared statement; reads the rows into ds when it returns any.
// With `each`, every row replaces the one row of ds and `each` runs.
int64_t Run(FB::IAttachment* att, FB::IStatement* stmt, FB::ITransaction* tra,
            const std::vector<std::string>& names, const Params& params, Dataset* ds,
            const std::function<void()>* each = nullptr) {
    Status st;
    // Input message: our values in our own types; the engine converts them to the
    // types it described (so a text too long for its column fails there).
    Ref<FB::IMessageMetadata> inMeta;
    std::vector<unsigned char> inBuf;
    {
        // What the engine expects for each marker. It is needed both for the number of parameters
        // and as the starting point of our own message layout.
        Ref<FB::IMessageMetadata> inDesc(stmt->getInputMetadata(&st));
        unsigned count = inDesc->getCount(&st);
        Resolved r = ResolveParams(names, count, params);
        if (count > 0) {
            {
                Ref<FB::IMetadataBuilder> b(inDesc->getBuilder(&st));
                for (unsigned i = 0; i < count; ++i) {
                    const Value& v = *r.values[i];
                    // The lowest bit of an SQL type says that the value may be null. It is masked
                    // off for comparing and set again in the types we declare, so that the null
                    // indicator counts.
                    unsigned descType = (inDesc->getType(&st, i) & ~1u);
                    if (std::holds_alternative<std::monostate>(v)) {
                        // A null has no type of its own, so the marker keeps the type and length
                        // the engine described, and the indicator written later does the rest.
                        b->setType(&st, i, descType | 1);
                    } else if (std::holds_alternative<int64_t>(v)) {
                        b->setType(&st, i, SQL_INT64 | 1);
                        b->setLength(&st, i, sizeof(ISC_INT64));
                        // The described scale has to go: for a NUMERIC(10,2) column it is -2, and
                        // the integer 5 sent with that scale would be read as 0.05.
                        b->setScale(&st, i, 0);
                    } else if (std::holds_alternative<double>(v)) {
                        b->setType(&st, i, SQL_DOUBLE | 1);
                        b->setLength(&st, i, sizeof(double));
                        b->setScale(&st, i, 0);
                    } else if (std::holds_alternative<bool>(v)) {
                        b->setType(&st, i, SQL_BOOLEAN | 1);
                        b->setLength(&st, i, 1);
                    } else if (auto* s = std::get_if<std::string>(&v)) {
                        if (descType == SQL_BLOB) {
                            b->setType(&st, i, SQL_BLOB | 1);
                        } else {
                            // For a text marker the bytes are declared in the character set the
                            // engine described for it. Other types, such as a number or date given
                            // as text, have no character set to take over.
                            unsigned cs = IsTextType(descType) ? inDesc->getCharSet(&st, i) : 4 /*UTF8*/;
                            b->setType(&st, i, SQL_VARYING | 1);
                            b->setCharSet(&st, i, cs);
                            // An empty text still declares a length of 1, so the layout has no
                            // zero-length field; the real length travels in the prefix of the
                            // value.
                            b->setLength(&st, i, static_cast<unsigned>(std::max<size_t>(1, s->size())));
                        }
                    } else if (std::holds_alternative<Timestamp>(v)) {
                        b->setType(&st, i, SQL_TIMESTAMP | 1);
                        b->setLength(&st, i, sizeof(ISC_TIMESTAMP));
                    } else if (std::holds_alternative<Date>(v)) {
                        b->setType(&st, i, SQL_TYPE_DATE | 1);
                        b->setLength(&st, i, sizeof(ISC_DATE));
                    }
                }
                // Offsets and message length are known only once the layout is built, which is why
                // the parameters are gone through twice: first for the types, then for the bytes.
                inMeta.reset(b->getMetadata(&st));
            }
            // Starts at zero so that the slots of null values, which are not written, hold defined
            // bytes.
            inBuf.assign(inMeta->getMessageLength(&st), 0);
            for (unsigned i = 0; i < count; ++i) {
                const Value& v = *r.values[i];
                // Values are copied in with memcpy because the buffer is raw bytes; the offsets
                // come from the finished layout and not from adding up lengths, as the engine may
                // pad between fields.
                unsigned char* p = inBuf.data() + inMeta->getOffset(&st, i);
                auto* nullInd = reinterpret_cast<short*>(inBuf.data() + inMeta->getNullOffset(&st, i));
                *nullInd = 0;
                if (std::holds_alternative<std::monostate>(v)) {
                    *nullInd = -1;
                } else if (auto* n = std::get_if<int64_t>(&v)) {
                    ISC_INT64 x = *n;
                    std::memcpy(p, &x, sizeof x);
                } else if (auto* d = std::get_if<double>(&v)) {
                    std::memcpy(p, d, sizeof(double));
                } else if (auto* bo = std::get_if<bool>(&v)) {
                    *p = *bo ? FB_TRUE : FB_FALSE;
                } else if (auto* s = std::get_if<std::string>(&v)) {
                    if ((inMeta->getType(&st, i) & ~1u) == SQL_BLOB) {
                        // A blob parameter sends just an id. The blob is written first, in the
                        // same transaction as the statement, since the id means nothing to another
                        // one.
                        ISC_QUAD id = WriteBlob(att, tra, *s);
                        std::memcpy(p, &id, sizeof id);
                    } else {
                        // A VARYING value is a two-byte length followed by the bytes. Lengths
                        // above 65535 raise before anything is copied, since 70000 would shrink to
                        // 4464 in the prefix.
                        uint16_t len = static_cast<uint16_t>(s->size());
                        if (s->size() > 0xFFFF) throw EDatabaseError("Text parameter too long");
                        std::memcpy(p, &len, sizeof len);
                        std::memcpy(p + sizeof len, s->data(), s->size());
                    }
                } else if (auto* ts = std::get_if<Timestamp>(&v)) {
                    ISC_TIMESTAMP x;
                    ToIsc(ts->value, x.timestamp_date, x.timestamp_time);
                    std::memcpy(p, &x, sizeof x);
                } else if (auto* dt = std::get_if<Date>(&v)) {
                    ISC_TIMESTAMP x;
                    ToIsc(dt->value, x.timestamp_date, x.timestamp_time);
                    // A DATE slot has room for the day alone; the time of day that ToIsc works out
                    // is dropped.
                    std::memcpy(p, &x.timestamp_date, sizeof(ISC_DATE));
                }
            }
        }
    }

    // Output message: integers as BIGINT, scaled numbers as DOUBLE, text as VARCHAR.
    Ref<FB::IMessageMetadata> outDesc(stmt->getOutputMetadata(&st));
    Ref<FB::IMessageMetadata> outMeta;
    const unsigned outCount = outDesc->getCount(&st);
    // Statements that return nothing leave outMeta empty, and the code below must test it before
    // use. The type changes made here reduce the cases readInto has to handle.
    if (outCount > 0) {
        Ref<FB::IMetadataBuilder> b(outDesc->getBuilder(&st));
        for (unsigned i = 0; i < outCount; ++i) {
            unsigned t = (outDesc->getType(&st, i) & ~1u);
            int scale = outDesc->getScale(&st, i);
            switch (t) {
                case SQL_SHORT: case SQL_LONG: case SQL_INT64:
                    // Scaled numbers are stored as integers with a power of ten beside them: 1234
                    // with scale -2 means 12.34. Asking for a double at scale 0 makes the engine
                    // do that division.
                    if (scale == 0) {
                        b->setType(&st, i, SQL_INT64 | 1);
                        b->setLength(&st, i, sizeof(ISC_INT64));
                    } else {
                        b->setType(&st, i, SQL_DOUBLE | 1);
                        b->setLength(&st, i, sizeof(double));
                        b->setScale(&st, i, 0);
                    }
                    break;
                case SQL_FLOAT: case SQL_D_FLOAT: case SQL_DOUBLE:
                    b->setType(&st, i, SQL_DOUBLE | 1);
                    b->setLength(&st, i, sizeof(double));
                    break;
                case SQL_TEXT:
                    // Fixed-length text arrives with a length prefix too, so readInto needs one
                    // text case instead of two.
                    b->setType(&st, i, SQL_VARYING | 1);
                    break;
                default:
                    // Other types are kept and merely marked nullable. One that readInto has no
                    // case for raises at its first value that is not null, not here.
                    b->setType(&st, i, t | 1);
                    break;
            }
        }
        outMeta.reset(b->getMetadata(&st));
    }

    int64_t affected = 0;
    // One buffer serves all the rows: each fetch overwrites it, so a value has to be copied out
    // before the next fetch.
    std::vector<unsigned char> outBuf(outMeta.get() ? outMeta->getMessageLength(&st) : 0);
    // Where each column lies in the message, asked once rather than at every row.
    struct Column {
        unsigned offset, nullOffset, type;
    };
    std::vector<Column> layout;
    layout.reserve(outCount);
    for (unsigned i = 0; i < outCount; ++i)
        layout.push_back({outMeta->getOffset(&st, i), outMeta->getNullOffset(&st, i), outMeta->getType(&st, i) & ~1u});
    // A value of the same kind as the one already in the slot reuses its storage.
    auto setText = [](Value& slot, const char* p, size_t len) {
        if (auto* s = std::get_if<std::string>(&slot))
            s->assign(p, len);
        else
            slot.emplace<std::string>(p, len);
    };
    // Decodes the message in outBuf into row. It may be handed a row filled earlier: each slot is
    // overwritten, null included, so nothing of the previous row shines through.
    auto readInto = [&](std::vector<Value>& row) {
        row.resize(outCount);
        for (unsigned i = 0; i < outCount; ++i) {
            const Column& c = layout[i];
            const unsigned char* p = outBuf.data() + c.offset;
            Value& slot = row[i];
            short nullInd;
            std::memcpy(&nullInd, outBuf.data() + c.nullOffset, sizeof nullInd);
            // Any indicator other than zero means null, and the bytes of the value are then not
            // looked at.
            if (nullInd) {
                slot = std::monostate{};
                continue;
            }
            switch (c.type) {
                case SQL_INT64: {
                    ISC_INT64 x;
                    std::memcpy(&x, p, sizeof x);
                    slot = static_cast<int64_t>(x);
                    break;
                }
                case SQL_DOUBLE: {
                    double x;
                    std::memcpy(&x, p, sizeof x);
                    slot = x;
                    break;
                }
                case SQL_VARYING: {
                    uint16_t len;
                    std::memcpy(&len, p, sizeof len);
                    setText(slot, reinterpret_cast<const char*>(p + sizeof len), len);
                    break;
                }
                case SQL_BOOLEAN: slot = *p != 0; break;
                case SQL_TIMESTAMP: {
                    ISC_TIMESTAMP x;
                    std::memcpy(&x, p, sizeof x);
                    slot = Timestamp{FromIsc(x.timestamp_date, x.timestamp_time)};
                    break;
                }
                case SQL_TYPE_DATE: {
                    ISC_DATE x;
                    std::memcpy(&x, p, sizeof x);
                    slot = Date{FromIsc(x, 0)};
                    break;
                }
                case SQL_TYPE_TIME: {
                    ISC_TIME x;
                    std::memcpy(&x, p, sizeof x);
                    // A time without a date is placed on day zero: passing kIscDayOffset makes the
                    // day part 0, so 12:00 comes back as 0.5.
                    slot = Timestamp{FromIsc(kIscDayOffset, x)};
                    break;
                }
                case SQL_BLOB: {
                    ISC_QUAD id;
                    std::memcpy(&id, p, sizeof id);
                    // The blob is fetched while the cursor still stands on its row, in the same
                    // transaction, so the Dataset ends up with contents instead of an id that
                    // would lapse.
                    slot = ReadBlob(att, tra, id);
                    break;
                }
                default:
                    throw EDatabaseError(text::Format("Unsupported column type %u", c.type));
            }
        }
    };
    auto readRow = [&]() {
        std::vector<Value> row;
        readInto(row);
        return row;
    };
    // Delivers the row in outBuf. Without a Dataset it is dropped; with a callback it replaces the
    // one streamed row before the callback runs; otherwise it is appended.
    auto take = [&]() {
        if (!ds) return;
        if (each) {
            readInto(ds->StreamedRow());
            (*each)();
        } else {
            ds->AddRow(readRow());
        }
    };

    // The kind of statement decides how it is run: a query needs a cursor, while the rest are
    // executed and bring at most one row in the output message, as an INSERT with RETURNING does.
    unsigned type = stmt->getType(&st);
    bool isSelect = type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
    // The columns are set before any fetch, so an empty result still has its column names. They
    // are aliases, which equal the column's name when the SQL gives none.
    if (ds && outCount > 0) {
        std::vector<std::string> cols;
        for (unsigned i = 0; i < outCount; ++i) cols.emplace_back(outMeta->getAlias(&st, i));
        ds->SetColumns(std::move(cols));
    }
    if (isSelect) {
        FB::IResultSet* rs = stmt->openCursor(&st, tra, inMeta.get(), inBuf.empty() ? nullptr : inBuf.data(),
                                              outMeta.get(), 0);
        try {
            // For a query the returned count is the number of rows fetched. An exception from the
            // callback also ends up in the handler below, so the cursor is let go before it
            // travels on.
            while (rs->fetchNext(&st, outBuf.data()) == FB::IStatus::RESULT_OK) {
                ++affected;
                take();
            }
            // As with blobs, a successful close gives up the reference, and release is left for
            // failures.
            rs->close(&st);
        } catch (...) {
            rs->release();
            throw;
        }
    } else {
        stmt->execute(&st, tra, inMeta.get(), inBuf.empty() ? nullptr : inBuf.data(), outMeta.get(),
                      outBuf.empty() ? nullptr : outBuf.data());
        affected = static_cast<int64_t>(stmt->getAffectedRecords(&st));
        if (outCount > 0) take();
    }
    return affected;
}

// Returns a statement that the caller has to end with FreeStmt. The zero length tells the engine
// that the text ends at its null character, and the metadata is fetched along with the prepare
// because Run asks for it right away. Failed prepares are not counted.
FB::IStatement* PrepareStmt(FB::IAttachment* att, FB::ITransaction* tra, const std::string& sql) {
    Status st;
    FB::IStatement* stmt =
        att->prepare(&st, tra, 0, sql.c_str(), SQL_DIALECT_V6, FB::IStatement::PREPARE_PREFETCH_METADATA);
    gPreparedStatements.fetch_add(1, std::memory_order_relaxed);
    return stmt;
}

// Statements worth keeping: queries and row changes. DDL and the rest (generators,
// savepoints, transaction control) run once.
bool IsReusable(unsigned type) {
    switch (type) {
        case isc_info_sql_stmt_select:
        case isc_info_sql_stmt_select_for_upd:
        case isc_info_sql_stmt_insert:
        case isc_info_sql_stmt_update:
        case isc_info_sql_stmt_delete:
        case isc_info_sql_stmt_exec_procedure:
            return true;
        default:
            return false;
    }
}

// Ends a statement without raising, so it can be used in destructors and while another exception
// is under way. A successful free gives up the reference; if it fails, for instance on a lost
// connection, the reference is dropped directly. Null is ignored.
void FreeStmt(FB::IStatement* stmt) noexcept {
    if (!stmt) return;
    try {
        Status st;
        stmt->free(&st);
    } catch (...) {
        stmt->release();
    }
}

bool PathExists(const std::string& p) {
    struct stat sb;
    // lstat does not follow links, so a link whose target is gone still counts as present and is
    // left alone instead of being created again.
    return ::lstat(p.c_str(), &sb) == 0;
}

// Creates a folder shared by the installation's group (setgid, rwx for owner and group).
bool MakeSharedFolder(const std::string& dir, std::string& error) {
    // A folder that exists already is accepted as it is; its mode is not changed.
    if (paths::DirectoryExists(dir)) return true;
    std::string parent = paths::ExtractFilePath(paths::ExcludeTrailingPathDelimiter(dir));
    if (!parent.empty() && !paths::DirectoryExists(parent) && !paths::ForceDirectories(parent)) {
        error = "Cannot create folder " + parent + ": " + std::strerror(errno);
        return false;
    }
    // The process's umask may strip bits from the mode given to mkdir, so chmod sets it once more
    // in full. EEXIST is no failure: another program may have made the folder since the check
    // above.
    if (::mkdir(dir.c_str(), 02770) != 0 && errno != EEXIST) {
        error = "Cannot create folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    ::chmod(dir.c_str(), 02770);
    return true;
}

// A process running as root never has the engine read its settings, load its
// plugins, or make and hand over its lock files and the database where anyone but
// root can change the folder: the engine follows names there without looking at
// what they are. Raises with the reason.
void RefuseRootOnSharedFolders(std::initializer_list<std::string> folders) {
    if (::geteuid() != 0) return;
    // An empty name is skipped, and the first folder that others could change stops the call with
    // the reason found for it.
    for (const std::string& folder : folders) {
        std::string reason;
        if (folder.empty() || paths::OnlyRootMayChange(folder, reason)) continue;
        throw EDatabaseError("A program running as root does not use the embedded database here: " + reason +
                             "; run it as a member of the installation's group (the services run as their own "
                             "account)");
    }
}

std::string EnvOr(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return v && *v ? std::string(v) : def;
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool EDatabaseError::HasCode(int64_t code) const {
    for (int64_t c : codes_)
        if (c == code) return true;
    return false;
}

bool IsLockConflict(const EDatabaseError& e) { return HasLockCode(e.Codes()); }

// Stores an empty text as NULL; use it where a column should not tell the two apart.
Value TextOrNull(const std::string& s) {
    if (s.empty()) return std::monostate{};
    return s;
}

// Goes through Set, so names are folded to upper case here too, and of two equal names the later
// value wins.
Params::Params(std::initializer_list<std::pair<std::string, Value>> named) {
    for (const auto& [n, v] : named) Set(n, v);
}

// Replaces the value when the name is known, whatever its ASCII letter case, so one Params can be
// reused from run to run without growing.
Params& Params::Set(const std::string& name, Value v) {
    std::string key = text::AsciiUpper(name);
    for (auto& [n, val] : named_)
        if (n == key) {
            val = std::move(v);
            return *this;
        }
    named_.emplace_back(key, std::move(v));
    return *this;
}

// Order matters: the first value added fills the first marker. Positional values are used by Run
// when the statement came with no names.
Params& Params::Add(Value v) {
    positional_.push_back(std::move(v));
    return *this;
}

// Returns a pointer into the list and not a copy, so a later Set may invalidate it. Null means
// that the name was not given, which differs from a name given with a null value.
const Value* Params::Find(const std::string& name) const {
    std::string key = text::AsciiUpper(name);
    for (const auto& [n, v] : named_)
        if (n == key) return &v;
    return nullptr;
}

// Replaces :name with ? and appends the name, upper-cased, to names, one entry per marker. From "a
// = :x and b = ':y' or c = :X" it makes "a = ? and b = ':y' or c = ?" with X twice. Quoted text
// and comments are copied untouched. The list is not emptied first.
std::string RewriteNamedParams(const std::string& sql, std::vector<std::string>& names) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0, n = sql.size();
    auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (j < n) {
                if (sql[j] == c) {
                    // A doubled quote is a quote inside the literal and does not end it: in 'it''s
                    // :x' the marker-like text stays part of the string.
                    if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
                    break;
                }
                ++j;
            }
            // A literal without its closing quote runs to the end of the text; min keeps the copy
            // in range, and i then passes n and ends the loop.
            out.append(sql, i, std::min(n, j + 1) - i);
            i = j + 1;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            size_t j = sql.find('\n', i);
            if (j == std::string::npos) j = n;
            out.append(sql, i, j - i);
            i = j;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t j = sql.find("*/", i + 2);
            j = j == std::string::npos ? n : j + 2;
            out.append(sql, i, j - i);
            i = j;
        } else if (c == ':' && i + 1 < n && (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_') &&
                   (i == 0 || !isIdent(sql[i - 1]))) {
            size_t j = i + 1;
            while (j < n && isIdent(sql[j])) ++j;
            names.push_back(text::AsciiUpper(sql.substr(i + 1, j - i - 1)));
            out += '?';
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Puts a backslash before the wildcards and before the backslash itself, so "50%" becomes "50\%".
// This takes effect where the LIKE names the backslash in its ESCAPE clause.
std::string EscapeLike(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Shortens to at most maxBytes without splitting a character. Indexing at maxBytes is in range
// because shorter texts have returned already. With "aé", three bytes, and a limit of 2, the byte
// at 2 is a continuation byte, so end moves to 1 and "a" is returned.
std::string CutUtf8(const std::string& s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// A colon marks a host in front, as in host:/data/x.fdb. A path from the root is local even with a
// colon in it, and so is a bare file name.
bool IsRemoteLocation(const std::string& location) {
    if (location.empty() || location[0] == '/') return false;
    return location.find(':') != std::string::npos;
}

// ---------------------------------------------------------------- engine set-up

std::string FirebirdLibraryFolder() { return TALVO_FIREBIRD_LIBDIR; }

// Builds the folder step by step and leaves alone what is there already, so it can run at every
// start and several programs may run it at once. On failure it returns false with the reason in
// error, and a later call carries on from what was made.
bool PrepareEngineFolder(const std::string& root, std::string& error) {
    std::string dir = paths::ExcludeTrailingPathDelimiter(root);
    // The engine reads its settings and loads its plugins from here: its maker's
    // alone. Only the lock folder in it is shared.
    if (!paths::DirectoryExists(dir) && !paths::ForceDirectories(dir, 0755)) {
        error = "Cannot create folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!MakeSharedFolder(dir + "/lock", error)) return false;
    std::string conf = dir + "/firebird.conf";
    // An existing file is kept, so settings changed by an administrator survive. Writing it
    // atomically keeps another program from reading half a file.
    if (!PathExists(conf) &&
        !WriteFileAtomically(conf,
                             "# Engine settings of the programs of this installation. Classic mode lets\n"
                             "# every program open the shared database at once; they all use the lock\n"
                             "# folder beside this file.\n"
                             "ServerMode = Classic\n",
                             0644)) {
        error = "Cannot write " + conf + ": " + std::strerror(errno);
        return false;
    }
    std::string lib = FirebirdLibraryFolder();
    // Names missing from the library folder are passed over, as not every installation has each of
    // them. Just the plugins are indispensable, which the check after the loop covers.
    for (const char* name : {"plugins", "intl", "firebird.msg", "UDF", "plugins.conf"}) {
        std::string link = dir + "/" + name, target = lib + "/" + name;
        if (PathExists(link) || !PathExists(target)) continue;
        if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
            error = "Cannot link " + link + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!PathExists(dir + "/plugins")) {
        error = "The Firebird engine is not installed (" + lib + "/plugins is missing)";
        return false;
    }
    return true;
}

std::string UseEngineFolder(const std::string& root) {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    // The first choice stands for the life of the process: a later call with another folder gets
    // the one in use. The result is empty when the engine was used before a folder was chosen.
    if (!gEngineFolder.empty() || gMasterUsed) return gEngineFolder;
    std::string dir = paths::ExcludeTrailingPathDelimiter(root);
    // Comes before PrepareEngineFolder, so a refused process has created nothing.
    RefuseRootOnSharedFolders({dir, dir + "/lock"});
    std::string error;
    if (!PrepareEngineFolder(dir, error)) throw EDatabaseError(error);
    ::setenv("FIREBIRD", dir.c_str(), 1);
    ::setenv("FIREBIRD_LOCK", (dir + "/lock").c_str(), 1);
    // Recorded last: if a step above raises, the folder stays unset and another call may try
    // again.
    gEngineFolder = dir;
    return gEngineFolder;
}

namespace {

// The client library unloads the embedded engine a minute after its last attachment
// ends, and an attach that meets that unload leaves the engine shut down for good in
// this process ("connection shutdown" on every later connect). A program that was
// without a connection for a minute must still connect, so the engine is held once it
// was used, until the process ends; it is let go at exit, before the engine's modules
// end, or the library waits for it for ever.
FB::IPluginBase* gHeldEngine = nullptr;

// Called from ShutdownEngine and again at exit; clearing the pointer makes the second call do
// nothing.
void LetEngineGo() {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    if (!gHeldEngine) return;
    Master()->getPluginManager()->releasePlugin(gHeldEngine);
    gHeldEngine = nullptr;
}

void KeepEngineLoaded() {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    if (gHeldEngine) return;
    // Exit handlers run in the reverse order of registration. Registered after the attach has
    // loaded the engine, this one runs before the engine's own. The static keeps it to one
    // registration, and without it the engine is not held, as nothing would let it go.
    static const bool atExit = std::atexit(LetEngineGo) == 0;
    if (!atExit) return;
    try {
        Status st;
        FB::IPluginSet* set = Master()->getPluginManager()->getPlugins(
            &st, FB::IPluginManager::TYPE_PROVIDER, "Engine13, Engine12", nullptr);
        try {
            gHeldEngine = set->getPlugin(&st);
        } catch (...) {
            // The set is only the list of candidates and is released on both paths; the plugin
            // taken from it has its own reference, which LetEngineGo gives back.
            set->release();
            throw;
        }
        set->release();
    } catch (const FB::FbException&) {
        // Not held: the engine is unloaded when idle, as the library does.
    }
}

}  // namespace

std::string EngineFolderInUse() {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    return gEngineFolder;
}

void ShutdownEngine() {
    // Without this test, asking for the master interface would load and start the library merely
    // to shut it down.
    if (!gMasterUsed) return;
    // The shutdown waits for every engine that is still held.
    LetEngineGo();
    try {
        Status st;
        FB::IProvider* prov = Master()->getDispatcher();
        prov->shutdown(&st, 0, fb_shutrsn_app_stopped);
        prov->release();
    } catch (...) {
    }
}

// ---------------------------------------------------------------- transaction

uint64_t StartedTransactionCount() { return gStartedTransactions.load(std::memory_order_relaxed); }

uint64_t PreparedStatementCount() { return gPreparedStatements.load(std::memory_order_relaxed); }

Transaction::Transaction(Attachment& att, TxKind kind) : att_(att), kind_(kind) { Start(); }

// Work that was not committed is undone. A destructor must not raise, so it takes the quiet form.
Transaction::~Transaction() { RollbackQuietly(); }

// Begins an engine transaction with the options of kind_. The builder has to be disposed on both
// paths, and the count goes up only after the engine has accepted the start.
void Transaction::Start() {
    if (!att_.IsOpen()) throw EDatabaseError("Database is not connected");
    Guard([&] {
        Status st;
        FB::IXpbBuilder* tpb = Util()->getXpbBuilder(&st, FB::IXpbBuilder::TPB, nullptr, 0);
        try {
            switch (kind_) {
                // Reads see the latest committed version of a record instead of failing on one
                // being changed, and a write that meets another transaction's lock fails at once.
                case TxKind::ReadCommittedNoWait:
                    tpb->insertTag(&st, isc_tpb_write);
                    tpb->insertTag(&st, isc_tpb_read_committed);
                    tpb->insertTag(&st, isc_tpb_rec_version);
                    tpb->insertTag(&st, isc_tpb_nowait);
                    break;
                // Same view of the data, but a conflicting write waits for the other transaction,
                // for kLockTimeoutSeconds at most, so a forgotten transaction cannot block it for
                // ever.
                case TxKind::ReadCommittedWait:
                    tpb->insertTag(&st, isc_tpb_write);
                    tpb->insertTag(&st, isc_tpb_read_committed);
                    tpb->insertTag(&st, isc_tpb_rec_version);
                    tpb->insertTag(&st, isc_tpb_wait);
                    tpb->insertInt(&st, isc_tpb_lock_timeout, kLockTimeoutSeconds);
                    break;
                // Snapshot isolation: reads keep seeing the database as it was at the start,
                // whatever others commit in the meantime.
                case TxKind::Default:
                    tpb->insertTag(&st, isc_tpb_write);
                    tpb->insertTag(&st, isc_tpb_concurrency);
                    tpb->insertTag(&st, isc_tpb_wait);
                    tpb->insertInt(&st, isc_tpb_lock_timeout, kLockTimeoutSeconds);
                    break;
                case TxKind::ReadOnly:
                    tpb->insertTag(&st, isc_tpb_read);
                    tpb->insertTag(&st, isc_tpb_read_committed);
                    tpb->insertTag(&st, isc_tpb_rec_version);
                    tpb->insertTag(&st, isc_tpb_nowait);
                    break;
            }
            handle_ = Att(att_.Handle())->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
            gStartedTransactions.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
            tpb->dispose();
            throw;
        }
        tpb->dispose();
    });
}

// The handle is cleared only after the engine has committed, which also gave up the reference. If
// the commit raises, the transaction is still active and the caller can roll it back.
void Transaction::Commit() {
    if (!handle_) throw EDatabaseError("Transaction is not active");
    Guard([&] {
        Status st;
        Tra(handle_)->commit(&st);
        handle_ = nullptr;
    });
}

// Does nothing on a transaction that has ended, unlike Commit, which raises there. A failed
// rollback raises and keeps the handle.
void Transaction::Rollback() {
    if (!handle_) return;
    Guard([&] {
        Status st;
        Tra(handle_)->rollback(&st);
        handle_ = nullptr;
    });
}

// Afterwards the handle is empty whatever the engine answered, so the object can be destroyed or
// started again.
void Transaction::RollbackQuietly() {
    if (!handle_) return;
    try {
        Status st;
        Tra(handle_)->rollback(&st);
    } catch (...) {
        // A transaction whose attachment is gone cannot roll back; drop our reference.
        Tra(handle_)->release();
    }
    handle_ = nullptr;
}

// If the commit raises, Start is not reached and the old transaction stays in place, so no live
// handle is overwritten.
void Transaction::Restart() {
    if (handle_) Commit();
    Start();
}

// ---------------------------------------------------------------- data sets

bool Field::IsNull() const { return std::holds_alternative<std::monostate>(Raw()); }

// Looks the value up in the dataset's current row at each call, so it raises when there is none.
// The accessors below all go through it.
const Value& Field::Raw() const { return ds_.Current(column_); }

const std::string& Field::Name() const { return ds_.Columns().at(column_); }

// Accepts each kind of value and gives an empty text for null, so callers that must tell null from
// empty ask IsNull first.
std::string Field::AsString() const {
    const Value& v = Raw();
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<int64_t>(&v)) return text::IntToStr(*n);
    if (auto* d = std::get_if<double>(&v)) return text::Format("%g", *d);
    if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    if (auto* t = std::get_if<Timestamp>(&v)) return datetime::ToString(t->value);
    if (auto* dt = std::get_if<Date>(&v)) return datetime::Format("dd.mm.yyyy", dt->value);
    return "";
}

// Null reads as 0 and doubles are rounded with halves away from zero: 2.5 gives 3 and -2.5 gives
// -3. Text has to be a valid integer or it raises, and dates raise as well.
int64_t Field::AsInt64() const {
    const Value& v = Raw();
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(std::llround(*d));
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto* s = std::get_if<std::string>(&v)) {
        auto x = text::TryStrToInt64(*s);
        if (!x) throw EConvertError("'" + *s + "' is not a valid integer value");
        return *x;
    }
    if (std::holds_alternative<std::monostate>(v)) return 0;
    throw EConvertError("Field '" + Name() + "' is not an integer");
}

int32_t Field::AsInteger() const { return static_cast<int32_t>(AsInt64()); }

// Dates give their day number with the time as fraction. What is left, null, booleans, integers
// and text, follows the rules of AsInt64.
double Field::AsFloat() const {
    const Value& v = Raw();
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* t = std::get_if<Timestamp>(&v)) return t->value;
    if (auto* dt = std::get_if<Date>(&v)) return dt->value;
    return static_cast<double>(AsInt64());
}

// Null reads as 0, which is also a real date, 1899-12-30; use IsNull where that matters. Numbers
// and text are not converted and raise.
TDateTime Field::AsDateTime() const {
    const Value& v = Raw();
    if (auto* t = std::get_if<Timestamp>(&v)) return t->value;
    if (auto* d = std::get_if<Date>(&v)) return d->value;
    if (std::holds_alternative<std::monostate>(v)) return 0;
    throw EConvertError("Field '" + Name() + "' is not a date");
}

// Null is false. Other kinds are compared with zero through AsInt64, so columns holding 0 and 1
// work like booleans.
bool Field::AsBoolean() const {
    const Value& v = Raw();
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (std::holds_alternative<std::monostate>(v)) return false;
    return AsInt64() != 0;
}

// When two columns share a name, as a join can produce, the first one is returned.
Field Dataset::FieldByName(const std::string& name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (text::SameText(columns_[i], name)) return Field(*this, i);
    throw EDatabaseError("Field '" + name + "' not found");
}

bool Dataset::HasField(const std::string& name) const {
    for (const auto& c : columns_)
        if (text::SameText(c, name)) return true;
    return false;
}

const Value& Dataset::Current(size_t column) const {
    // Covers both an empty result and a cursor moved past the last row. A column index out of
    // range raises from at instead.
    if (cursor_ >= rows_.size()) throw EDatabaseError("No current record");
    return rows_[cursor_].at(column);
}

// Leaves exactly one row and points the cursor at it. The row keeps its old values on purpose,
// because readInto reuses their storage; the caller has to overwrite each of them.
std::vector<Value>& Dataset::StreamedRow() {
    rows_.resize(1);
    cursor_ = 0;
    return rows_[0];
}

// A dataset dropped without Release ends its transaction by rolling back.
OpenDataset::~OpenDataset() {
    if (tx_) tx_->RollbackQuietly();
}

// Ends the transaction once the rows have been read. It cannot raise: a commit that fails turns
// into a rollback, and the transaction object is dropped in both cases. Calling it again does
// nothing.
void OpenDataset::Release() noexcept {
    if (!tx_) return;
    try {
        if (tx_->Active()) tx_->Commit();
    } catch (...) {
        tx_->RollbackQuietly();
    }
    tx_.reset();
}

// ---------------------------------------------------------------- attachment

// The statements of one attachment that are free for their next run, by text. A
// statement is out of the cache while it runs; each Clear starts a new generation,
// and a statement taken out before it is freed when it comes back.
class Attachment::StatementCache {
public:
    // A free statement of this text, or nullptr; generation tells Give when it was taken.
    FB::IStatement* Take(const std::string& sql, uint64_t& generation) EXCLUDES(mutex_) {
        LockGuard<Mutex> lock(mutex_);
        generation = generation_;
        auto it = index_.find(sql);
        if (it == index_.end()) return nullptr;
        FB::IStatement* stmt = it->second->stmt;
        // Removing the entry makes the caller the sole user of the statement, so two runs of the
        // same text never share one. The statement pointer is copied out first because erasing
        // destroys the entry.
        lru_.erase(it->second);
        index_.erase(it);
        return stmt;
    }
    // Keeps a statement after a run that went well; the least recently used one
    // beyond the bound, or this one when the cache was cleared meanwhile, is freed.
    void Give(const std::string& sql, FB::IStatement* stmt, uint64_t generation) EXCLUDES(mutex_) {
        // Starts out as the statement itself: unless the generation still matches, that is what
        // gets freed. Taken at generation 3 and given back after a Clear raised it to 4, it is not
        // kept.
        FB::IStatement* dropped = stmt;
        {
            LockGuard<Mutex> lock(mutex_);
            if (generation == generation_) {
                lru_.push_front({sql, stmt});
                index_.emplace(sql, lru_.begin());
                dropped = nullptr;
                if (lru_.size() > kKeptStatements) {
                    auto last = std::prev(lru_.end());
                    // The same text can be kept more than once, when two runs overlapped and both
                    // gave their statement back. So the index entry is found by its list position,
                    // and it goes before the list entry its iterator points to.
                    auto [from, to] = index_.equal_range(last->sql);
                    for (auto it = from; it != to; ++it)
                        if (it->second == last) {
                            index_.erase(it);
                            break;
                        }
                    dropped = last->stmt;
                    lru_.erase(last);
                }
            }
        }
        // Freed after the lock is gone, as this is a call into the engine and other threads need
        // not wait for it.
        FreeStmt(dropped);
    }
    uint64_t Generation() EXCLUDES(mutex_) {
        LockGuard<Mutex> lock(mutex_);
        return generation_;
    }
    // Frees every kept statement (before DDL, at the attachment's end).
    void Clear() EXCLUDES(mutex_) {
        std::list<Entry> freed;
        {
            LockGuard<Mutex> lock(mutex_);
            // Raising the number under the same lock as emptying the lists makes sure that a
            // statement taken out earlier cannot slip back in afterwards.
            ++generation_;
            index_.clear();
            freed.swap(lru_);
        }
        for (const Entry& e : freed) FreeStmt(e.stmt);
    }

private:
    struct Entry {
        std::string sql;
        FB::IStatement* stmt;
    };
    Mutex mutex_;
    std::list<Entry> lru_ GUARDED_BY(mutex_);  // most recently used first
    // Points into lru_; list iterators stay valid while other entries come and go. Each list entry
    // has one index entry, and both are changed together under the lock.
    std::unordered_multimap<std::string, std::list<Entry>::iterator> index_ GUARDED_BY(mutex_);
    uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

Attachment::Attachment() : cache_(std::make_unique<StatementCache>()) {}

Attachment::~Attachment() {
    // Kept statements go before the attachment they belong to.
    cache_->Clear();
    if (!handle_) return;
    try {
        Status st;
        Att(handle_)->detach(&st);
    } catch (...) {
        // When detaching fails the reference is dropped instead, as a destructor cannot report the
        // error.
        Att(handle_)->release();
    }
    handle_ = nullptr;
}

// Applies to local databases, where the engine runs inside this process; for a remote one the
// server opens the files. A bare file name is checked against the current folder.
void RefuseRootOnSharedDatabase(const std::string& location) {
    if (IsRemoteLocation(location)) return;
    const std::string engine = EnvOr("FIREBIRD", FirebirdLibraryFolder());
    RefuseRootOnSharedFolders({engine, EnvOr("FIREBIRD_LOCK", "/tmp/firebird"),
                               location.find('/') == std::string::npos
                                   ? std::string(".")
                                   : paths::ExcludeTrailingPathDelimiter(paths::ExtractFilePath(location))});
}

void Attachment::Open(const ConnectParams& params) {
    // Opening twice is harmless: the second call leaves the connection, and what created_ says
    // about it, as they are.
    if (handle_) return;
    created_ = false;
    RefuseRootOnSharedDatabase(params.location);
    Guard([&] {
        Status st;
        FB::IProvider* prov = Master()->getDispatcher();
        // Builds the connection options; the caller has to dispose the result. The options for
        // creation, such as the page size, are fixed in the file when it is made, so an attach
        // leaves them out.
        auto makeDpb = [&](bool create) {
            FB::IXpbBuilder* dpb = Util()->getXpbBuilder(&st, FB::IXpbBuilder::DPB, nullptr, 0);
            if (!params.user.empty()) dpb->insertString(&st, isc_dpb_user_name, params.user.c_str());
            if (!params.password.empty()) dpb->insertString(&st, isc_dpb_password, params.password.c_str());
            dpb->insertString(&st, isc_dpb_lc_ctype, params.charset.c_str());
            if (create) {
                dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
                dpb->insertString(&st, isc_dpb_set_db_charset, "UTF8");
                dpb->insertInt(&st, isc_dpb_page_size, 8192);
            }
            return dpb;
        };
        bool local = !IsRemoteLocation(params.location);
        try {
            // Only a local database that is missing is created. For a remote location the file
            // cannot be looked at from here, so it goes straight to the attach.
            if (local && !PathExists(params.location)) {
                std::string folder = paths::ExtractFilePath(params.location);
                std::string error;
                if (!folder.empty() && !MakeSharedFolder(paths::ExcludeTrailingPathDelimiter(folder), error))
                    throw EDatabaseError(error);
                FB::IXpbBuilder* dpb = makeDpb(true);
                try {
                    handle_ = prov->createDatabase(&st, params.location.c_str(), dpb->getBufferLength(&st),
                                                   dpb->getBuffer(&st));
                } catch (const FB::FbException&) {
                    // Two programs starting together may both find no file. The one that loses
                    // gets an error here, sees the file now and falls through to the attach below;
                    // if there is still no file, the error was a real one.
                    dpb->dispose();
                    // Another program may have created it at the same moment.
                    if (!PathExists(params.location)) throw;
                }
                // After a caught failure the options were disposed in the handler already and the
                // handle is still empty, so this block must not run then.
                if (handle_) {
                    dpb->dispose();
                    created_ = true;
                }
            }
            if (!handle_) {
                FB::IXpbBuilder* dpb = makeDpb(false);
                try {
                    handle_ = prov->attachDatabase(&st, params.location.c_str(), dpb->getBufferLength(&st),
                                                   dpb->getBuffer(&st));
                } catch (...) {
                    dpb->dispose();
                    throw;
                }
                dpb->dispose();
            }
        } catch (...) {
            prov->release();
            throw;
        }
        prov->release();
    });
    // Once attached, so that the engine's own modules end after it at exit.
    if (!IsRemoteLocation(params.location)) KeepEngineLoaded();
}

void Attachment::Close() {
    // Kept statements belong to the connection and have to be freed while it still exists.
    cache_->Clear();
    if (!handle_) return;
    void* h = handle_;
    // Cleared before detaching, so the object counts as closed even when the detach fails and
    // raises; the copy in h is what the cleanup works on.
    handle_ = nullptr;
    try {
        Status st;
        Att(h)->detach(&st);
    } catch (const FB::FbException& e) {
        Att(h)->release();
        Raise(e);
    }
}

namespace {

// Whether the failure being handled is another transaction's lock.
bool FailedOnLock() {
    try {
        // Rethrows the exception being handled to find out its type, so this may only be called
        // from inside a catch block; elsewhere the bare throw ends the program. Both types are
        // needed because Guard may or may not have converted the error yet.
        throw;
    } catch (const FB::FbException& e) {
        return HasLockCode(CodesOf(e.getStatus()));
    } catch (const EDatabaseError& e) {
        return IsLockConflict(e);
    } catch (...) {
    }
    return false;
}

}  // namespace

// One statement run with a kept statement of the same text, or one prepared now
// (and kept after the run when it is reusable); its rows go to ds when one is given.
int64_t Attachment::RunText(Transaction& tx, const std::string& sql, const Params& params, Dataset* ds,
                            const std::function<void()>* each) {
    if (!handle_) throw EDatabaseError("Database is not connected");
    std::vector<std::string> names;
    // Without named values the text goes as it is (procedure bodies use ":variable").
    std::string q = params.HasNames() ? RewriteNamedParams(sql, names) : sql;
    FB::IAttachment* att = Att(handle_);
    FB::ITransaction* tra = Tra(tx.Handle());
    // Whether a row reached the caller, after which a failed run cannot start over.
    bool handedOver = false;
    // Rows are added to what the dataset already holds, so progress is measured against this count
    // and not against zero.
    const size_t rowsBefore = ds ? ds->RecordCount() : 0;
    std::function<void()> counted;
    if (each) counted = [&] {
        // Set before the callback runs, so a callback that raises counts as well: its row was
        // seen, and a second run would show it twice.
        handedOver = true;
        (*each)();
    };
    // Frees the statement on failure, so after an exception from here the caller must not free it
    // or give it back.
    auto run = [&](FB::IStatement* stmt) {
        try {
            return Run(att, stmt, tra, names, params, ds, each ? &counted : nullptr);
        } catch (...) {
            FreeStmt(stmt);
            throw;
        }
    };
    return Guard([&] {
        // Stays true for a statement from the cache, since only reusable ones get in; a new one
        // has it set from its type.
        bool keep = true;
        auto prepare = [&] {
            FB::IStatement* stmt = PrepareStmt(att, tra, q);
            unsigned type = 0;
            try {
                Status st;
                type = stmt->getType(&st);
            } catch (...) {
                FreeStmt(stmt);
                throw;
            }
            keep = IsReusable(type);
            // Kept statements would hold the objects that DDL changes ("object in use");
            // a savepoint or a generator leaves them be.
            if (type == isc_info_sql_stmt_ddl) cache_->Clear();
            return stmt;
        };
        uint64_t generation = 0;
        // Also fills generation when nothing was found, so a statement prepared now can be kept
        // under the right number.
        FB::IStatement* stmt = cache_->Take(q, generation);
        int64_t n = 0;
        if (!stmt) {
            stmt = prepare();
            n = run(stmt);
        } else {
            try {
                n = run(stmt);
            } catch (...) {
                // Kept statements still see the tables as they were when prepared, and
                // while any is kept, so do new ones; another program may have changed
                // them since (a wider column, say). A failed run changed nothing, so
                // it runs once more on a statement prepared after all kept ones are
                // freed, unless rows went out already or it failed on a lock.
                if (handedOver || (ds && ds->RecordCount() != rowsBefore) || FailedOnLock()) throw;
                cache_->Clear();
                // The Clear just made raised the number. With the old one, Give would free the new
                // statement instead of keeping it. It is read before the prepare, so a Clear by
                // another thread during the run is still noticed.
                generation = cache_->Generation();
                stmt = prepare();
                n = run(stmt);
            }
        }
        if (keep)
            cache_->Give(q, stmt, generation);
        else
            FreeStmt(stmt);
        return n;
    });
}

int64_t Attachment::Execute(Transaction& tx, const std::string& sql, const Params& params) {
    // Runs before the statement and can stop it by raising. Query and QueryEach do not call it.
    if (writeCheck_) writeCheck_(tx);
    return RunText(tx, sql, params, nullptr, nullptr);
}

void Attachment::Query(Transaction& tx, const std::string& sql, const Params& params, Dataset& ds) {
    RunText(tx, sql, params, &ds, nullptr);
}

// The dataset holds one row at a time, the one onRow is being called for; anything needed later
// has to be copied out in the callback. An exception from it ends the query.
void Attachment::QueryEach(Transaction& tx, const std::string& sql, const Params& params, Dataset& ds,
                           const std::function<void()>& onRow) {
    RunText(tx, sql, params, &ds, &onRow);
}

std::unique_ptr<Attachment::Prepared> Attachment::Prepare(Transaction& tx, const std::string& sql) {
    if (!handle_) throw EDatabaseError("Database is not connected");
    std::vector<std::string> names;
    // Unlike RunText, names are always replaced, as no values are known yet. A text whose body
    // uses :variable for itself therefore belongs in Execute.
    std::string q = RewriteNamedParams(sql, names);
    void* stmt = Guard([&] { return static_cast<void*>(PrepareStmt(Att(handle_), Tra(tx.Handle()), q)); });
    // The statement stays outside the cache: Clear does not free it, and it lives until the
    // Prepared object is destroyed.
    return std::unique_ptr<Prepared>(new Prepared(*this, stmt, std::move(names)));
}

Attachment::Prepared::~Prepared() { FreeStmt(Stm(stmt_)); }

// Runs the same statement again with new values, in whichever transaction is passed. A failure is
// reported as it is, without the second try that RunText makes, and the statement is kept for the
// next call.
int64_t Attachment::Prepared::Execute(Transaction& tx, const Params& params) {
    if (att_.writeCheck_) att_.writeCheck_(tx);
    return Guard([&] { return Run(Att(att_.Handle()), Stm(stmt_), Tra(tx.Handle()), names_, params, nullptr); });
}

// Adds the rows to ds after setting its columns; the transaction given has to stay active until
// this returns, as blobs are read along with the rows.
void Attachment::Prepared::Query(Transaction& tx, const Params& params, Dataset& ds) {
    Guard([&] { Run(Att(att_.Handle()), Stm(stmt_), Tra(tx.Handle()), names_, params, &ds); });
}

}  // namespace talvo::fb
