// Fuzz target: any bytes as settings.xml through the profile loader and its
// getters; a profile that loads must save into a file that loads again with the
// same content, and saving that gives the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/Profile.h"

namespace {

// The directory is made on the first call and kept for the life of the process, so every input
// overwrites the same three files instead of leaving a new directory per run.
std::string Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/talvo-profile-fuzz-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why the template is a writable
        // array and not a string literal.
        if (!::mkdtemp(name)) std::abort();
        return std::string(name);
    }();
    return folder;
}

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every text the getters give, in one string; getters that raise count as "!".
std::string Content(talvo::IXMLProfileType& p) {
    std::string out;
    // Each getter has its own try, so one that raises does not hide those after it. The newline
    // ends every value, so "a" then "" differs from "" then "a".
    auto add = [&](auto get) {
        try {
            out += get();
        } catch (const std::exception&) {
            out += "!";
        }
        out += '\n';
    };
    auto server = p.Get_Server();
    add([&] { return server->Get_Default_language(); });
    add([&] { return server->Get_Global_Sender_Id(); });
    add([&] { return server->Get_Proxy_Address(); });
    add([&] { return server->Get_SmsFolder(); });
    add([&] { return server->Get_All_GateWays(); });
    add([&] { return std::to_string(server->Get_Scanner_Time()); });
    add([&] { return std::to_string(server->Get_Sms_live_time_in_server()); });
    add([&] { return server->Get_Service_password(); });
    add([&] { return p.Get_GW_connection()->Get_Login(); });
    add([&] { return p.Get_IMAP_connection()->Get_IMAPDomain(); });
    add([&] { return std::to_string(p.Get_IMAP_connection()->Get_IMAPPort()); });
    add([&] { return p.Get_Reports()->GetUsersForReport(); });
    add([&] {
        auto list = p.Get_Modems()->Get_ModemList();
        std::string modems = std::to_string(list->GetModemsCount());
        // The count guards index 0, as an empty list has no first modem.
        if (list->GetModemsCount() > 0) modems += list->GetModem(0)->GetCOMName();
        return modems;
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = Folder() + "/in.xml", first = Folder() + "/first.xml", second = Folder() + "/second.xml";
    {
        // The inner scope closes the stream, so all bytes are written out before the loader opens
        // the file.
        std::ofstream out(in, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::shared_ptr<talvo::IXMLProfileType> p;
    try {
        p = talvo::Loadprofile(in);
    } catch (const std::exception&) {
        // Refusing an input is a normal result; a crash or any other exception type still ends the
        // run.
        return 0;
    }
    const std::string before = Content(*p);  // the getters may add their defaults
    p->SaveProfile(first);
    std::shared_ptr<talvo::IXMLProfileType> back;
    try {
        back = talvo::Loadprofile(first);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a saved profile does not load: %s\n", e.what());
        std::abort();
    }
    // Saved before Content touches the second profile, so the byte comparison sees loading and
    // saving alone, without anything the getters add.
    back->SaveProfile(second);
    if (ReadAll(first) != ReadAll(second)) {
        std::fprintf(stderr, "saving a loaded profile changes it\n");
        std::abort();
    }
    if (Content(*back) != before) {
        std::fprintf(stderr, "a saved profile reads differently\n");
        std::abort();
    }
    return 0;
}
