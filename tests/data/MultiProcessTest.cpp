// Four programs at once on one embedded database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/FirebirdTestDb.h"
#include "tests/data/InstallationProgram.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

int Wait(pid_t pid) {
    const int status = Reap(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Report {
    std::multiset<std::string> lines;
    int failures = -1;
    size_t Count(const std::string& key) const {
        size_t n = 0;
        for (const auto& l : lines)
            if (l == key || l.rfind(key + " ", 0) == 0) ++n;
        return n;
    }
    std::vector<std::string> Values(const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind(key + " ", 0) == 0) out.push_back(l.substr(key.size() + 1));
        return out;
    }
};

Report ReadReport(const std::string& file) {
    Report r;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("failures ", 0) == 0) r.failures = std::stoi(l.substr(9));
        else r.lines.insert(l);
    }
    return r;
}

size_t ErrorLines(const std::string& log) {
    std::ifstream in(log);
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
        if (l.find("[ERROR]") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(MultiProcess, FourProgramsShareTheEmbeddedDatabase) {
    TempAppDir app;
    const std::string worker = TALVO_DATA_WORKER;
    ASSERT_EQ(0, Wait(SpawnInstallationProgram({worker, app.path(), "init", "0", app / "init.txt"})));

    const std::vector<std::string> roles = {"console", "server", "modem", "watchdog"};
    std::map<std::string, pid_t> pids;
    const std::string barrier = app / "barrier";
    std::filesystem::create_directories(barrier);
    ScopedEnv together{"TALVO_WORKER_BARRIER", (barrier + ":" + std::to_string(roles.size())).c_str()};
    for (const auto& r : roles) pids[r] = SpawnInstallationProgram({worker, app.path(), r, "4", app / (r + ".txt")});
    for (const auto& r : roles) ASSERT_EQ(0, Wait(pids[r])) << r;

    std::map<std::string, Report> rep;
    for (const auto& r : roles) {
        rep[r] = ReadReport(app / (r + ".txt"));
        ASSERT_GE(rep[r].failures, 0) << r << " did not finish";
        // Every failed operation wrote exactly one error line.
        EXPECT_EQ(static_cast<size_t>(rep[r].failures), ErrorLines(app / ("Log/" + r + ".log"))) << r;
        EXPECT_GT(rep[r].Count("rounds"), 0u);
    }
    int conflicts = rep["console"].failures + rep["modem"].failures + rep["watchdog"].failures;
    RecordProperty("conflicts", conflicts);

    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());

    // Commands: every stored one is there once, and the processed ones are marked.
    std::vector<std::string> stored = rep["console"].Values("command");
    ASSERT_FALSE(stored.empty());
    fb::Dataset cmds = c.QuerySQL("SELECT command_data, is_processed, id FROM commands");
    std::multiset<std::string> inDb;
    std::set<std::string> processedInDb;
    for (cmds.First(); !cmds.Eof(); cmds.Next()) {
        inDb.insert(cmds.FieldByName("command_data").AsString());
        if (cmds.FieldByName("is_processed").AsBoolean()) processedInDb.insert(cmds.FieldByName("id").AsString());
    }
    EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()), inDb);
    std::vector<std::string> processed = rep["server"].Values("processed");
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()).size(), processed.size())
        << "a command was processed twice";
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()), processedInDb);
    EXPECT_FALSE(processed.empty());

    // Watchdog messages: stored = removed + still there.
    size_t alive = rep["server"].Count("alive") + rep["modem"].Count("alive");
    size_t removed = rep["watchdog"].Count("removed");
    std::vector<std::string> removedIds = rep["watchdog"].Values("removed");
    EXPECT_EQ(removedIds.size(), std::set<std::string>(removedIds.begin(), removedIds.end()).size());
    EXPECT_EQ(alive, removed + c.Scalar("SELECT COUNT(*) FROM watchdog_messages WHERE message_type = 2"));
    EXPECT_EQ(rep["watchdog"].Count("asked"),
              static_cast<size_t>(c.Scalar("SELECT COUNT(*) FROM watchdog_messages WHERE message_type = 1")));

    // Modem queue rows: exactly the ones reported stored.
    std::vector<std::string> sms = rep["server"].Values("modemsms");
    fb::Dataset rows = c.QuerySQL("SELECT text FROM modem_smses");
    std::multiset<std::string> smsInDb;
    for (rows.First(); !rows.Eof(); rows.Next()) smsInDb.insert(rows.FieldByName("text").AsString());
    EXPECT_EQ(std::multiset<std::string>(sms.begin(), sms.end()), smsInDb);
}

TEST(MultiProcess, ProgramsStartedAtOnceOnANewDatabaseAllEndWithTheWholeSchema) {
    // Each round starts four programs on a database file that does not exist yet, so
    // that they create it and patch its schema at the same moment.
    std::vector<std::string> golden = ReadCatalogue(TALVO_SCHEMA_GOLDEN);
    std::sort(golden.begin(), golden.end());
    ASSERT_FALSE(golden.empty());
    const std::string worker = TALVO_DATA_WORKER;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempAppDir app;
        std::vector<pid_t> pids;
        for (int i = 0; i < 4; ++i)
            pids.push_back(SpawnInstallationProgram(
                {worker, app.path(), "init", "0", app / ("init" + std::to_string(i) + ".txt")}));
        for (size_t i = 0; i < pids.size(); ++i) {
            EXPECT_EQ(0, Wait(pids[i])) << "program " << i;
            EXPECT_EQ("ok\n", ReadAll(app / ("init" + std::to_string(i) + ".txt"))) << "program " << i;
        }
        EXPECT_EQ(0u, ErrorLines(app / "Log/init.log")) << ReadAll(app / "Log/init.log");

        TestConnection c(app.path());
        ASSERT_TRUE(c.ConnectToDB());
        EXPECT_TRUE(c.errors.empty()) << c.errors.front();
        for (const auto& d : CatalogueDifferences(golden, DumpCatalogue(c))) ADD_FAILURE() << d;
        // Every program added its modem row, so every one found the tables there.
        EXPECT_EQ(4, c.Scalar("SELECT COUNT(*) FROM modem_statuses"));
    }
}

TEST(MultiProcess, ConnectWaitsForTheSchemaLockAndGivesUpWithAClearError) {
    TempAppDir app;
    ASSERT_EQ(0, ::mkdir((app / "DB").c_str(), 0770));
    const std::string lockFile = app.DatabaseFile() + ".schema.lock";
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, LOCK_EX));

    // Another program that holds the lock for a moment only delays the connect.
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::flock(fd, LOCK_UN);
    });
    {
        TestConnection c(app.path());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.ConnectToDB());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
        EXPECT_TRUE(c.errors.empty()) << c.errors.front();
        release.join();
    }
    const auto detached = std::chrono::steady_clock::now();

    // One that never lets go makes the connect fail, not hang; a later try succeeds.
    ASSERT_EQ(0, ::flock(fd, LOCK_EX));
    TestConnection c(app.path());
    EXPECT_FALSE(c.ConnectToDB());
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].find("Unable to connect to DB. ")) << c.errors[0];
    EXPECT_NE(std::string::npos, c.errors[0].find(lockFile)) << c.errors[0];
    ::close(fd);
    // By then the process had no attachment for a minute: the client library unloads
    // an idle engine then, and a connect that met the unload left it shut down.
    std::this_thread::sleep_until(detached + std::chrono::seconds(62));
    EXPECT_NE(std::string::npos, ReadAll("/proc/self/maps").find("/libEngine"))
        << "the embedded engine was unloaded";
    EXPECT_TRUE(c.ConnectToDB()) << c.errors.back();
}

// DB/ is the group's to write: a lock name planted as a link, a FIFO or another
// user's file is refused with one clear error, never opened or created through.
TEST(MultiProcess, PlantedSchemaLockIsRefusedWithOneClearError) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    TempAppDir app;
    ASSERT_EQ(0, ::mkdir((app / "DB").c_str(), 0770));
    const std::string lockFile = app.DatabaseFile() + ".schema.lock";
    const std::string target = app / "created-through-the-link";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"symlink", [&] { ASSERT_EQ(0, ::symlink(target.c_str(), lockFile.c_str())); }, "symbolic link"},
        {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(lockFile.c_str(), 0660)); }, "not a regular file"},
        {"foreign", [&] {
             WriteAll(lockFile, "");
             ASSERT_EQ(0, ::chown(lockFile.c_str(), 65534, 65534));
         }, "another user"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ::unlink(lockFile.c_str());
        k.plant();
        TestConnection c(app.path());
        c.ConnectToDB();
        ASSERT_FALSE(c.errors.empty());
        EXPECT_EQ(0u, c.errors[0].find("Cannot open the schema lock " + lockFile + ": ")) << c.errors[0];
        EXPECT_NE(std::string::npos, c.errors[0].find(k.reason)) << c.errors[0];
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// A member who ran a program first made the lock file as themselves, readable by the
// group: the service account still takes the lock (it waits while another holds
// it) instead of going on without it.
TEST(MultiProcess, AMembersSchemaLockStillLocksTheAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kAccount = 65534, kMember = 65533;
    constexpr gid_t kGroup = 65532;
    TempAppDir app;
    ASSERT_EQ(0, ::chmod(app.path().c_str(), 0755));
    const std::string db = app / "DB";
    ASSERT_EQ(0, ::mkdir(db.c_str(), 02770));
    ASSERT_EQ(0, ::chown(db.c_str(), kAccount, kGroup));
    ASSERT_EQ(0, ::chmod(db.c_str(), 02770));
    const std::string lockFile = app.DatabaseFile() + ".schema.lock";
    WriteAll(lockFile, "");
    ASSERT_EQ(0, ::chown(lockFile.c_str(), kMember, kGroup));
    ASSERT_EQ(0, ::chmod(lockFile.c_str(), 0640));
    // The member's program holds it for a moment.
    const int held = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, ::flock(held, LOCK_EX));
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::close(held);  // the member's, not ours
        const gid_t groups[] = {kGroup};
        if (::setgroups(1, groups) != 0 || ::setgid(kAccount) != 0 || ::setuid(kAccount) != 0) ::_exit(2);
        TestConnection c(app.path());
        c.ConnectToDB();
        std::string errors;
        for (const auto& e : c.errors) errors += e + "\n";
        [[maybe_unused]] const ssize_t n = ::write(out[1], errors.data(), errors.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = 0;
    const pid_t early = ::waitpid(child, &status, WNOHANG);
    EXPECT_EQ(0, early) << "it did not wait for the lock";
    ::close(held);
    std::string errors;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (early == 0) {
        EXPECT_EQ(0, Wait(child));
    }
    EXPECT_EQ(std::string::npos, errors.find("schema")) << errors;
}

// A program running as root never has the engine read settings, load plugins or
// make lock files and a database where a member of a group may plant them: it
// refuses before the engine is loaded.
TEST(MultiProcess, RootNeverUsesTheEngineInFoldersAGroupMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    TempAppDir app;
    auto shared = [&](const std::string& folder) {
        ::mkdir(folder.c_str(), 02770);
        ASSERT_EQ(0, ::chown(folder.c_str(), 0, 65534));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 02770));
    };
    struct Case {
        const char* what;
        std::string folder;
        const char* variable;  // the engine's variable naming the folder, if any
    } cases[] = {
        {"database folder", app / "DB", nullptr},
        {"engine folder", app / "engine", "FIREBIRD"},
        {"lock folder", app / "lock", "FIREBIRD_LOCK"},
    };
    const std::string group = ::getgrgid(65534) ? ::getgrgid(65534)->gr_name : "65534";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir((app / "DB").c_str());
        shared(c.folder);
        std::unique_ptr<ScopedEnv> env;
        if (c.variable) env = std::make_unique<ScopedEnv>(c.variable, c.folder.c_str());
        TestConnection connection(app.path());
        EXPECT_FALSE(connection.ConnectToDB());
        ASSERT_FALSE(connection.errors.empty());
        EXPECT_NE(std::string::npos,
                  connection.errors.back().find("A program running as root does not use the embedded database here: "
                                                "the group " + group + " may change " + c.folder))
            << connection.errors.back();
    }
    EXPECT_FALSE(std::filesystem::exists(app.DatabaseFile()));
    EXPECT_FALSE(std::filesystem::exists(app.DatabaseFile() + ".schema.lock")) << "root made a file there";
    EXPECT_EQ(std::string::npos, ReadAll("/proc/self/maps").find("/libEngine")) << "the engine was loaded";
}

TEST(MultiProcess, ProcessWithoutTheSharedEngineSettingsIsRefused) {
    // A program started without the installation's engine folder would run the engine
    // in its default (exclusive) mode with another lock folder; the engine must refuse
    // it while the others hold the file, rather than let two lock managers write it.
    TempAppDir app;
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    WriteAll(app / "connect.sql", "connect '" + app.DatabaseFile() + "';\nselect count(*) from commands;\n");
    std::string cmd = "env -u FIREBIRD -u FIREBIRD_LOCK FIREBIRD_LOCK=" + app.path() +
                      "/otherlock /usr/bin/isql-fb -q -i " + app / "connect.sql" + " > " + app / "out.txt" + " 2>&1";
    ::mkdir((app / "otherlock").c_str(), 0700);
    int rc = std::system(cmd.c_str());
    std::string out = ReadAll(app / "out.txt");
    EXPECT_NE(0, rc);
    EXPECT_NE(std::string::npos, out.find("incompatible")) << out;
    // The programs' own connection goes on working.
    EXPECT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, "still fine"));
}

TEST(MultiProcess, InstallHookPreparesTheSharedEngineFolder) {
    TempDir dir;
    std::string cmd = std::string(TALVO_SOURCE_DIR) + "/scripts/install.d/50-firebird " + dir.path() + " > /dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    struct stat sb;
    // The engine's folder is its maker's alone; its lock folder and DB/ are shared.
    for (const auto& [folder, mode] : {std::pair<const char*, mode_t>{"firebird", 0755}, {"firebird/lock", 02770},
                                       {"DB", 02770}}) {
        ASSERT_EQ(0, ::stat((dir / folder).c_str(), &sb)) << folder;
        EXPECT_EQ(mode, sb.st_mode & 07777) << folder;
    }
    EXPECT_NE(std::string::npos, ReadAll(dir / "firebird/firebird.conf").find("ServerMode = Classic"));
    for (const char* link : {"plugins", "intl", "firebird.msg", "plugins.conf"})
        EXPECT_EQ(0, ::stat((dir / (std::string("firebird/") + link)).c_str(), &sb)) << link;
    // Running it again keeps what is there.
    WriteAll(dir / "firebird/firebird.conf", "ServerMode = Classic\n# changed by the administrator\n");
    ASSERT_EQ(0, std::system(cmd.c_str()));
    EXPECT_NE(std::string::npos, ReadAll(dir / "firebird/firebird.conf").find("administrator"));
}

// An installation of the earlier layout gave the engine's folder to the group: run
// again, the hook takes it back for root and makes again whatever a member could
// have put there (a library in place of a link, the engine's other settings files,
// a settings file of theirs, a link in place of the lock folder), keeping the
// database.
TEST(MultiProcess, InstallHookTakesTheEngineFolderBackFromTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
    TempDir dir;
    const std::string engine = dir / "firebird";
    ASSERT_EQ(0, ::mkdir(engine.c_str(), 02770));
    ASSERT_EQ(0, ::chmod(engine.c_str(), 02770));
    ASSERT_EQ(0, ::chown(engine.c_str(), 0, 65534));
    ASSERT_EQ(0, ::mkdir((engine + "/intl").c_str(), 0755));
    WriteAll(engine + "/intl/libfbintl.so", "planted code");
    WriteAll(engine + "/databases.conf", "planted");
    WriteAll(engine + "/firebird.conf", "ServerMode = Super\n");
    ASSERT_EQ(0, ::chown((engine + "/firebird.conf").c_str(), 65534, 65534));
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (engine + "/lock").c_str()));
    ASSERT_EQ(0, ::mkdir((dir / "DB").c_str(), 02770));
    WriteAll(dir / "DB/SMSSERVER.FDB", "the database");
    ASSERT_EQ(0, ::chmod((dir / "DB/SMSSERVER.FDB").c_str(), 0600));

    const std::string cmd = std::string(TALVO_SOURCE_DIR) + "/scripts/install.d/50-firebird " + dir.path() + " > /dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    struct stat sb {};
    ASSERT_EQ(0, ::lstat(engine.c_str(), &sb));
    EXPECT_EQ(0u, sb.st_uid);
    EXPECT_EQ(0u, sb.st_gid);
    EXPECT_EQ(0755u, sb.st_mode & 07777);
    ASSERT_EQ(0, ::lstat((engine + "/intl").c_str(), &sb));
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    EXPECT_EQ(fb::FirebirdLibraryFolder() + "/intl", std::filesystem::read_symlink(engine + "/intl").string());
    EXPECT_FALSE(std::filesystem::exists(engine + "/databases.conf"));
    EXPECT_EQ("ServerMode = Classic", ReadAll(engine + "/firebird.conf").substr(ReadAll(engine + "/firebird.conf").find("ServerMode"), 20));
    ASSERT_EQ(0, ::lstat((engine + "/firebird.conf").c_str(), &sb));
    EXPECT_EQ(0u, sb.st_uid);
    ASSERT_EQ(0, ::lstat((engine + "/lock").c_str(), &sb));
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(02770u, sb.st_mode & 07777);
    EXPECT_EQ("the database", ReadAll(dir / "DB/SMSSERVER.FDB"));
    ASSERT_EQ(0, ::stat((dir / "DB/SMSSERVER.FDB").c_str(), &sb));
    EXPECT_EQ(0660u, sb.st_mode & 07777);
}
