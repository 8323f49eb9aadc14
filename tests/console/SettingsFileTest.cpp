// settings.xml shared by the console, hand edits and other members' consoles: a
// save writes only what this console changed, and refuses when the file changed
// the same setting meanwhile.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <functional>
#include <random>
#include <regex>

#include "console/core/SettingsFile.h"
#include "core/Paths.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::console {
namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    std::string File() const { return app / "settings.xml"; }
    std::shared_ptr<IXMLProfileType> OnDisk() { return Loadprofile(File()); }
    // A hand edit: the file read, changed and written as an editor would.
    void HandEdit(const std::function<void(IXMLProfileType&)>& edit) {
        auto p = OnDisk();
        edit(*p);
        p->SaveProfile(File());
    }
    // The text of one element replaced as it stands in the file.
    void HandEditText(const std::string& from, const std::string& to) {
        std::string text = test::ReadAll(File());
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        test::WriteAll(File(), text.replace(at, from.size(), to));
    }

    test::TempDir app;
};

TEST_F(SettingsFileTest, AHandEditIsKeptAcrossAConsoleSave) {
    SettingsFile console = SettingsFile::Open(app.path());
    console.Profile()->Get_Server()->Get_Scanner_Time();  // what the console reads stays its own
    HandEdit([](IXMLProfileType& p) { p.Get_Server()->Set_Scanner_Time(45); });
    console.Profile()->Get_Server()->Set_Global_Sender_Id("OFFICE");
    const auto r = console.Save();
    EXPECT_EQ(r.outcome, SettingsFile::SaveResult::Saved) << r.text;
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Scanner_Time(), 45);
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Global_Sender_Id(), "OFFICE");
    EXPECT_EQ(console.Profile()->Get_Server()->Get_Scanner_Time(), 45);
}

TEST_F(SettingsFileTest, TwoConsolesKeepEachOthersChangesAndRefuseTheSameOne) {
    SettingsFile a = SettingsFile::Open(app.path());
    SettingsFile b = SettingsFile::Open(app.path());
    a.Profile()->Get_Server()->Set_Global_Sender_Id("FROM-A");
    ASSERT_TRUE(a.Save().Written());
    b.Profile()->Get_Server()->Set_SmsFolder("Done");
    ASSERT_TRUE(b.Save().Written());
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Global_Sender_Id(), "FROM-A");
    EXPECT_EQ(OnDisk()->Get_Server()->Get_SmsFolder(), "Done");

    // Both change the same setting: the later save is refused and says which.
    a.Profile()->Get_Server()->Set_Global_Sender_Id("AGAIN-A");
    ASSERT_TRUE(a.Save().Written());
    b.Profile()->Get_Server()->Set_Global_Sender_Id("FROM-B");
    b.Profile()->Get_Server()->Set_Proxy_Address("proxy.example.com");
    const auto r = b.Save();
    EXPECT_EQ(r.outcome, SettingsFile::SaveResult::Refused);
    EXPECT_EQ(r.conflicts, std::vector<std::string>{"server/global_sender_id"});
    EXPECT_NE(r.text.find("server/global_sender_id"), std::string::npos) << r.text;
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Global_Sender_Id(), "AGAIN-A");
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Proxy_Address(), "");
    // The refused console holds the file's settings; a change made again saves.
    EXPECT_EQ(b.Profile()->Get_Server()->Get_Global_Sender_Id(), "AGAIN-A");
    b.Profile()->Get_Server()->Set_Global_Sender_Id("FROM-B");
    EXPECT_TRUE(b.Save().Written());
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Global_Sender_Id(), "FROM-B");
}

// The marking rule lets a password be written plain by hand; the console seals what
// it reads. Neither counts as a change of the other, and what the console saves
// holds the hand-written value sealed, whether the console read it or not.
TEST_F(SettingsFileTest, APlainHandWrittenPasswordIsTheSealedOne) {
    SettingsFile::Open(app.path());  // the file with the defaults
    HandEdit([](IXMLProfileType& p) {
        p.Get_IMAP_connection()->Set_IMAPPassword("old secret");
        p.Get_Server()->Set_Service_password("old pass");
    });
    SettingsFile console = SettingsFile::Open(app.path());
    EXPECT_EQ(console.Profile()->Get_IMAP_connection()->Get_IMAPPassword(), "old secret");
    const std::string text = test::ReadAll(File());
    for (const char* key : {"imappassword", "service_password"}) {
        std::smatch sealed;
        const std::string element = std::string("<") + key + " encrypted=\"1\">[^<]*</" + key + ">";
        ASSERT_TRUE(std::regex_search(text, sealed, std::regex(element))) << text;
        HandEditText(sealed.str(), std::string("<") + key + ">HandPlain99 " + key + "</" + key + ">");
    }
    console.Profile()->Get_Server()->Set_Global_Sender_Id("OFFICE");
    ASSERT_TRUE(console.Save().Written());
    const std::string saved = test::ReadAll(File());
    EXPECT_EQ(saved.find("HandPlain99"), std::string::npos) << saved;
    for (const char* key : {"imappassword", "service_password"})
        EXPECT_NE(saved.find(std::string("<") + key + " encrypted=\"1\">"), std::string::npos) << saved;
    EXPECT_EQ(OnDisk()->Get_IMAP_connection()->Get_IMAPPassword(), "HandPlain99 imappassword");
    EXPECT_EQ(OnDisk()->Get_Server()->Get_Service_password(), "HandPlain99 service_password");
    EXPECT_EQ(console.Profile()->Get_IMAP_connection()->Get_IMAPPassword(), "HandPlain99 imappassword");
}

TEST_F(SettingsFileTest, OpeningADialogReadsTheFileAgain) {
    SettingsFile console = SettingsFile::Open(app.path());
    HandEdit([](IXMLProfileType& p) {
        p.Get_Server()->Set_Global_Sender_Id("HAND");
        auto list = p.Get_Modems()->Get_ModemList();
        list->GetModem(list->AddModem())->SetCOMName("/dev/ttyUSB3");
    });
    console.Refresh();
    EXPECT_EQ(console.Profile()->Get_Server()->Get_Global_Sender_Id(), "HAND");
    ASSERT_EQ(console.Profile()->Get_Modems()->Get_ModemList()->GetModemsCount(), 1);
    EXPECT_EQ(console.Profile()->Get_Modems()->Get_ModemList()->GetModem(0)->GetCOMName(), "/dev/ttyUSB3");
}

TEST_F(SettingsFileTest, NothingChangedWritesNothingAndAnUnreadableFileIsLeftAlone) {
    SettingsFile console = SettingsFile::Open(app.path());
    const std::string before = test::ReadAll(File());
    EXPECT_EQ(console.Save().outcome, SettingsFile::SaveResult::Unchanged);
    EXPECT_EQ(test::ReadAll(File()), before);

    test::WriteAll(File(), "<profile><server>");  // a hand edit left half done
    console.Profile()->Get_Server()->Set_Global_Sender_Id("OFFICE");
    const auto r = console.Save();
    EXPECT_EQ(r.outcome, SettingsFile::SaveResult::Failed);
    EXPECT_NE(r.text.find("cannot be read"), std::string::npos) << r.text;
    EXPECT_EQ(test::ReadAll(File()), "<profile><server>");
}

// Seeded: two writers change random settings of one file, one of them through the
// console; whatever only one changed ends up in the file, and a setting both changed
// differently refuses the save and leaves the file as the other wrote it.
TEST_F(SettingsFileTest, RandomChangesOfTwoWritersMerge) {
    const char* n = std::getenv("TALVO_FAULTS_N");
    const int rounds = n ? std::max(1, std::atoi(n)) : 100;
    const char* replay = std::getenv("TALVO_FAULTS_SEED");
    const unsigned seed = replay ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
    std::mt19937 rng(seed);
    std::printf("settings merge: seed %u, %d rounds (TALVO_FAULTS_SEED replays it)\n", seed, rounds);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rounds " + std::to_string(rounds) + ")");
    struct Key {
        const char* name;
        std::function<std::string(IXMLProfileType&)> get;
        std::function<void(IXMLProfileType&, const std::string&)> set;
    };
    const std::vector<Key> keys = {
        {"sender", [](IXMLProfileType& p) { return p.Get_Server()->Get_Global_Sender_Id(); },
         [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_Global_Sender_Id(v); }},
        {"folder", [](IXMLProfileType& p) { return p.Get_Server()->Get_SmsFolder(); },
         [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_SmsFolder(v); }},
        {"proxy", [](IXMLProfileType& p) { return p.Get_Server()->Get_Proxy_Password(); },
         [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_Proxy_Password(v); }},
        {"login", [](IXMLProfileType& p) { return p.Get_IMAP_connection()->Get_IMAPLogin(); },
         [](IXMLProfileType& p, const std::string& v) { p.Get_IMAP_connection()->Set_IMAPLogin(v); }},
        {"report", [](IXMLProfileType& p) { return p.Get_Reports()->GetReportEmail(); },
         [](IXMLProfileType& p, const std::string& v) { p.Get_Reports()->SetReportEmail(v); }},
        {"port", [](IXMLProfileType& p) { return std::to_string(p.Get_IMAP_connection()->Get_IMAPPort()); },
         [](IXMLProfileType& p, const std::string& v) { p.Get_IMAP_connection()->Set_IMAPPort(std::stoi(v)); }},
    };
    auto value = [&](const char* who) { return std::string(who) + std::to_string(rng() % 3 + 1); };
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove(File());
        SettingsFile console = SettingsFile::Open(app.path());
        std::map<std::string, std::string> base, mine, theirs;
        for (const Key& k : keys) base[k.name] = k.get(*console.Profile());
        mine = theirs = base;
        for (const Key& k : keys) {
            if (rng() % 2) mine[k.name] = std::string(k.name) == "port" ? std::to_string(100 + rng() % 3) : value("m");
            if (rng() % 2) theirs[k.name] = std::string(k.name) == "port" ? std::to_string(100 + rng() % 3) : value("t");
        }
        HandEdit([&](IXMLProfileType& p) {
            for (const Key& k : keys)
                if (theirs[k.name] != base[k.name]) k.set(p, theirs[k.name]);
        });
        // Half the time a changed login is written plain, as the marking rule lets a hand edit.
        if (theirs["login"] != base["login"] && rng() % 2)
            test::WriteAll(File(), std::regex_replace(test::ReadAll(File()),
                                                      std::regex("<imaplogin encrypted=\"1\">[^<]*</imaplogin>"),
                                                      "<imaplogin>" + theirs["login"] + "</imaplogin>"));
        for (const Key& k : keys)
            if (mine[k.name] != base[k.name]) k.set(*console.Profile(), mine[k.name]);
        bool conflict = false;
        for (const Key& k : keys)
            conflict |= mine[k.name] != base[k.name] && theirs[k.name] != base[k.name] && mine[k.name] != theirs[k.name];
        const std::string written = test::ReadAll(File());
        const auto r = console.Save();
        ASSERT_EQ(r.outcome == SettingsFile::SaveResult::Refused, conflict) << "round " << round << ": " << r.text;
        if (conflict) {
            ASSERT_EQ(test::ReadAll(File()), written) << "round " << round;
        }
        auto file = OnDisk();
        for (const Key& k : keys) {
            const std::string expected =
                conflict || mine[k.name] == base[k.name] ? theirs[k.name] : mine[k.name];
            ASSERT_EQ(k.get(*file), expected) << "round " << round << ", " << k.name;
            ASSERT_EQ(k.get(*console.Profile()), expected) << "round " << round << ", " << k.name;
        }
    }
}

// Two members' consoles save different settings at the same instants while a program
// reads the file: every save keeps the other's change, and no read meets half a file.
// The installation's folder is root's, so a member's console writes the file in
// place; run as root, the test runs its consoles and reader as another user.
TEST(SettingsFileRace, TwoWritersAndAReaderAtOnce) {
    constexpr int kRounds = 400;
    test::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string app = tmp / "app", file = tmp / "app/settings.xml", done = tmp / "done";
    ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
    SettingsFile::Open(app);  // the file with the defaults
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    std::vector<std::string> as;
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no account nobody";
        as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
              "--clear-groups"};
    } else {
        ASSERT_EQ(::chmod(app.c_str(), 0555), 0);  // the folder takes no new file
    }
    auto start = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = as;
        argv.push_back(SETTINGS_RACE_ACTOR);
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<test::TChildProcess>(argv, true);
    };
    // Its output up to its result line.
    auto result = [](test::TChildProcess& actor, std::string& said) {
        std::string line;
        while (actor.ReadLine(line, 120000)) {
            said += line + "\n";
            if (line.rfind("RESULT ", 0) == 0) return line;
        }
        return std::string("(no result)");
    };
    auto reader = start({"reader", app, done});
    std::string saidByReader, line;
    ASSERT_TRUE(reader->ReadLine(line, 60000) && line == "reading") << line;
    auto sender = start({"writer", app, "sender", std::to_string(kRounds)});
    auto folder = start({"writer", app, "folder", std::to_string(kRounds)});
    std::string saidBySender, saidByFolder;
    const std::string all = "RESULT saved " + std::to_string(kRounds) + " refused 0 failed 0";
    EXPECT_EQ(result(*sender, saidBySender), all) << saidBySender;
    EXPECT_EQ(result(*folder, saidByFolder), all) << saidByFolder;
    test::WriteAll(done, "");
    const std::string read = result(*reader, saidByReader);
    EXPECT_NE(read.find(" failed 0 backwards 0"), std::string::npos) << saidByReader;
    EXPECT_GE(std::atoi(read.c_str() + std::string("RESULT loads ").size()), 50) << read;

    ::chmod(app.c_str(), 0755);
    auto p = Loadprofile(file);
    EXPECT_EQ(p->Get_Server()->Get_Global_Sender_Id().rfind("sender-" + std::to_string(kRounds) + "-", 0), 0u);
    EXPECT_EQ(p->Get_Server()->Get_SmsFolder().rfind("folder-" + std::to_string(kRounds) + "-", 0), 0u);
}

}  // namespace
}  // namespace talvo::console
