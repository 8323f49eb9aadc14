#pragma once
// The users file: the codec of its lines and id lists, and the export and import
// over the data layer that the console's CSV worker runs on its own connection.
// Files are in the installation's code page with CRLF line ends, as the users of
// older installations have them; a file with a UTF-8 byte-order mark, or one that
// is valid UTF-8 with characters beyond ASCII, reads as UTF-8.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "data/FBConnection.h"

namespace talvo::console {

inline constexpr const char* kUsersCsvHeader =
    "email;name;limits;period;sender_id;short_name;delivery_template;incoming_template;send_with;limit_per_phone;"
    "incoming_sender_ids;incoming_receiver_ids";

// One field as a line holds it: quoted (quotes doubled) when it contains the
// separator, a double quote or a character from 1 to 32.
std::string QuoteCsvField(const std::string& value, char separator = ';');
std::string JoinCsvLine(const std::vector<std::string>& fields);
// Ids joined with "|", each quoted by the same rule; one empty id gives "\"\"".
std::string JoinIdList(const std::vector<std::string>& ids);

// The fields of one record, split at ";" only; quoted fields keep their separators
// and line breaks. An empty record has no fields.
std::vector<std::string> SplitCsvLine(const std::string& line);
// The records of a whole text: a record ends at a line break outside quotes. With
// startLines, the line of the text (from 1) where each record starts: a quoted
// field with line breaks makes a record of several lines.
std::vector<std::string> SplitCsvRecords(const std::string& text, std::vector<int>* startLines = nullptr);
// An id list field split at "|", blanks and control characters; quoted ids as above.
std::vector<std::string> SplitIdList(const std::string& field);

// The file's bytes as UTF-8: after a UTF-8 byte-order mark, or when they are valid
// UTF-8 with bytes beyond ASCII (which a code-page file of names almost never is),
// they are UTF-8; else they are in the installation's code page.
std::string DecodeCsvText(const std::string& bytes);
// A file that is UTF-8 (by its byte-order mark or a line beyond ASCII that is
// valid UTF-8) but holds lines that are not: the first of them (from 1), which
// neither reading could keep. 0 for a file that is one or the other.
int FirstLineNotUtf8(const std::string& bytes);
// UTF-8 text as the file holds it (code page; what it lacks becomes "?").
std::string EncodeCsvText(const std::string& utf8);
// Whether the code page holds every character of the text.
bool FitsCodePage(const std::string& utf8);
inline constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

struct CsvRunResult {
    bool success = false;
    bool stopped = false;  // the program ended before the run did
    int rowsAdded = 0;     // the header plus each user written or added
    int alreadyExist = 0;  // import: lines of users that exist
    int errors = 0;        // import: lines whose user could not be added; export: users not read
    int skipped = 0;       // import: lines without a valid e-mail address
    int invalid = 0;       // import: lines with negative limits or period
    int lostCharacters = 0;  // export in the code page: users written with "?" for what it lacks
    std::string workingResult;  // the failure text for the user, translated
};

// Progress: lines done and lines in all; called on the worker's thread.
using CsvProgress = std::function<void(int done, int total)>;

// What the import keeps of templates and routing: only values on offer.
struct CsvImportOffer {
    std::vector<std::string> templates;
    std::vector<std::string> incomingTemplates;
    std::vector<std::string> modems;  // COM names of the enabled modems
};

// The export writes the file under its name only when the run succeeds (a user
// whose data cannot be read is left out and counted); a database that cannot be
// reached fails it. In the code page it counts the users it could not write whole;
// with utf8 the file is UTF-8 after a byte-order mark. Both stop between users
// when `stop` is raised.
CsvRunResult WriteUsersFile(FBConnection& db, const std::string& path, const CsvProgress& progress = {},
                            const std::atomic<bool>* stop = nullptr, bool utf8 = false);
CsvRunResult ReadUsersFile(FBConnection& db, const std::string& path, const CsvImportOffer& offer,
                           const CsvProgress& progress = {}, const std::atomic<bool>* stop = nullptr);

// The worker's body: opens its own connection on the installation, runs the export
// (saveMode) or the import, and closes it. A connection that cannot be opened ends
// the run unsuccessfully.
struct CsvJob {
    std::string filePath;
    bool saveMode = false;
    bool utf8 = false;  // export: UTF-8 with a byte-order mark instead of the code page
    std::string appPath;
    CsvImportOffer offer;
};
CsvRunResult RunCsvJob(const CsvJob& job, const std::function<std::unique_ptr<FBConnection>(const std::string&)>& open,
                       const CsvProgress& progress = {}, const std::atomic<bool>* stop = nullptr);

}  // namespace talvo::console
