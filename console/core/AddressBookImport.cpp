/*
 * Carries contacts from a mail provider's address book into the user table and words the outcome.
 * LoadAddressBook gets a connected provider, picks a book and returns its contacts; the filter
 * then narrows them by typed text, and UsersToAddList holds the chosen ones with their limits.
 * Rows of that type go to ImportUsersToDb, which counts how each one ended, and ImportResultReport
 * turns the counts into a title and text. Failures on the way are reported in results and counters
 * rather than thrown to the caller.
 */
#include "console/core/AddressBookImport.h"

#include <algorithm>

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"

namespace talvo::console {

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    // A cheap way out before both strings are lower-cased. The slack of 8 bytes is there because
    // lower-casing can change the length of UTF-8 text; the comparison below still decides.
    if (prefix.size() > text.size() + 8) return false;
    const std::string t = text::UnicodeLower(text), p = text::UnicodeLower(prefix);
    return t.compare(0, p.size(), p) == 0;
}

void Step(const char* method, const char* step) {
    ProgramLogMessage(text::Format("%s. %s. %s.", "TAddressBookLoader", method, step), llDebug);
}

std::string UnableText(int kind) {
    switch (kind) {
        case GWProvider: return _("Unable to connect to GroupWise. Please check settings.");
        case GMailProvider: return _("Unable to connect to GMail. Please check settings.");
        case IMAP4Provider: return _("Unable to connect to IMAP. Please check settings.");
        default: return _("Unable to connect to Exchange. Please check settings.");
    }
}

// A provider that throws when asked counts as not connected, so the load goes on to a fresh
// connection check instead of failing.
bool IsConnected(const std::shared_ptr<IMailProvider>& p) {
    if (!p) return false;
    try {
        return p->Connected();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Matches the start of the email or of the name, ignoring case: "ann" finds "Anna" but not
// "Joanna". A blank search matches every contact.
bool ContactMatches(const ContactRow& contact, const std::string& search) {
    const std::string s = text::Trim(search);
    if (s.empty()) return true;
    return StartsWithNoCase(contact.email, s) || StartsWithNoCase(contact.name, s);
}

// Returns positions in the given contacts, in ascending order, so they hold only as long as that
// vector is unchanged.
std::vector<int> FilterContacts(const std::vector<ContactRow>& contacts, const std::string& search) {
    std::vector<int> shown;
    for (size_t i = 0; i < contacts.size(); ++i)
        if (ContactMatches(contacts[i], search)) shown.push_back(static_cast<int>(i));
    return shown;
}

// The outputs count only when true is returned: a good limit with bad days has already written
// count. For unlimited the period is left as it was.
bool ParseLimitsInput(const LimitsInput& input, int32_t& count, int32_t& period) {
    if (input.unlimited) {
        count = kUnlimited;
        return true;
    }
    if (input.limits.empty() || input.days.empty()) return false;
    auto whole = [](const std::string& s, int32_t& out) {
        // At most six digits, so the largest value, 999999, fits the 32-bit result and stol cannot
        // overflow. Signs, spaces and decimals are refused by the digit check.
        if (s.empty() || s.size() > 6) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        out = static_cast<int32_t>(std::stol(s));
        return true;
    };
    return whole(input.limits, count) && whole(input.days, period);
}

// The email is the key, compared exactly; a second contact with the same one is refused and the
// first row keeps its limits.
bool UsersToAddList::Add(const ContactRow& contact) {
    const bool listed =
        std::any_of(rows_.begin(), rows_.end(), [&](const UserToAdd& u) { return u.email == contact.email; });
    if (listed) return false;
    rows_.push_back(UserToAdd{contact.email, contact.name, kNewRowLimits, kNewRowPeriod});
    return true;
}

// Erases from the highest index down, since each erase shifts the rows behind it. {2, 0, 2}
// becomes {0, 2}, then row 2 goes and then row 0; a duplicate left in would take a second,
// unintended row.
void UsersToAddList::Remove(std::vector<int> indexes) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
        if (*it >= 0 && *it < Count()) rows_.erase(rows_.begin() + *it);
}

void UsersToAddList::ApplyLimits(const std::vector<int>& indexes, int32_t count, int32_t period) {
    for (int i : indexes) {
        if (i < 0 || i >= Count()) continue;
        UserToAdd& u = rows_[static_cast<size_t>(i)];
        u.limitsForPeriod = count;
        // An unlimited row keeps its earlier period, which PeriodText hides.
        if (count != kUnlimited) u.period = period;
    }
}

void UsersToAddList::ApplyLimitsToAll(int32_t count, int32_t period) {
    std::vector<int> all(rows_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    ApplyLimits(all, count, period);
}

std::string UsersToAddList::CountText(const UserToAdd& row) {
    return row.limitsForPeriod == kUnlimited ? _("Unlim") : std::to_string(row.limitsForPeriod);
}

std::string UsersToAddList::PeriodText(const UserToAdd& row) {
    return row.limitsForPeriod == kUnlimited ? std::string() : std::to_string(row.period);
}

AddressBookLoad LoadAddressBook(std::shared_ptr<IMailProvider> provider, const MailCheckSettings& settings,
                                const std::string& bookName, const MailProviderFactory& factory) {
    AddressBookLoad load;
    Step("Execute()", "ConnectToMailProvider");
    if (IsConnected(provider)) {
        load.provider = std::move(provider);
    } else {
        const int kind = settings.connectionType;
        // The check releases the unconnected provider and logs a refused connection.
        MailCheckResult check = RunMailConnectionCheck(settings, std::move(provider), factory);
        // Handed over before the failure returns below, so the caller receives whatever provider
        // the check left, connected or not.
        load.provider = check.provider;
        // Tested before the connection result, because UnableText would word an unknown kind as
        // Exchange. The range test relies on the provider constants being contiguous.
        if (kind < GWProvider || kind > ExchangeProvider) {
            load.result = _("Unknown email provider");
            return load;
        }
        if (!check.connected) {
            load.result = UnableText(kind);
            return load;
        }
    }
    Step("Execute()", "SetAddressBookName");
    load.bookName = bookName;
    // The list of books is fetched only when no name was given; the first book is then the one
    // loaded.
    if (load.bookName.empty()) {
        try {
            load.books = load.provider->GetAddressBookList();
        } catch (const std::exception& e) {
            load.result = _("Cannot load address books: ") + "(" + ExceptionClassName(e) + ") " + e.what();
            ProgramLogMessage(load.result, llError);
            return load;
        }
        if (load.books.empty()) {
            load.result = _("Cannot load address books");
            return load;
        }
        load.bookName = load.books.front();
    }
    Step("Execute()", "LoadAddressBook");
    try {
        for (ContactPair& pair : load.provider->GetContacts(load.bookName))
            load.contacts.push_back(ContactRow{std::move(pair.Key), std::move(pair.Value)});
    } catch (const std::exception& e) {
        // Drops rows already copied, so a failed load never shows part of a book.
        load.contacts.clear();
        load.result = _("Cannot load address book ") + load.bookName + ": " + e.what();
        ProgramLogMessage(load.result, llError);
        return load;
    }
    // Reached only when the contacts were read, even if the book held none; result is still empty
    // then.
    load.needShowResult = true;
    return load;
}

// Each row handled raises exactly one counter, so the three add up to the number of rows unless
// stop ends the loop early.
ImportCounters ImportUsersToDb(FBConnection& db, const std::vector<UserToAdd>& rows, const std::atomic<bool>* stop) {
    ImportCounters c;
    for (const UserToAdd& row : rows) {
        if (stop && *stop) break;  // the users added so far stay
        try {
            if (row.email.empty() || !TUtils::IsEmailValid(row.email)) {
                ++c.errorWhenImport;
                continue;
            }
            // A limit needs a period to apply to: 50 messages with period 0 is an error. Negative
            // limits skip this test.
            if (row.limitsForPeriod >= 0 && row.period == 0) {
                ++c.errorWhenImport;
                continue;
            }
            std::string realEmail;
            const std::optional<bool> exists = db.UserExists(row.email, realEmail);
            // No value means the lookup gave no answer; the user is not added on a guess.
            if (!exists) {
                ++c.errorWhenImport;
            } else if (*exists) {
                ++c.usersExist;
            } else if (db.AddUser(row.email, row.name, row.limitsForPeriod, row.period, "", "", "", "", "", 0)) {
                ++c.successImported;
            } else {
                ++c.errorWhenImport;  // the database refused the user
            }
        } catch (const std::exception&) {
            // One failing row is counted and the rest still run.
            ++c.errorWhenImport;
        }
    }
    return c;
}

ImportCounters ImportUsersToDb(const std::string& applicationPath, const std::vector<UserToAdd>& rows,
                               const std::atomic<bool>* stop) {
    // Without a database no row was imported: each one counts as an error, so the
    // report says so instead of staying silent.
    ImportCounters none;
    none.errorWhenImport = static_cast<int32_t>(rows.size());
    try {
        FBConnection db(applicationPath);
        if (!db.ConnectToDB()) return none;
        ImportCounters c = ImportUsersToDb(db, rows, stop);
        db.Disconnect();
        return c;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot import users: ") + e.what(), llError);
        return none;
    }
}

// Errors take precedence over the other outcomes and set the last field. 3 added and 2 existing
// without errors give "Import success" with two lines; all zeros give an empty report.
ImportReport ImportResultReport(const ImportCounters& c) {
    const int32_t a = c.successImported, e = c.usersExist, r = c.errorWhenImport;
    const std::string added = std::to_string(a) + _(" user(s) successfuly added.");
    const std::string exist = std::to_string(e) + _(" user(s) already exist.");
    if (r != 0)
        return {_("Import result"),
                std::to_string(a) + _(" users successfuly added.") + "\r\n" + exist + "\r\n" + std::to_string(r) +
                    _(" error(s) during import."),
                true};
    if (a != 0 && e == 0) return {_("Import success"), added, false};
    if (a != 0) return {_("Import success"), added + "\r\n" + exist, false};
    if (e != 0) return {_("Import"), exist, false};
    return {};
}

}  // namespace talvo::console

namespace talvo::console {

// Checks only that the fields are filled, without connecting. A port must be neither empty nor
// "0", and IMAP needs its SMTP half as well.
bool EmailSettingsComplete(const MailCheckSettings& s) {
    auto port = [](const std::string& p) { return !p.empty() && p != "0"; };
    switch (s.connectionType) {
        case GWProvider:
            return !s.groupWiseLogin.empty() && !s.groupWisePassword.empty() && !s.groupWiseDomain.empty() &&
                   port(s.groupWisePort);
        case GMailProvider:
            return !s.gmailLogin.empty() && !s.gmailRefreshToken.empty() &&
                   text::UnicodeLower(s.gmailLogin).find("@gmail.com") != std::string::npos;
        case IMAP4Provider:
            return !s.imapLogin.empty() && !s.imapPassword.empty() && !s.imapDomain.empty() && port(s.imapPort) &&
                   !s.smtpLogin.empty() && !s.smtpPassword.empty() && !s.smtpDomain.empty() && port(s.smtpPort);
        case ExchangeProvider: return !s.ewsLogin.empty() && !s.ewsPassword.empty() && !s.ewsUrl.empty();
        default: return false;
    }
}

}  // namespace talvo::console
