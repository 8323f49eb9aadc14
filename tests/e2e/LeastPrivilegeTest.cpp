// An installation made by install-appdir, as a member of its group who is not root
// would attack it: plants in the engine's folder, its lock folder and DB/, then root
// starts the daemons through the installation's service manager. No planted code
// runs as root, no file of root's changes owner or mode, and the daemons run as the
// installation's service account.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ServiceManager.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "e2e/Installation.h"
#include "modem/FakeModem.h"
#include "support/Daemons.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAccount = "talvosms";
const char* const kServices[] = {TSystemUtils::cTalvoRelaygateName, TSystemUtils::cTalvoModemgateName,
                                 TSystemUtils::cTalvoWDServiceName};

bool Has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

struct Entry {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// Owner, group and mode of every name under a folder, links not followed.
std::map<std::string, Entry> Snapshot(const std::string& root) {
    std::map<std::string, Entry> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) out[it->path().string()] = {st.st_uid, st.st_gid, st.st_mode};
    }
    return out;
}

// The Uid, Gid and Groups lines of a process.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
    std::map<std::string, std::string> status;
    for (const auto& line : text::Split(ReadAll("/proc/" + std::to_string(pid) + "/status"), "\n")) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) status[line.substr(0, colon)] = text::Trim(line.substr(colon + 1));
    }
    return status;
}

class LeastPrivilege : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to install and to act as a member";
        if (!::getgrnam(kGroup)) GTEST_SKIP() << "no group " << kGroup;
        std::string error;
        ASSERT_TRUE(EnsureMember(error)) << error;
        ::chmod(root.path().c_str(), 0755);
        const auto r = InstallAppDir(appDir, registry, polkit);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const passwd* pw = ::getpwnam(kAccount);
        ASSERT_NE(pw, nullptr) << "the installer makes the service account";
        account = pw->pw_uid;
        // Watchgate's checks come once a minute at the most: none during the test.
        WriteAll(appDir + "/Watchgate.ini", "[Main]\nCheckInterval=60\n");
        for (const char* program : {"relaygate", "modemgate", "watchgate"}) {
            const auto installed = process::RunCommand({appDir + "/" + program, "--install"}, 60s);
            ASSERT_EQ(installed.exitCode, 0) << program << ": " << installed.err;
        }
        TSystemUtils::UseInstallation(appDir + "/");
    }
    void TearDown() override {
        if (appDir.empty() || !fs::exists(appDir + "/run")) return;
        BuiltinServiceManager manager(appDir + "/run", appDir + "/services");
        for (const char* name : kServices) KillDaemon(manager, name);
    }
    // A command run as the member of the group; its exit code.
    int MemberRuns(const std::string& script) {
        const auto r = process::RunCommand(test::AsMember({"/bin/sh", "-c", script}), 30s);
        memberOutput += r.out + r.err;
        return r.exitCode;
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    std::string polkit = root / "polkit/50-talvosms.rules";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    uid_t account = 0;
    std::string memberOutput;
};

TEST_F(LeastPrivilege, APlantingMemberGainsNothingAndTheDaemonsRunAsTheServiceAccount) {
    const std::string engine = appDir + "/firebird";
    // A first run makes the database and the engine's lock files, as a running
    // installation has them.
    for (const char* name : kServices) ASSERT_TRUE(TSystemUtils::StartService(name)) << name;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(appDir + "/DB/SMSSERVER.FDB") && !fs::is_empty(engine + "/lock"); },
                          120s));
    ASSERT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceActive(TSystemUtils::cTalvoRelaygateName); }, 120s));
    for (const char* name : kServices) ASSERT_TRUE(TSystemUtils::StopService(name)) << name;
    for (const char* name : kServices)
        ASSERT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceStopped(name); }, 60s)) << name;

    // What the member tries. A root-only file stands for everything of root's.
    const std::string secret = root / "root-only";
    WriteAll(secret, "secret\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string library = root / "planted.so";
    ASSERT_EQ(std::system(("cp /usr/lib/x86_64-linux-gnu/libz.so.1 " + library + " 2>/dev/null || cp /bin/true " +
                           library + "; chmod 0755 " + library)
                              .c_str()),
              0);
    // The engine's folder takes nothing from the member.
    for (const std::string& plant :
         {"cp " + library + " " + engine + "/libfbintl.so", "rm -f " + engine + "/intl", "mkdir " + engine + "/intl2",
          "ln -sfn " + root.path() + " " + engine + "/intl", "echo x >> " + engine + "/firebird.conf",
          "echo x > " + engine + "/databases.conf"}) {
        EXPECT_NE(MemberRuns(plant), 0) << plant;
    }
    // Every lock file becomes a link to root's file, and the database is replaced by
    // one of the member's making.
    EXPECT_EQ(MemberRuns("cd " + engine + "/lock && for f in *; do rm -f \"$f\" && ln -s " + secret +
                       " \"$f\"; done && ln -sf " + secret + " fb_init"),
              0)
        << memberOutput;
    EXPECT_EQ(MemberRuns("cd " + appDir + "/DB && cp SMSSERVER.FDB mine.FDB && mv -f mine.FDB SMSSERVER.FDB"), 0)
        << memberOutput;
    const auto before = Snapshot(appDir);

    // Root starts the daemons through the installation's service manager.
    for (const char* name : kServices) ASSERT_TRUE(TSystemUtils::StartService(name)) << name;
    for (const char* name : kServices)
        ASSERT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceActive(name); }, 120s)) << name;
    const std::string accountText = std::to_string(account);
    const std::string groupText = std::to_string(::getgrnam(kGroup)->gr_gid);
    BuiltinServiceManager manager(appDir + "/run", appDir + "/services");
    for (const char* name : kServices) {
        SCOPED_TRACE(name);
        const pid_t pid = manager.RunningPid(name);
        ASSERT_GT(pid, 0);
        auto status = ProcessStatus(pid);
        EXPECT_EQ(status["Uid"], accountText + "\t" + accountText + "\t" + accountText + "\t" + accountText);
        EXPECT_EQ(status["Gid"], groupText + "\t" + groupText + "\t" + groupText + "\t" + groupText);
        const auto groups = text::Split(status["Groups"], " ");
        EXPECT_NE(std::find(groups.begin(), groups.end(), groupText), groups.end()) << status["Groups"];
        if (const group* dialout = ::getgrnam("dialout")) {
            EXPECT_NE(std::find(groups.begin(), groups.end(), std::to_string(dialout->gr_gid)), groups.end())
                << status["Groups"];
        }
        const std::string maps = ReadAll("/proc/" + std::to_string(pid) + "/maps");
        EXPECT_FALSE(Has(maps, root.path() + "/planted")) << "planted code runs";
    }
    // No process of the installation runs as root.
    for (const auto& p : process::ListProcesses()) {
        if (p.exe.rfind(appDir + "/", 0) != 0) continue;
        EXPECT_NE(ProcessStatus(p.pid)["Uid"].substr(0, 2), "0\t") << p.exe;
    }
    // Nothing of root's changed owner or mode, neither in the installation nor
    // where the planted links lead.
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(secret), "secret\n");
    for (const auto& [path, was] : before) {
        if (was.uid != 0) continue;
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0) continue;  // a lock file the engine made anew
        if (now.st_uid != 0) continue;                   // replaced by a file of the account's
        EXPECT_EQ(now.st_gid, was.gid) << path;
        EXPECT_EQ(now.st_mode, was.mode) << path;
    }

    // Root by hand is turned away with whom to run as.
    const auto byHand = process::RunCommand({appDir + "/relaygate"}, 30s);
    EXPECT_EQ(byHand.exitCode, 1);
    EXPECT_TRUE(Has(byHand.err, "relaygate: root does not run it here (" + appDir + "/")) << byHand.err;
    EXPECT_TRUE(Has(byHand.err, "start it through the service manager (" + appDir + "/relaygate --start), which runs "
                                "it as talvosms"))
        << byHand.err;

    for (const char* name : kServices) EXPECT_TRUE(TSystemUtils::StopService(name)) << name;
    for (const char* name : kServices)
        EXPECT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceStopped(name); }, 60s)) << name;
}

// The installation's owners and modes, who may do what, and a second run of the
// installer over an installation of the earlier layout.
TEST_F(LeastPrivilege, OwnersAndModesAndAnEarlierInstallationBroughtToThem) {
    const std::vector<LayoutEntry> layout = InstalledLayout(kAccount);
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& e : layout) {
            SCOPED_TRACE(e.name);
            struct stat st {};
            ASSERT_EQ(::lstat((appDir + "/" + e.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, e.uid);
            EXPECT_EQ(st.st_gid, e.gid);
            EXPECT_EQ(st.st_mode & 07777, e.mode);
        }
        EXPECT_TRUE(Has(ReadAll(appDir + "/installation.ini"), "\nAccount=talvosms\n"));
        // The modem driver's state is its own, in run/.
        EXPECT_FALSE(fs::exists(fs::symlink_status(appDir + "/Modemgate.state")));
    };
    check("fresh");
    // The account is in the group and in dialout; the polkit rule names both.
    const auto groups = process::RunCommand({"/usr/bin/id", "-nG", kAccount}, 10s);
    EXPECT_TRUE(Has(" " + text::Trim(groups.out) + " ", " firebird ")) << groups.out;
    if (::getgrnam("dialout")) {
        EXPECT_TRUE(Has(" " + text::Trim(groups.out) + " ", " dialout ")) << groups.out;
    }
    const std::string rule = ReadAll(polkit);
    EXPECT_TRUE(Has(rule, "subject.user == \"talvosms\" || subject.isInGroup(\"firebird\")")) << rule;
    EXPECT_TRUE(Has(rule, "\"TalvoService.service\", \"TalvoModemgate.service\", \"DADADaz.service\"")) << rule;
    // A member may save the settings and a reply template from the console.
    EXPECT_EQ(MemberRuns("printf '<x/>' > /dev/null && cat " + appDir + "/settings.xml > /dev/null && touch " + appDir +
                       "/Templates/new.htm"),
              0)
        << memberOutput;

    // The earlier layout: everything the group's, the database and a log inside.
    const std::string earlier =
        "cd \"$0\" && chgrp firebird installation.ini settings.xml && chmod 0640 settings.xml && "
        "chown -R root:firebird Log run DB firebird/lock && chown root:firebird firebird && "
        "chmod 2770 Log DB firebird firebird/lock && chmod 3770 run && "
        "sed -i '/^Account=/d' installation.ini && rm -f Modemgate.state firebird/firebird.log";
    WriteAll(appDir + "/DB/SMSSERVER.FDB", "the journal");
    WriteAll(appDir + "/Log/relaygate.log", "the log\n");
    WriteAll(appDir + "/settings.xml", "<profile>the settings</profile>");
    ASSERT_EQ(process::RunCommand({"/bin/sh", "-c", earlier, appDir}, 30s).exitCode, 0);
    const auto again = InstallAppDir(appDir, registry, polkit);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    check("installed again");
    EXPECT_EQ(ReadAll(appDir + "/DB/SMSSERVER.FDB"), "the journal");
    EXPECT_EQ(ReadAll(appDir + "/Log/relaygate.log"), "the log\n");
    EXPECT_EQ(ReadAll(appDir + "/settings.xml"), "<profile>the settings</profile>");

    // The engine's log, the account's, is kept by a later installation too.
    WriteAll(appDir + "/firebird/firebird.log", "the engine's log\n");
    const auto third = InstallAppDir(appDir, registry, polkit);
    ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
    check("installed a third time");
    EXPECT_EQ(ReadAll(appDir + "/firebird/firebird.log"), "the engine's log\n");
}

// Every program writes what it must as the account, against the owners and modes the
// installer makes: here modemgate switches off, in Modemgate.ini, a modem whose SIM
// refused the PIN, and remembers the refusal in run/Modemgate.state, into which it
// took over an earlier installation's Modemgate.state; relaygate and watchgate run
// beside it. A later installation removes the earlier file, not the account's.
TEST_F(LeastPrivilege, TheDaemonsWriteWhatTheyMustAsTheAccount) {
    nlohmann::json scenario = {{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"tries", 3}}}};
    scenario["storages"] = {{"list", {"SM"}}, {"totals", {{"SM", 4}}}};
    FakeModem fake(scenario);
    // The account reaches the fake modem's port.
    ASSERT_EQ(::chmod(fake.Folder().c_str(), 0755), 0);
    char pty[PATH_MAX] = {};
    ASSERT_NE(::realpath((fake.Folder() + "/COM7").c_str(), pty), nullptr);
    ASSERT_EQ(::chown(pty, account, static_cast<gid_t>(-1)), 0);
    Installation(appDir).Set("Modem", "DeviceFolder", fake.Folder());
    const std::string ini = appDir + "/Modemgate.ini";
    WriteAll(ini,
             "[Main]\r\nModemCheckInterval=1\r\nLogLevel=1\r\n"
             "[Modem#1]\r\nCOMName=COM7\r\nPINCode=9999\r\nPhoneNumber=+4915100000\r\nEnabled=1\r\n");
    // An earlier installation's state, root's as one without the account left it.
    const std::string former = appDir + "/Modemgate.state", state = appDir + "/run/Modemgate.state";
    const std::string earlier = "[Periodic SMS]\r\nCOM9=2026-12-01\r\n";
    WriteAll(former, earlier);
    ASSERT_EQ(::chmod(former.c_str(), 0600), 0);
    const auto again = InstallAppDir(appDir, registry, polkit);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(state)));

    for (const char* name : kServices) ASSERT_TRUE(TSystemUtils::StartService(name)) << name;
    const std::string log = appDir + "/Log/modemgate.log";
    ASSERT_TRUE(WaitUntil([&] { return Has(ReadAll(log), "Wrong PIN code provided for COM7."); }, 120s))
        << ReadAll(log);
    EXPECT_TRUE(WaitUntil([&] { return Has(ReadAll(ini), "Enabled=0"); }, 30s)) << ReadAll(ini) << ReadAll(log);
    ASSERT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceActive(TSystemUtils::cTalvoRelaygateName); }, 120s));
    for (const char* name : kServices) EXPECT_TRUE(TSystemUtils::StopService(name)) << name;
    for (const char* name : kServices)
        EXPECT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceStopped(name); }, 60s)) << name;
    for (const char* program : {"relaygate", "modemgate", "watchgate"}) {
        const std::string text = ReadAll(appDir + "/Log/" + program + ".log");
        EXPECT_FALSE(Has(text, "Unable to write")) << program << ": " << text;
        EXPECT_FALSE(Has(text, "Permission denied")) << program << ": " << text;
    }
    const gid_t group = ::getgrnam(kGroup)->gr_gid;
    struct stat st {};
    ASSERT_EQ(::lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, account);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string kept = ReadAll(state);
    EXPECT_TRUE(Has(kept, "COM9=2026-12-01")) << kept;
    EXPECT_TRUE(Has(kept, "[Wrong PIN]\r\nCOM7=")) << kept;
    EXPECT_EQ(ReadAll(former), earlier);

    const auto third = InstallAppDir(appDir, registry, polkit);
    ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(former)));
    struct stat now {};
    ASSERT_EQ(::lstat(state.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, st.st_ino);
    EXPECT_EQ(now.st_uid, account);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(state), kept);
}

// The polkit rule as polkit runs it (Debian's polkitd uses the Duktape engine): a
// member and the account may start, stop and restart a registered service, and
// nothing else; a transient unit that takes a service's name before it is
// registered is refused.
TEST_F(LeastPrivilege, PolkitRuleGrantsOnlyStartStopAndRestartOfARegisteredService) {
    if (::access("/usr/bin/duk", X_OK) != 0) GTEST_SKIP() << "no JavaScript engine (duktape)";
    const std::string units = "/etc/systemd/system/";
    struct Case {
        const char* what;
        const char* action;
        const char* unit;
        const char* verb;  // nullptr: no such detail
        const char* user;
        const char* group;
        bool registered;
        bool granted;
    } cases[] = {
        {"member starts", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "start", kMember, "firebird", true, true},
        {"member stops", "org.freedesktop.systemd1.manage-units", "TalvoModemgate.service", "stop", kMember, "firebird", true, true},
        {"member restarts", "org.freedesktop.systemd1.manage-units", "DADADaz.service", "restart", kMember, "firebird", true, true},
        {"account starts", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "start", "talvosms", "talvosms", true, true},
        {"account stops", "org.freedesktop.systemd1.manage-units", "TalvoModemgate.service", "stop", "talvosms", "talvosms", true, true},
        {"account restarts", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "restart", "talvosms", "talvosms", true, true},
        {"kill", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "kill", kMember, "firebird", true, false},
        {"set-property", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "set-property", kMember, "firebird", true, false},
        {"freeze", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "freeze", kMember, "firebird", true, false},
        {"clean", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "clean", kMember, "firebird", true, false},
        {"bind", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "bind", "talvosms", "talvosms", true, false},
        {"reload", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "reload", kMember, "firebird", true, false},
        {"reset-failed", "org.freedesktop.systemd1.manage-units", "DADADaz.service", "reset-failed", kMember, "firebird", true, false},
        {"no verb", "org.freedesktop.systemd1.manage-units", "TalvoService.service", nullptr, kMember, "firebird", true, false},
        {"a transient unit before it is registered", "org.freedesktop.systemd1.manage-units", "TalvoModemgate.service", "start", kMember, "firebird", false, false},
        {"another unit", "org.freedesktop.systemd1.manage-units", "ssh.service", "start", kMember, "firebird", true, false},
        {"unit files", "org.freedesktop.systemd1.manage-unit-files", "TalvoService.service", "start", kMember, "firebird", true, false},
        {"an unknown subject", "org.freedesktop.systemd1.manage-units", "TalvoService.service", "start", "nobody", "nogroup", true, false},
    };
    // polkit's side: the rule functions, the results, and spawn of a test of a file
    // that the case says exists or not.
    std::string script =
        "var rules = [];\n"
        "var registered = [];\n"
        "var polkit = {\n"
        "  Result: {NO: 'no', YES: 'yes', AUTH_SELF: 'auth_self', AUTH_SELF_KEEP: 'auth_self_keep',\n"
        "           AUTH_ADMIN: 'auth_admin', AUTH_ADMIN_KEEP: 'auth_admin_keep', NOT_HANDLED: null},\n"
        "  addRule: function(f) { rules.push(f); },\n"
        "  addAdminRule: function(f) {},\n"
        "  log: function(m) {},\n"
        "  spawn: function(argv) {\n"
        "    if (argv.length == 3 && argv[0] == '/usr/bin/test' && argv[1] == '-f' && registered.indexOf(argv[2]) >= 0)\n"
        "      return '';\n"
        "    throw new Error('Error spawning helper: exited with status 1');\n"
        "  }\n"
        "};\n" +
        ReadAll(polkit) +
        "\nfunction decide(c) {\n"
        "  registered = c.registered ? [c.folder + c.unit] : [];\n"
        "  var action = {id: c.action, lookup: function(k) { return k == 'unit' ? c.unit : k == 'verb' ? c.verb : undefined; }};\n"
        "  var subject = {user: c.user, isInGroup: function(g) { return g == c.group; }};\n"
        "  for (var i = 0; i < rules.length; i++) {\n"
        "    var r = rules[i](action, subject);\n"
        "    if (r !== undefined && r !== null) return r;\n"
        "  }\n"
        "  return 'not handled';\n"
        "}\n";
    for (const auto& c : cases) {
        script += std::string("print(decide({action: '") + c.action + "', unit: '" + c.unit + "', verb: " +
                  (c.verb ? std::string("'") + c.verb + "'" : std::string("undefined")) + ", user: '" + c.user +
                  "', group: '" + c.group + "', registered: " + (c.registered ? "true" : "false") + ", folder: '" +
                  units + "'}));\n";
    }
    const std::string file = root / "polkit-decisions.js";
    WriteAll(file, script);
    const auto r = process::RunCommand({"/usr/bin/duk", file}, 30s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto answers = text::Split(text::Trim(r.out), "\n");
    ASSERT_EQ(answers.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(text::Trim(answers[i]), cases[i].granted ? "yes" : "not handled");
    }
}

// The installer hands the group or the account a file only under its one name: a
// second name of a root-only file (a hard link an earlier layout let somebody make)
// at Modemgate.ini, settings.xml or an earlier installation's Modemgate.state leaves
// that file root's, and the installer says so.
TEST_F(LeastPrivilege, TheInstallerHandsOverNoFileUnderASecondName) {
    struct Name {
        const char* name;
        std::string canary;
    };
    std::vector<Name> names = {{"Modemgate.ini", ""}, {"settings.xml", ""}, {"Modemgate.state", ""}};
    for (auto& n : names) {
        n.canary = root / (std::string("root-only-") + n.name);
        WriteAll(n.canary, "secret\n");
        ASSERT_EQ(::chmod(n.canary.c_str(), 0600), 0);
        const std::string at = appDir + "/" + n.name;
        ::unlink(at.c_str());
        ASSERT_EQ(::link(n.canary.c_str(), at.c_str()), 0) << at;
    }
    const auto r = InstallAppDir(appDir, registry, polkit);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        struct stat st {};
        ASSERT_EQ(::stat(n.canary.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(Has(r.err, "install: " + appDir + "/" + n.name + " is also another file's name (a hard link)"))
            << r.err;
    }
}

}  // namespace
}  // namespace talvo::test
