#pragma once
// The address-book import without its window: the contact search, the list of users
// to add with their limits, the loading of a book through the mail provider, and the
// insertion of the picked contacts as users.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/core/MailConnectionCheck.h"
#include "data/FBConnection.h"
#include "mail/MailProvider.h"

namespace talvo::console {

struct ContactRow {
    std::string email;
    std::string name;
};

// The search of the contacts grid: the address or the name begins with the trimmed
// text, in any letter case; an empty text matches every contact.
bool ContactMatches(const ContactRow& contact, const std::string& search);
std::vector<int> FilterContacts(const std::vector<ContactRow>& contacts, const std::string& search);

inline constexpr int32_t kUnlimited = -1;
inline constexpr int32_t kNewRowLimits = 0;
inline constexpr int32_t kNewRowPeriod = 30;

struct UserToAdd {
    std::string email;
    std::string name;
    int32_t limitsForPeriod = kNewRowLimits;  // -1 unlimited
    int32_t period = kNewRowPeriod;           // days
};

// The limits to apply: unlimited, or both boxes whole numbers.
struct LimitsInput {
    bool unlimited = true;
    std::string limits, days;
};
// false: "Please fill limits and period fields".
bool ParseLimitsInput(const LimitsInput& input, int32_t& count, int32_t& period);

class UsersToAddList {
public:
    const std::vector<UserToAdd>& Rows() const { return rows_; }
    int Count() const { return static_cast<int>(rows_.size()); }
    // Appends the contact unless its e-mail is already listed (exact comparison).
    bool Add(const ContactRow& contact);
    // Deletes the rows of these indexes.
    void Remove(std::vector<int> indexes);
    // count -1 keeps each row's period.
    void ApplyLimits(const std::vector<int>& indexes, int32_t count, int32_t period);
    void ApplyLimitsToAll(int32_t count, int32_t period);
    // The "Sms count" and "Period" cells: "Unlim" (translated) and nothing for -1.
    static std::string CountText(const UserToAdd& row);
    static std::string PeriodText(const UserToAdd& row);

private:
    std::vector<UserToAdd> rows_;
};

// One run of the loader: connects a provider when the one given is not connected,
// finds the book (the first when none is named) and reads its contacts.
struct AddressBookLoad {
    std::shared_ptr<IMailProvider> provider;  // the one to keep using (may be new)
    std::vector<std::string> books;           // filled when no book was named
    std::string bookName;
    std::vector<ContactRow> contacts;
    std::string result;                       // the error text; empty on success
    bool needShowResult = false;
};
AddressBookLoad LoadAddressBook(std::shared_ptr<IMailProvider> provider, const MailCheckSettings& settings,
                                const std::string& bookName,
                                const MailProviderFactory& factory = MakeMailProvider);

struct ImportCounters {
    int32_t successImported = 0;
    int32_t usersExist = 0;
    int32_t errorWhenImport = 0;
    bool operator==(const ImportCounters&) const = default;
};
// Inserts the rows as users on the connection; a user the database did not take
// counts as an error, not as added. A raised `stop` ends it between users.
ImportCounters ImportUsersToDb(FBConnection& db, const std::vector<UserToAdd>& rows,
                               const std::atomic<bool>* stop = nullptr);
// The same on a connection of its own for the installation (a worker's).
ImportCounters ImportUsersToDb(const std::string& applicationPath, const std::vector<UserToAdd>& rows,
                               const std::atomic<bool>* stop = nullptr);

// The main window's report of an import: caption, text and whether it is a warning;
// an empty caption when there is nothing to report.
struct ImportReport {
    std::string caption, text;
    bool warning = false;
};
ImportReport ImportResultReport(const ImportCounters& counters);

}  // namespace talvo::console

namespace talvo::console {

// Whether the settings of the chosen provider kind are there to connect with (the
// Gmail login must be an address of Google's public mail service).
bool EmailSettingsComplete(const MailCheckSettings& settings);

}  // namespace talvo::console
