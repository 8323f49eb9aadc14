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
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>

#include <pugixml.hpp>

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

// ---------------------------------------------------------------- seeded merge

// What the two writers and the file hold, as the merge should see it: groups of
// elements and values (a modem list by position), each side present or not.
struct Tree {
    bool group = false;
    std::string value;
    std::map<std::string, Tree> kids;
    bool operator==(const Tree&) const = default;
};
using Side = std::optional<Tree>;

// The three-way merge by its rules: what one side left as in the base takes the
// other's; both changed alike is no conflict; groups both changed (neither removed)
// merge element by element; anything else both changed is a conflict.
Side Merged(const Side& base, const Side& mine, const Side& theirs, bool& conflict) {
    if (mine == base) return theirs;
    if (theirs == base || mine == theirs) return mine;
    if (mine && theirs && mine->group && theirs->group && (!base || base->group)) {
        Tree out{true, "", {}};
        std::set<std::string> keys;
        for (const Tree* t : {&*mine, &*theirs})
            for (const auto& [k, v] : t->kids) keys.insert(k);
        for (const std::string& k : keys) {
            auto side = [&k](const Side& t) -> Side {
                if (!t) return std::nullopt;
                auto it = t->kids.find(k);
                return it == t->kids.end() ? Side() : Side(it->second);
            };
            if (Side m = Merged(side(base), side(mine), side(theirs), conflict)) out.kids[k] = *m;
        }
        return out;
    }
    conflict = true;
    return mine;
}

// One setting of the merge's generator: where it lies, how a writer reads and sets
// it, and what reading it gives when its element is missing.
struct MergeKey {
    std::string group, name;
    std::function<std::string(IXMLProfileType&)> get;
    std::function<void(IXMLProfileType&, const std::string&)> set;
    std::string missing;
    bool always;  // in every file (the six of old), else in the base or not
};

std::vector<MergeKey> MergeKeys() {
    using P = IXMLProfileType;
    using S = const std::string&;
    return {
        {"server", "global_sender_id", [](P& p) { return p.Get_Server()->Get_Global_Sender_Id(); },
         [](P& p, S v) { p.Get_Server()->Set_Global_Sender_Id(v); }, "", true},
        {"server", "sms_folder", [](P& p) { return p.Get_Server()->Get_SmsFolder(); },
         [](P& p, S v) { p.Get_Server()->Set_SmsFolder(v); }, "SMS", true},
        {"server", "proxy_password", [](P& p) { return p.Get_Server()->Get_Proxy_Password(); },
         [](P& p, S v) { p.Get_Server()->Set_Proxy_Password(v); }, "", true},
        {"IMAP_connection", "imaplogin", [](P& p) { return p.Get_IMAP_connection()->Get_IMAPLogin(); },
         [](P& p, S v) { p.Get_IMAP_connection()->Set_IMAPLogin(v); }, "", true},
        {"reports", "report_email", [](P& p) { return p.Get_Reports()->GetReportEmail(); },
         [](P& p, S v) { p.Get_Reports()->SetReportEmail(v); }, "", true},
        {"IMAP_connection", "imapport", [](P& p) { return std::to_string(p.Get_IMAP_connection()->Get_IMAPPort()); },
         [](P& p, S v) { p.Get_IMAP_connection()->Set_IMAPPort(std::stoi(v)); }, "143", true},
        {"server", "sms_gateway", [](P& p) { return p.Get_Server()->Get_Sms_GateWay(); },
         [](P& p, S v) { p.Get_Server()->Set_Sms_GateWay(v); }, "", false},
        {"server", "all_gateways", [](P& p) { return p.Get_Server()->Get_All_GateWays(); },
         [](P& p, S v) { p.Get_Server()->Set_All_GateWays(v); }, kDefaultAllGateways, false},
        {"reports", "users_for_report", [](P& p) { return p.Get_Reports()->GetUsersForReport(); },
         [](P& p, S v) { p.Get_Reports()->SetUsersForReport(v); }, "", false},
        {"GW_connection", "domain", [](P& p) { return p.Get_GW_connection()->Get_Domain(); },
         [](P& p, S v) { p.Get_GW_connection()->Set_Domain(v); }, "", false},
        {"ExchangeEWS_connection", "Url", [](P& p) { return p.Get_ExchangeEWS_connection()->Get_Url(); },
         [](P& p, S v) { p.Get_ExchangeEWS_connection()->Set_Url(v); }, "", false},
    };
}

// The three fields of a modem the generator writes, in the tree's order.
struct ModemFields {
    std::string com, phone, enabled;
};
Tree ModemTree(const ModemFields& m) {
    Tree t{true, "", {}};
    t.kids["COM_name"] = {false, m.com, {}};
    t.kids["enabled"] = {false, m.enabled, {}};
    t.kids["phone_number"] = {false, m.phone, {}};
    return t;
}
std::string ModemKey(size_t i) { return "modem#" + std::to_string(i + 100); }  // sorts by position
void AddModem(IXMLModemListType& list, const ModemFields& f) {
    auto m = list.GetModem(list.AddModem());
    m->SetCOMName(f.com);
    m->SetPhoneNumber(f.phone);
    m->SetEnabled(f.enabled == "true");
}

// Seeded: two writers change random settings of one file, one of them through the
// console: values of settings every file holds, settings that only one side has
// (added to the base by one writer, or removed from it by hand), whole groups, and
// the modem list (a field changed, a modem added, the last or any other removed).
// Whatever only one changed ends up in the file; a setting both changed differently
// refuses the save and leaves the file as the other wrote it.
TEST_F(SettingsFileTest, RandomChangesOfTwoWritersMerge) {
    const char* n = std::getenv("TALVO_FAULTS_N");
    const int rounds = n ? std::max(1, std::atoi(n)) : 100;
    const char* replay = std::getenv("TALVO_FAULTS_SEED");
    const unsigned seed = replay ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
    std::mt19937 rng(seed);
    std::printf("settings merge: seed %u, %d rounds (TALVO_FAULTS_SEED replays it)\n", seed, rounds);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rounds " + std::to_string(rounds) + ")");
    auto chance = [&rng](int outOf) { return rng() % static_cast<unsigned>(outOf) == 0; };
    const std::vector<MergeKey> keys = MergeKeys();
    // What came up, for the summary: a generator that no longer reaches a case says so.
    std::map<std::string, int> seen;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Tree base{true, "", {}};
        auto leaf = [](Tree& root, const std::string& group, const std::string& name) -> Tree& {
            Tree& g = root.kids[group];
            g.group = true;
            return g.kids[name];
        };
        auto unset = [](Tree& root, const std::string& group, const std::string& name) {
            auto g = root.kids.find(group);
            if (g != root.kids.end()) g->second.kids.erase(name);
        };
        // The base: the six always, each other setting half the time, 0 to 2 modems.
        {
            auto p = Newprofile();
            for (const MergeKey& k : keys) {
                if (!k.always && chance(2)) continue;
                const std::string v = k.name == "imapport" ? "110" : "b-" + k.name;
                k.set(*p, v);
                leaf(base, k.group, k.name) = {false, v, {}};
            }
            auto list = p->Get_Modems()->Get_ModemList();
            Tree& modems = base.kids["modems"];
            modems = {true, "", {}};
            modems.kids["modem_list"] = {true, "", {}};
            const int count = static_cast<int>(rng() % 3);
            for (int i = 0; i < count; ++i) {
                const ModemFields m{"COM" + std::to_string(i + 1), "+4179" + std::to_string(i), "true"};
                AddModem(*list, m);
                modems.kids["modem_list"].kids[ModemKey(static_cast<size_t>(i))] = ModemTree(m);
            }
            std::filesystem::remove(File());
            p->SaveProfile(File());
        }
        SettingsFile console = SettingsFile::Open(app.path());
        Tree mine = base, theirs = base;
        auto value = [&rng](const char* who) { return std::string(who) + std::to_string(rng() % 3 + 1); };
        auto newValue = [&](const MergeKey& k, const char* who) {
            return k.name == "imapport" ? std::to_string(100 + rng() % 3) : value(who);
        };
        auto has = [](const Tree& root, const MergeKey& k) {
            auto g = root.kids.find(k.group);
            return g != root.kids.end() && g->second.kids.count(k.name);
        };

        // Theirs: a hand edit through the typed interface, then removals in the text.
        std::vector<std::pair<std::string, std::string>> removed;  // group, element ("" the group)
        std::optional<size_t> modemRemoved;
        HandEdit([&](IXMLProfileType& p) {
            for (const MergeKey& k : keys) {
                // A setting of the base is changed or (by hand) removed, one it lacks added.
                const unsigned what = rng() % 4;
                if (!k.always && has(base, k) && what == 1) {
                    removed.emplace_back(k.group, k.name);
                } else if (what == 0) {
                    const std::string v = newValue(k, "t");
                    k.set(p, v);
                    leaf(theirs, k.group, k.name) = {false, v, {}};
                }
            }
            Tree& list = theirs.kids["modems"].kids["modem_list"];
            auto modems = p.Get_Modems()->Get_ModemList();
            const size_t count = list.kids.size();
            switch (rng() % 5) {
                case 0:
                    if (count) {
                        const size_t i = rng() % count;
                        const std::string v = value("+4178");
                        modems->GetModem(static_cast<int32_t>(i))->SetPhoneNumber(v);
                        list.kids[ModemKey(i)].kids["phone_number"].value = v;
                    }
                    break;
                case 1: {
                    const ModemFields m{value("COM7"), value("+4177"), "false"};
                    AddModem(*modems, m);
                    list.kids[ModemKey(count)] = ModemTree(m);
                    break;
                }
                case 2:
                    if (count) modemRemoved = rng() % count;
                    break;
                default:
                    break;
            }
        });
        if (!removed.empty() || modemRemoved) {
            pugi::xml_document doc;
            ASSERT_TRUE(doc.load_file(File().c_str(), pugi::parse_default | pugi::parse_declaration));
            pugi::xml_node root = doc.document_element();
            for (const auto& [group, name] : removed) {
                // Now and then the whole group goes, when it holds nothing the six need.
                const bool whole = group != "server" && group != "reports" && chance(2);
                if (whole) {
                    root.remove_child(group.c_str());
                    theirs.kids.erase(group);
                } else {
                    root.child(group.c_str()).remove_child(name.c_str());
                    unset(theirs, group, name);
                }
                ++seen[whole ? "groups removed" : "settings removed"];
            }
            if (modemRemoved) {
                pugi::xml_node list = root.child("modems").child("modem_list");
                pugi::xml_node m = list.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
                for (size_t i = 0; i < *modemRemoved; ++i) m = m.next_sibling("modem");
                list.remove_child(m);
                Tree& t = theirs.kids["modems"].kids["modem_list"];
                std::map<std::string, Tree> shifted;
                size_t i = 0;
                for (auto& [k, v] : t.kids)
                    if (i++ != *modemRemoved) shifted[ModemKey(shifted.size())] = v;
                t.kids = shifted;
                ++seen["modems removed by hand"];
            }
            ASSERT_TRUE(doc.save_file(File().c_str(), "  "));
        }
        // Half the time a changed login is written plain, as the marking rule lets a hand edit.
        if (leaf(theirs, "IMAP_connection", "imaplogin") != leaf(base, "IMAP_connection", "imaplogin") && chance(2))
            test::WriteAll(File(), std::regex_replace(test::ReadAll(File()),
                                                      std::regex("<imaplogin encrypted=\"1\">[^<]*</imaplogin>"),
                                                      "<imaplogin>" + leaf(theirs, "IMAP_connection", "imaplogin").value +
                                                          "</imaplogin>"));

        // Mine: the console, through its profile. It reads only what it changes, so
        // that a setting only the file got is missing here.
        IXMLProfileType& mp = *console.Profile();
        for (const MergeKey& k : keys) {
            if (!chance(4)) continue;
            const std::string v = newValue(k, "m");
            k.set(mp, v);
            leaf(mine, k.group, k.name) = {false, v, {}};
        }
        if (chance(2)) {
            Tree& list = mine.kids["modems"].kids["modem_list"];
            auto modems = mp.Get_Modems()->Get_ModemList();
            const size_t count = list.kids.size();
            if (count && chance(2)) {
                const size_t i = rng() % count;
                const std::string v = value("+4176");
                modems->GetModem(static_cast<int32_t>(i))->SetPhoneNumber(v);
                list.kids[ModemKey(i)].kids["phone_number"].value = v;
            } else if (count && chance(2)) {
                // The modem dialog writes the list anew, without its last modem.
                std::vector<ModemFields> kept;
                for (size_t i = 0; i + 1 < count; ++i) {
                    auto m = modems->GetModem(static_cast<int32_t>(i));
                    kept.push_back({m->GetCOMName(), m->GetPhoneNumber(), m->GetEnabled() ? "true" : "false"});
                }
                modems->ClearModems();
                for (const ModemFields& f : kept) AddModem(*modems, f);
                list.kids.erase(ModemKey(count - 1));
            } else {
                const ModemFields f{value("COM8"), value("+4175"), "true"};
                AddModem(*modems, f);
                list.kids[ModemKey(count)] = ModemTree(f);
            }
        }

        for (const MergeKey& k : keys) {
            if (!has(base, k) && has(theirs, k) && !has(mine, k)) ++seen["settings only theirs added"];
            if (!has(base, k) && has(mine, k) && !has(theirs, k)) ++seen["settings only mine added"];
        }
        bool conflict = false;
        const Side expected = Merged(base, mine, theirs, conflict);
        ++seen[conflict ? "saves refused" : "saves merged"];
        const std::string written = test::ReadAll(File());
        const auto r = console.Save();
        ASSERT_EQ(r.outcome == SettingsFile::SaveResult::Refused, conflict) << r.text;
        if (conflict) {
            ASSERT_EQ(test::ReadAll(File()), written);
        }

        // The file, and the console after its save, hold the merge (or theirs).
        const Tree& want = conflict ? theirs : *expected;
        auto file = OnDisk();
        for (IXMLProfileType* p : {file.get(), console.Profile().get()}) {
            for (const MergeKey& k : keys) {
                auto g = want.kids.find(k.group);
                const bool present = g != want.kids.end() && g->second.kids.count(k.name);
                ASSERT_EQ(k.get(*p), present ? g->second.kids.at(k.name).value : k.missing)
                    << k.group << "/" << k.name << (p == file.get() ? " in the file" : " in the console");
            }
            const Tree& list = want.kids.at("modems").kids.at("modem_list");
            auto modems = p->Get_Modems()->Get_ModemList();
            ASSERT_EQ(static_cast<size_t>(modems->GetModemsCount()), list.kids.size());
            size_t i = 0;
            for (const auto& [key, modem] : list.kids) {
                auto m = modems->GetModem(static_cast<int32_t>(i++));
                ASSERT_EQ(m->GetCOMName(), modem.kids.at("COM_name").value) << key;
                ASSERT_EQ(m->GetPhoneNumber(), modem.kids.at("phone_number").value) << key;
                ASSERT_EQ(m->GetEnabled() ? "true" : "false", modem.kids.at("enabled").value) << key;
            }
        }
    }
    std::string summary;
    for (const auto& [what, count] : seen) summary += ", " + std::to_string(count) + " " + what;
    std::printf("settings merge: seed %u: %d rounds%s\n", seed, rounds, summary.c_str());
    // At a count where each case comes up every time, one that did not is a generator that rotted.
    if (rounds >= 50) {
        for (const char* what : {"saves refused", "saves merged", "settings only theirs added", "settings only mine added",
                                 "settings removed", "groups removed", "modems removed by hand"})
            EXPECT_GT(seen[what], 0) << what << " never came up";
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
