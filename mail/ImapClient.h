#pragma once
// IMAP4rev1 client: tagged commands, untagged responses with {n} literals,
// quoted strings or literals for arguments, modified UTF-7 mailbox names, UID
// mode, the login of the mail transport (PREAUTH, CAPABILITY, STARTTLS, XOAUTH2,
// LOGIN unless LOGINDISABLED).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/net/Socket.h"

namespace talvo::mail {

// Mailbox names in modified UTF-7 (IMAP's own variant of RFC 2152).
std::string EncodeImapUtf7(std::string_view utf8);
std::string DecodeImapUtf7(std::string_view mutf7);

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
    const std::vector<std::string>& Capabilities() const { return capabilities_; }
    bool HasCapability(std::string_view name) const;

    // Selected folder.
    const std::string& SelectedFolder() const { return selectedFolder_; }
    uint32_t SelectedCount() const { return selectedCount_; }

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
    // The whole message without setting \Seen.
    bool FetchMess(uint32_t number, std::string& message);
    // The UID of the message with the given sequence number (always by sequence number).
    bool FetchUidBySeq(uint32_t seq, uint32_t& uid);
    bool AddFlagsMess(uint32_t number, const std::string& flags);
    bool DelFlagsMess(uint32_t number, const std::string& flags);
    // newUid gets the copy's UID when the server reports it (COPYUID).
    bool CopyMess(uint32_t number, const std::string& folder, std::optional<uint32_t>* newUid = nullptr);
    bool MoveMess(uint32_t number, const std::string& folder, std::optional<uint32_t>* newUid = nullptr);
    bool ExpungeFolder();
    bool UidExpunge(uint32_t uid);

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
        Reply();
        ReplyBudget text;
        size_t literalBytesLeft;
    };
    bool ReadResponse(ImapResponse& r, Reply& reply);
    bool SocketFailed();
    std::string NumberPrefix() const { return UID ? "UID " : ""; }
    static std::optional<uint32_t> ParseCopyUid(const std::string& text, uint32_t source);

    TTCPBlockSocket sock_;
    unsigned tagCounter_ = 0;
    bool authDone_ = false;
    std::vector<std::string> capabilities_;
    std::string selectedFolder_;
    uint32_t selectedCount_ = 0;
};

}  // namespace talvo::mail
