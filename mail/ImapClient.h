#pragma once
// IMAP4rev1 client: tagged commands, untagged responses with {n} literals,
// quoted strings or literals for arguments, modified UTF-7 mailbox names, UID
// mode, the login of the mail transport (PREAUTH, CAPABILITY, STARTTLS, XOAUTH2,
// LOGIN unless LOGINDISABLED).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/net/Socket.h"

namespace talvo::mail {

// Mailbox names in modified UTF-7 (IMAP's own variant of RFC 2152).
std::string EncodeImapUtf7(std::string_view utf8);
std::string DecodeImapUtf7(std::string_view mutf7);

// The UIDs of an IMAP uid-set ("1:3,7"), in the order written, each range from
// its lower end; none when the set is malformed or names more than `limit` UIDs.
std::optional<std::vector<uint32_t>> ParseUidSet(std::string_view set, size_t limit);
// The set for the UIDs: ascending, runs written as ranges ("1:3,7").
std::string FormatUidSet(std::vector<uint32_t> uids);
// The source and destination UIDs of the COPYUID response code in text, paired in
// order; empty when there is none or its sets are malformed, name more than
// `limit` UIDs or differ in length.
std::vector<std::pair<uint32_t, uint32_t>> ParseCopyUid(std::string_view text, size_t limit);
// The target folder's UIDVALIDITY that the COPYUID response code in text names.
std::optional<uint32_t> CopyUidValidity(std::string_view text);

// What the messages of one fetch command may bring besides the client's own limit:
// `bytes` of message data in all, except that the first message may come whole (up
// to that limit) when `firstWhole`; and the command's time grows by the time of at
// most `growth` bytes at the minimum rate, however large the messages the server
// announces. A message beyond `bytes` is not read: the connection is closed, the
// messages complete before it are kept, and AllowanceSpent() says so.
struct FetchAllowance {
    uint64_t bytes = UINT64_MAX;
    bool firstWhole = false;
    uint64_t growth = UINT64_MAX;
};

// One response of the server: its text, in which every literal stands as its
// "{n}" marker, and the literals' contents in order.
struct ImapResponse {
    std::string text;
    std::vector<std::string> literals;
};

class TIMAPSend {
public:
    TIMAPSend();

    // Settings.
    std::string TargetHost;
    std::string TargetPort = "143";
    std::string UserName, Password;
    std::string OAuth2AccessToken;
    bool FullSSL = false;  // TLS from the first byte
    bool AutoTLS = false;  // STARTTLS when the server offers it
    bool UID = false;      // message numbers sent and received are UIDs

    TTCPBlockSocket& Sock() { return sock_; }

    // Results of the last command.
    std::string ResultString;                  // the tagged reply without its tag
    std::vector<ImapResponse> FullResult;     // the untagged responses
    bool AuthDone() const { return authDone_; }
    // Successful logins in this client's life: each a new connection.
    unsigned Logins() const { return logins_; }
    // Grows with every login and with every SELECT of the folder that told another
    // UIDVALIDITY than the one told before (the first one told included): while it
    // stays the same, UIDs listed in the folder still name the same messages, as far
    // as anything the server said can tell. A SELECT that tells none changes
    // nothing: the connection vouches for the numbering it last told.
    unsigned Numbering(const std::string& folder) const;
    const std::vector<std::string>& Capabilities() const { return capabilities_; }
    bool HasCapability(std::string_view name) const;

    // Selected folder.
    const std::string& SelectedFolder() const { return selectedFolder_; }
    uint32_t SelectedCount() const { return selectedCount_; }
    // Whether the SELECT reply said how many messages the folder holds.
    bool SelectedCountKnown() const { return selectedCountKnown_; }
    // The folder's UIDVALIDITY; 0 when the server gave none.
    uint32_t SelectedUidValidity() const { return selectedUidValidity_; }

    bool Login();
    bool Logout();
    bool NoOp();
    bool Capability();
    bool StartTLS();
    bool AuthXOAUTH2();

    bool SelectFolder(const std::string& folder);
    bool CreateFolder(const std::string& folder);
    // Folder names (UTF-8) matching the pattern.
    bool List(const std::string& reference, const std::string& pattern, std::vector<std::string>& folders);

    // Message numbers are UIDs in UID mode, sequence numbers otherwise.
    bool SearchMess(const std::string& criteria, std::vector<uint32_t>& found);
    // The messages whose header field holds the value (SEARCH HEADER; the value is
    // sent as a string).
    bool SearchHeader(const std::string& field, const std::string& value, std::vector<uint32_t>& found);
    // The whole message without setting \Seen, within the allowance when one is given.
    bool FetchMess(uint32_t number, std::string& message, const FetchAllowance* allowance = nullptr);
    // Several whole messages without setting \Seen (UID mode): by UID, those the
    // server returned whole, also when it refused the rest, the connection broke or
    // the allowance cut them off.
    bool FetchMessages(const std::vector<uint32_t>& uids, std::map<uint32_t, std::string>& messages,
                       const FetchAllowance* allowance = nullptr);
    // Whether the last fetch ended because its allowance was spent.
    bool AllowanceSpent() const { return allowanceSpent_; }
    // The messages' sizes (UID mode), by UID.
    bool FetchSizes(const std::vector<uint32_t>& uids, std::map<uint32_t, uint64_t>& sizes);
    bool AddFlagsMess(uint32_t number, const std::string& flags);
    bool DelFlagsMess(uint32_t number, const std::string& flags);
    // newUid gets the copy's UID when the server reports it (COPYUID).
    bool CopyMess(uint32_t number, const std::string& folder, std::optional<uint32_t>* newUid = nullptr);
    bool MoveMess(uint32_t number, const std::string& folder, std::optional<uint32_t>* newUid = nullptr);
    bool ExpungeFolder();
    bool UidExpunge(uint32_t uid);

    // Several messages in one command (UID mode, UIDPLUS): newUids gets each moved
    // UID's new UID as the server's COPYUID reports it.
    bool MoveMessages(const std::vector<uint32_t>& uids, const std::string& folder,
                      std::vector<std::pair<uint32_t, uint32_t>>& newUids);
    // The target folder's UIDVALIDITY that the last COPY or MOVE reported with its
    // COPYUID; 0 when none.
    uint32_t ReplyCopyUidValidity() const;
    bool AddFlagsMessages(const std::vector<uint32_t>& uids, const std::string& flags);
    // The messages (UIDs in UID mode) whose flags, as the last reply's FETCH
    // responses give them, hold the flag.
    std::set<uint32_t> FlaggedInReply(std::string_view flag) const;
    bool UidExpunge(const std::vector<uint32_t>& uids);

    // Commands sent in this client's life.
    unsigned CommandsSent() const { return commandsSent_; }

    // Runs one command; string arguments are sent quoted or as literals. True when
    // the tagged reply is OK.
    struct Arg {
        std::string text;
        bool isString = false;
    };
    bool Execute(const std::vector<Arg>& args);
    bool Execute(const std::string& command) { return Execute({Arg{command, false}}); }

    void Close();

private:
    bool Connect();
    // What is left of one reply's allowance.
    struct Reply {
        explicit Reply(const FetchAllowance* allowance = nullptr);
        ReplyBudget text;
        size_t literalBytesLeft;
        uint64_t allowanceLeft, growthLeft;
        bool firstWhole;
        bool anyLiteral = false;
    };
    bool ReadResponse(ImapResponse& r, Reply& reply);
    // A literal that does not end where the server's data does: the connection goes.
    bool LiteralOutOfStep();
    // keepResponses: the responses read whole before stay in FullResult.
    bool SocketFailed(bool keepResponses = false);
    // Execute within a fetch allowance.
    bool ExecuteFetch(const std::string& command, const FetchAllowance* allowance);
    std::string NumberPrefix() const { return UID ? "UID " : ""; }
    // The values of one item (upper case; a string or an atom) of the last reply's
    // FETCH responses, by message number (UID in UID mode).
    std::map<uint32_t, std::string> FetchedItems(const std::string& item, bool isString) const;
    // The numbers of the last reply's SEARCH responses.
    std::vector<uint32_t> SearchResults() const;
    // The COPYUID pairs of the last reply, each response code naming at most limit.
    std::vector<std::pair<uint32_t, uint32_t>> ReplyCopyUids(size_t limit) const;
    // The new UID of the one message `source` in the reply's COPYUID.
    std::optional<uint32_t> CopiedUid(uint32_t source) const;

    TTCPBlockSocket sock_;
    unsigned tagCounter_ = 0;
    unsigned commandsSent_ = 0;
    bool authDone_ = false;
    unsigned logins_ = 0;
    const FetchAllowance* allowance_ = nullptr;  // of the running fetch
    bool allowanceSpent_ = false;
    std::vector<std::string> capabilities_;
    std::string selectedFolder_;
    uint32_t selectedCount_ = 0;
    bool selectedCountKnown_ = false;
    uint32_t selectedUidValidity_ = 0;
    // Per folder: the last UIDVALIDITY told and how often it was another.
    std::map<std::string, std::pair<uint32_t, unsigned>> toldValidity_;
};

}  // namespace talvo::mail
