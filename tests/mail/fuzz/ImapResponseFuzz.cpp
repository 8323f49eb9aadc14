// Fuzz target: any bytes as everything an IMAP server says, read by the client
// through a login, a folder selection, a search, a fetch and a copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LoopbackPeer.h"
#include "mail/ImapClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static talvo::test::LoopbackPeer peer;
    peer.SetScript(std::string(reinterpret_cast<const char*>(data), size));
    talvo::mail::TIMAPSend imap;
    imap.TargetHost = "127.0.0.1";
    imap.TargetPort = peer.Port();
    imap.UserName = "user";
    imap.Password = "secret";
    imap.Sock().TimeoutMs = 2000;
    if (imap.Login()) {
        std::vector<uint32_t> found;
        std::vector<std::string> folders;
        std::string message;
        imap.List("", "*", folders);
        imap.SelectFolder("INBOX");
        imap.SearchMess("UNSEEN", found);
        imap.FetchMess(1, message);
        imap.SearchHeader("Message-ID", "<a@b>", found);
        imap.CopyMess(1, "SMS");
    }
    imap.Close();
    return 0;
}
