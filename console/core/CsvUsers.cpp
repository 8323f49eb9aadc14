/*
 * Converts user records to and from semicolon-separated text and moves them between that text and
 * the database. RunCsvJob opens a connection and hands it to the export or the import. The export
 * joins ids into a list, then fields into a line, and builds the text in memory before writing.
 * The import goes the other way: it checks the encoding, decodes, splits into records, fields and
 * ids, and adds users one by one. Ids are thus quoted twice, so each split must undo exactly what
 * its join did.
 */
#include "console/core/CsvUsers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/CodePage.h"
#include "core/Exceptions.h"
#include "core/IniFile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"

namespace talvo::console {

namespace {

// Line breaks lie in the range 1 to 32, so a field holding one is quoted and SplitCsvRecords does
// not end the record there. Spaces count too, because SplitIdList would cut an unquoted id at a
// blank.
bool NeedsQuotes(const std::string& v, char separator) {
    for (unsigned char c : v)
        if (c == static_cast<unsigned char>(separator) || c == '"' || (c >= 1 && c <= 32)) return true;
    return false;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative, compare below a
// space and cut an id inside a letter.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Reads a quoted part starting at s[i] == '"'; i ends after the closing quote.
std::string ReadQuoted(const std::string& s, size_t& i) {
    std::string out;
    ++i;
    while (i < s.size()) {
        if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
                out += '"';
                i += 2;
                continue;
            }
            ++i;
            return out;
        }
        out += s[i++];
    }
    return out;  // an unclosed quote runs to the end
}

}  // namespace

std::string QuoteCsvField(const std::string& value, char separator) {
    if (!NeedsQuotes(value, separator)) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string JoinCsvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ';';
        line += QuoteCsvField(fields[i], ';');
    }
    return line;
}

// The result is one field, which JoinCsvLine quotes again: the single id a b becomes "a b" here
// and """a b""" in the line.
std::string JoinIdList(const std::vector<std::string>& ids) {
    // Without this case, one empty id would give the same empty text as no ids, and SplitIdList
    // would read it as an empty list.
    if (ids.size() == 1 && ids[0].empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += '|';
        out += QuoteCsvField(ids[i], '|');
    }
    return out;
}

std::vector<std::string> SplitCsvLine(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    size_t i = 0;
    for (;;) {
        // A quote opens a quoted part only as the first character of a field; later it is an
        // ordinary character. Text between the closing quote and the separator is appended, so
        // "ab"cd gives abcd. SplitCsvRecords must follow the same rule, or records would end
        // inside fields.
        std::string field;
        if (i < line.size() && line[i] == '"') field = ReadQuoted(line, i);
        while (i < line.size() && line[i] != ';') field += line[i++];
        fields.push_back(std::move(field));
        if (i >= line.size()) break;
        ++i;  // the separator; a line ending with it has an empty last field
    }
    return fields;
}

std::vector<std::string> SplitCsvRecords(const std::string& text, std::vector<int>* startLines) {
    std::vector<std::string> records;
    std::string current;
    bool fieldStart = true, quoted = false;
    int line = 1, recordLine = 1;
    auto endRecord = [&] {
        records.push_back(std::move(current));
        if (startLines) startLines->push_back(recordLine);
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // CR LF, LF and a lone CR each end a line of the file, also inside quotes.
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
        if (quoted) {
            current += c;
            if (c == '"') {
                // A doubled quote is copied as a pair. Taken singly, its first half would end the
                // quoted state, and a later line break would cut the record.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    current += text[++i];
                } else {
                    quoted = false;
                }
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                // CR LF ends one record, not two. The count at the top of the loop passes over the
                // CR of such a pair, so the line is counted here.
                ++i;
                ++line;
            }
            endRecord();
            recordLine = line;
            fieldStart = true;
            continue;
        }
        if (c == '"' && fieldStart) quoted = true;
        fieldStart = c == ';';
        current += c;
    }
    // Text without a final line break still gives its last record; a final line break adds no
    // empty one.
    if (!current.empty()) endRecord();
    return records;
}

// Blanks separate ids as | does, so a b | c gives three. An empty id comes from | or from a quoted
// empty id: a||b has one in the middle, a| one at the end. Blanks alone give an empty list.
std::vector<std::string> SplitIdList(const std::string& field) {
    std::vector<std::string> ids;
    size_t i = 0;
    while (i < field.size() && IsBlank(field[i])) ++i;
    if (i >= field.size()) return ids;
    for (;;) {
        std::string id;
        if (i < field.size() && field[i] == '"') id = ReadQuoted(field, i);
        while (i < field.size() && field[i] != '|' && !IsBlank(field[i])) id += field[i++];
        ids.push_back(std::move(id));
        while (i < field.size() && IsBlank(field[i])) ++i;
        if (i >= field.size()) break;
        if (field[i] == '|') {
            ++i;
            while (i < field.size() && IsBlank(field[i])) ++i;
        }
    }
    return ids;
}

std::string DecodeCsvText(const std::string& bytes) {
    std::string_view v(bytes);
    // The mark is cut off here; left in, it would become part of the first column name, and the
    // import would not find email.
    if (v.substr(0, 3) == kUtf8Bom) return text::SanitizeUtf8(v.substr(3));
    const bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && text::IsValidUtf8(v)) return std::string(v);
    return codepage::FromAnsi(v);
}

int FirstLineNotUtf8(const std::string& bytes) {
    std::string_view v(bytes);
    bool utf8 = v.substr(0, 3) == kUtf8Bom;
    if (utf8) v.remove_prefix(3);
    int line = 1, firstBad = 0;
    for (size_t start = 0; start <= v.size();) {
        size_t end = v.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = v.size();
        const std::string_view l = v.substr(start, end - start);
        // No byte of a UTF-8 sequence is a line break: each line is whole UTF-8 or not.
        if (!text::IsValidUtf8(l)) {
            if (!firstBad) firstBad = line;
        } else if (std::any_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            utf8 = true;
        }
        if (end >= v.size()) break;
        start = end + (v.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        ++line;
    }
    return utf8 ? firstBad : 0;
}

std::string EncodeCsvText(const std::string& utf8) { return codepage::ToAnsi(utf8); }

// A character that the code page lacks comes back changed from the round trip, so the texts
// differ.
bool FitsCodePage(const std::string& utf8) { return codepage::FromAnsi(codepage::ToAnsi(utf8)) == utf8; }

// ---------------------------------------------------------------- export

namespace {

// The mode a new file gets from fopen: 0666 less the process's umask (read without
// changing it, since other threads run).
mode_t NewFileMode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // Reached when the status cannot be read or has no such line. It is the mode that a umask of
    // 0022 gives.
    return 0644;
}

// One user's id lists. A read that fails once is tried again after the connection
// was checked (and made again when the server had cut it off); nothing means the
// user cannot be read, and `lost` that the database cannot be reached at all.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> ReadIdLists(FBConnection& db,
                                                                                        const std::string& email,
                                                                                        bool& lost) {
    // A new connection is made only when the old one is gone. A read that fails twice on a live
    // connection returns nothing with lost still false, so the export leaves out that user and
    // goes on; lost ends the whole export.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto senders = db.incomingSenderIDsByEmail(email);
        auto receivers = senders ? db.receiverIDsByEmail(email) : std::nullopt;
        if (receivers) return std::make_pair(std::move(*senders), std::move(*receivers));
        if (!db.StillAttached() && !db.ConnectToDB()) {
            lost = true;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Collects the lines in out and writes them after the loop. Users that cannot be read do not end
// the run, so success can be true with errors above 0. A stop or a lost database returns before
// the file is touched.
CsvRunResult WriteUsersFile(FBConnection& db, const std::string& path, const CsvProgress& progress,
                            const std::atomic<bool>* stop, bool utf8) {
    CsvRunResult r;
    OpenDatasetPtr ds = db.GetUsersForExport();
    if (!ds) {
        r.workingResult = _("Cannot read the users from the database.");
        return r;
    }
    // The file is written whole at the end, under its name only when complete: a
    // run that fails or is stopped leaves nothing half-written there.
    r.rowsAdded = 1;
    std::string out = utf8 ? std::string(kUtf8Bom) + kUsersCsvHeader + "\r\n"
                           : EncodeCsvText(std::string(kUsersCsvHeader) + "\r\n");
    const int total = static_cast<int>(ds->RecordCount());
    int done = 0;
    bool lost = false;
    for (ds->First(); !ds->Eof() && !lost; ds->Next()) {
        if (stop && *stop) {
            db.CloseAndReleaseDataset(ds);
            r.stopped = true;
            return r;
        }
        try {
            std::vector<std::string> fields;
            // The order must follow kUsersCsvHeader, since the import finds values by column name:
            // LIMITS_FOR_PERIOD is third, as limits is there. The two id lists come after these
            // ten and fill columns 11 and 12.
            for (const char* name : {"EMAIL", "NAME", "LIMITS_FOR_PERIOD", "PERIOD", "SENDER_ID", "SHORT_NAME",
                                     "DEFAULT_TEMPLATE", "DEFAULT_INCOMING_TEMPLATE", "SEND_WITH",
                                     "LIMIT_SEND_TO_ONE_NUMBER"})
                fields.push_back(ds->FieldByName(name).AsString());
            if (auto ids = ReadIdLists(db, fields[0], lost)) {
                fields.push_back(JoinIdList(ids->first));
                fields.push_back(JoinIdList(ids->second));
                const std::string line = JoinCsvLine(fields) + "\r\n";
                if (utf8) {
                    out += line;
                } else {
                    out += EncodeCsvText(line);
                    // Counts the user once, however many characters are lost; the line is written
                    // all the same.
                    if (!FitsCodePage(line)) ++r.lostCharacters;
                }
                ++r.rowsAdded;
            } else {
                ++r.errors;
                ProgramLogMessage("Cannot export user " + fields[0] + ": its id lists cannot be read", llError);
            }
        } catch (const std::exception& e) {
            // A user that cannot be read is left out and counted; the rest goes on.
            ++r.errors;
            ProgramLogMessage(std::string("Cannot export user. ") + e.what(), llError);
        }
        if (progress) progress(++done, total);
    }
    db.CloseAndReleaseDataset(ds);
    if (lost) {
        r.workingResult = _("Cannot read the users from the database.");
        return r;
    }
    if (!WriteFileAtomically(path, out, NewFileMode())) {
        r.workingResult = _("Error writing to file. ") + std::strerror(errno);
        return r;
    }
    r.success = true;
    return r;
}

// ---------------------------------------------------------------- import

namespace {

// Ignores letter case and only answers yes or no: the caller keeps the spelling from the file, not
// the one on offer.
bool InOffer(const std::string& value, const std::vector<std::string>& offer) {
    const std::string v = text::UnicodeLower(value);
    for (const auto& o : offer)
        if (text::UnicodeLower(o) == v) return true;
    return false;
}

// Reads one record by column name. It holds references, so the header map and the fields must
// outlive it.
class LineReader {
public:
    LineReader(const std::map<std::string, size_t>& columns, const std::vector<std::string>& fields)
        : columns_(columns), fields_(fields) {}
    // The column's trimmed value; the default when the header lacks the column.
    std::string Text(const char* column, const std::string& def = "") const {
        // A column may be missing from the header, but a record must reach as far as the columns
        // asked for. Under the exported header, a record of three fields has nothing at index 6,
        // so reading delivery_template throws, which ends the import.
        auto it = columns_.find(column);
        if (it == columns_.end()) return def;
        if (it->second >= fields_.size())
            throw EListError(text::Format("List index out of bounds (%zu)", it->second));
        return text::Trim(fields_[it->second]);
    }
    // A missing column, an empty field and text that is not a number give 0.
    int32_t Int(const char* column) const { return text::StrToIntDef(Text(column), 0); }

private:
    const std::map<std::string, size_t>& columns_;
    const std::vector<std::string>& fields_;
};

}  // namespace

// The first record names the columns, so their order is free. A later record that is not blank
// adds to one count: added, existing, skipped, invalid or failed. None of these ends the run or
// makes it unsuccessful. An exception does, and users added before it stay, as nothing here takes
// them back.
CsvRunResult ReadUsersFile(FBConnection& db, const std::string& path, const CsvImportOffer& offer,
                           const CsvProgress& progress, const std::atomic<bool>* stop) {
    CsvRunResult r;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            r.workingResult = _("Error reading file. ") + std::strerror(errno);
            return r;
        }
        std::ostringstream all;
        all << in.rdbuf();
        if (in.bad()) {
            r.workingResult = _("Error reading file. ") + std::strerror(errno);
            return r;
        }
        bytes = all.str();
    }
    // Taken as UTF-8, such a line would be lost; taken as the code page, every other
    // line would become other letters.
    if (const int notUtf8 = FirstLineNotUtf8(bytes)) {
        r.workingResult = _("Error reading file. ") +
                          text::Format(_("The file is UTF-8 except for line %d, which is not: nothing was "
                                         "imported. Save the whole file as UTF-8 and import it again.")
                                           .c_str(),
                                       notUtf8);
        ProgramLogMessage("Users import: " + path + " is UTF-8 except for line " + std::to_string(notUtf8) +
                              "; nothing imported",
                          llError);
        return r;
    }
    std::vector<int> startLines;
    const std::vector<std::string> records = SplitCsvRecords(DecodeCsvText(bytes), &startLines);
    const int total = static_cast<int>(records.size());
    std::map<std::string, size_t> columns;
    int line = 0;  // of the file where the record starts, for the error text
    r.rowsAdded = 0;
    try {
        for (size_t n = 0; n < records.size(); ++n) {
            if (stop && *stop) {  // the users added so far stay
                r.stopped = true;
                return r;
            }
            // A blank line (often the last) is no user.
            if (n > 0 && text::Trim(records[n]).empty()) {
                if (progress) progress(static_cast<int>(n) + 1, total);
                continue;
            }
            const std::vector<std::string> fields = SplitCsvLine(records[n]);
            line = startLines[n];
            if (n == 0) {
                // Of two columns with the same name, emplace keeps the first.
                for (size_t i = 0; i < fields.size(); ++i) columns.emplace(text::AsciiLower(text::Trim(fields[i])), i);
                // Only email is required. A blank first record is not skipped as later ones are,
                // so it fails here.
                if (!columns.count("email")) {
                    r.workingResult = _("Wrong file format.");
                    return r;
                }
                r.rowsAdded = 1;
                continue;
            }
            const LineReader fieldsOf(columns, fields);
            const std::string email = fieldsOf.Text("email");
            std::string real;
            // An empty optional means that the lookup failed. Such a line still passes through the
            // e-mail and number tests, and counts as an error at the switch if it passes them.
            const std::optional<bool> exists = db.UserExists(email, real);
            if (exists.value_or(false)) {
                ++r.alreadyExist;
            } else if (!TUtils::IsEmailValid(email)) {
                ++r.skipped;
                ProgramLogMessage("Users import: line " + std::to_string(line) + " skipped, not a valid e-mail: \"" +
                                      email + "\"",
                                  llError);
            } else {
                NewUser u;
                u.email = email;
                u.limits = fieldsOf.Int("limits_for_period");
                // The exported header calls this column limits. A nonzero limits_for_period wins;
                // a missing column or a 0 falls back.
                if (u.limits == 0) u.limits = fieldsOf.Int("limits");
                u.default_template = fieldsOf.Text("delivery_template");
                // A template not on offer is emptied without a message or a count; the user can
                // still be added.
                if (!InOffer(u.default_template, offer.templates)) u.default_template.clear();
                u.default_incoming_template = fieldsOf.Text("incoming_template");
                if (!InOffer(u.default_incoming_template, offer.incomingTemplates)) u.default_incoming_template.clear();
                u.send_with = fieldsOf.Text("send_with");
                if (text::AsciiLower(u.send_with) != text::AsciiLower(std::string("SMS Service")) &&
                    !InOffer(u.send_with, offer.modems))
                    u.send_with.clear();
                u.days = fieldsOf.Int("period");
                u.sender_id = fieldsOf.Text("sender_id");
                u.short_name = fieldsOf.Text("short_name");
                u.limit_per_phone = fieldsOf.Int("limit_per_phone");
                u.name = fieldsOf.Text("name");
                u.incomingSenderIDs = SplitIdList(fieldsOf.Text("incoming_sender_ids"));
                u.receiverIDs = SplitIdList(fieldsOf.Text("incoming_receiver_ids"));
                // -1 SMS is "unlimited"; no other count or period is below 0.
                if (u.limits < -1 || u.days < 0 || u.limit_per_phone < 0) {
                    ++r.invalid;
                    ProgramLogMessage("Users import: line " + std::to_string(line) +
                                          " skipped, negative limits or period for " + email,
                                      llError);
                } else {
                    // Tests whether exists has a value, not whether it is true, which was handled
                    // above. Without a value, no add is tried.
                    switch (exists ? db.addUserWithIds(u) : UserWriteResult::Failed) {
                        case UserWriteResult::Done: ++r.rowsAdded; break;
                        case UserWriteResult::Exists: ++r.alreadyExist; break;
                        default:
                            ++r.errors;
                            ProgramLogMessage("Users import: cannot add user " + email, llError);
                            break;
                    }
                }
            }
            if (progress) progress(static_cast<int>(n) + 1, total);
        }
    } catch (const std::exception& e) {
        // Where it stopped, and what the lines before it added (they stay).
        r.workingResult = text::Format(_("Users import error: [%s] %s").c_str(), ExceptionClassName(e).c_str(), e.what()) +
                          " " +
                          text::Format(_("(line %d; %d user(s) added before it)").c_str(), line,
                                       std::max(r.rowsAdded - 1, 0));
        // rowsAdded includes the header, so 4 is reported as three users; max gives 0 for a
        // failure before the header was accepted.
        return r;
    }
    r.success = true;
    return r;
}

CsvRunResult RunCsvJob(const CsvJob& job, const std::function<std::unique_ptr<FBConnection>(const std::string&)>& open,
                       const CsvProgress& progress, const std::atomic<bool>* stop) {
    CsvRunResult r;
    try {
        std::unique_ptr<FBConnection> db = open(job.appPath);
        if (!db || !db->ConnectToDB()) {
            r.workingResult = _("Cannot connect to DB. Please restart server");
            return r;
        }
        // r is assigned only when the run returns. If it throws, r still has its defaults, and the
        // text comes from the exception.
        r = job.saveMode ? WriteUsersFile(*db, job.filePath, progress, stop, job.utf8)
                         : ReadUsersFile(*db, job.filePath, job.offer, progress, stop);
        db->Disconnect();
    } catch (const std::exception& e) {
        r.success = false;
        if (r.workingResult.empty()) r.workingResult = e.what();
    }
    return r;
}

}  // namespace talvo::console
