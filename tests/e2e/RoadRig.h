#pragma once
// The private installation every whole-program road test of relaygate starts
// from: the program in its folder, the registry entry, the mail transport's CA
// and time-out, a fresh database with alice as user, and relaygate as a process
// watched through its log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Installation.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "mail/MailProvider.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {

// A profile with a one-second scan, the debug log, the given mail connection type
// and gateway with its account, and requests moved into "SMS".
inline std::shared_ptr<IXMLProfileType> RoadProfile(TProviderType connectionType, const std::string& gatewayUrl) {
    auto p = Newprofile();
    p->SetDefault();
    auto server = p->Get_Server();
    server->Set_Scanner_Time(1);
    server->SetLogLevel(llDebug);
    server->Set_Mail_Connection_Type(connectionType);
    server->Set_Sms_GateWay(gatewayUrl);
    server->Set_All_GateWays(gatewayUrl);
    server->Set_Service_login("acme");
    server->Set_Service_password("s3cret");
    server->Set_Global_Sender_Id("ACME");
    server->Set_IsNeedDeleteSMS(0);
    server->Set_SmsFolder("SMS");
    return p;
}

// The shipped reply pages in the installation's folder "Templates".
inline void CopyTemplates(const std::string& appDir, const std::string& sourceDir) {
    std::filesystem::create_directories(appDir + "/Templates");
    for (const auto& e : std::filesystem::directory_iterator(sourceDir + "/templates"))
        std::filesystem::copy_file(e.path(), appDir + "/Templates/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
}

struct InstallationSetting {
    std::string section, key, value;
};

class RelaygateRig : public ::testing::Test {
protected:
    // The installation of the relaygate program trusting caFile, with further
    // settings, and its database.
    void SetUpRig(const std::string& program, const std::string& caFile,
                  const std::vector<InstallationSetting>& more = {}) {
        namespace fs = std::filesystem;
        fs::create_directories(appDir);
        fs::copy_file(program, appDir + "/relaygate");
        fs::permissions(appDir + "/relaygate", fs::perms::owner_all, fs::perm_options::add);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        Installation installation(appDir);
        installation.Set("Mail", "TrustedCAFile", caFile);
        installation.Set("Mail", "Timeout", "10");
        for (const auto& s : more) installation.Set(s.section, s.key, s.value);
        installation.Apply();

        fb::UseEngineFolder(appDir + "/firebird");
        db = std::make_unique<TestConnection>(appDir);
        ASSERT_TRUE(db->ConnectToDB()) << (db->errors.empty() ? "" : db->errors.back());
        ASSERT_TRUE(db->AddUser("alice@example.test", "Alice", 10, 30, "", "alice", "", "", "", 0));
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        if (relaygate) {
            relaygate->Signal(SIGTERM);
            WaitUntil([&] { return relaygate->Exited(); }, 10s, 50ms);
            relaygate->Terminate();
        }
    }

    void Start() {
        using namespace std::chrono_literals;
        relaygate = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/relaygate"}, false);
        ASSERT_TRUE(LogHas("[INFO]  Service started", 90s)) << Log();
    }
    // Waits for n more completed read-mail ticks.
    bool Ticks(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        using namespace std::chrono_literals;
        const size_t start = Count(Log(), "ReadMailTimer Tick");
        return WaitUntil([&] { return Count(Log(), "ReadMailTimer Tick") >= start + n + 1; }, limit, 50ms);
    }
    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }
    bool LogHas(const std::string& t, std::chrono::milliseconds limit) {
        using namespace std::chrono_literals;
        return WaitUntil([&] { return Log().find(t) != std::string::npos; }, limit, 50ms);
    }
    static size_t Count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    std::unique_ptr<TestConnection> db;
    std::unique_ptr<TChildProcess> relaygate;
};

}  // namespace talvo::test
