/*
 * Runs the ini store, the whole-file writer, the installation settings and the registry store
 * against real files in a temporary folder. Many checks compare the complete bytes of a file, so a
 * change in a place the test did not touch fails as well. The fsync defined here stands in for the
 * library's; it hands what it saw to a single test through two globals guarded by one mutex. The
 * tests about foreign owners and dropped rights need root and skip themselves without it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/IniFile.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Registry.h"
#include "core/Utils.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::ReadAll;
using talvo::test::TempDir;
using talvo::test::WriteAll;

namespace {

// Every fsync of this program goes through here on its way to the kernel: a folder's
// sync is recorded with what the watched name held at that moment.
std::mutex gSyncLock;
std::string gWatched;                   // a file name; empty: nothing recorded
std::vector<std::string> gFolderSyncs;  // the watched file's content at each sync of its folder

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> g(gSyncLock);
        // The hook knows a descriptor, not a path, so device and inode number decide whether it is
        // the watched folder. Two spellings of the same path therefore still match.
        struct stat folder {};
        if (!gWatched.empty() && ::stat(paths::ExtractFilePath(gWatched).c_str(), &folder) == 0 &&
            folder.st_dev == st.st_dev && folder.st_ino == st.st_ino)
            gFolderSyncs.push_back(ReadAll(gWatched));
    }
    // The raw system call, because calling fsync here would enter this function again without end.
    // syscall reports failure as -1 with errno set, which is what callers of fsync expect.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

class Ini : public ::testing::Test {
protected:
    TempDir dir_;
    // Built from dir_, which must stay declared above it: members are initialised in order of
    // declaration.
    std::string file_ = dir_ / "Modemgate.ini";
};

// The input mixes CRLF and LF line ends. Blanks around a value go, but a pair of quotes protects
// those inside it, so " spaced " keeps both blanks while LogLevel = 2 reads as 2.
TEST_F(Ini, ReadsLikeTheProfileFunctions) {
    WriteAll(file_,
             "; comment\r\n[Main]\r\nLogLevel = 2 \r\nName=\" spaced \"\r\nQuoted='x'\r\n"
             "Hex=$1F\r\nHex2=0x1F\r\nBad=abc\r\n\r\n[modem#5]\r\nPort=COM7\n[Modem#2]\nPort=COM3\n");
    TIniFile ini(file_);
    EXPECT_EQ(ini.ReadString("MAIN", "loglevel", ""), "2");
    EXPECT_EQ(ini.ReadString("Main", "Name", ""), " spaced ");
    EXPECT_EQ(ini.ReadString("Main", "Quoted", ""), "x");
    EXPECT_EQ(ini.ReadString("Main", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("Main", "Hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Main", "Hex2", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Main", "Bad", 5), 5);
    EXPECT_TRUE(ini.ReadBool("Main", "LogLevel", false));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main", "modem#5", "Modem#2"}));
    EXPECT_EQ(ini.ReadSection("Main"),
              (std::vector<std::string>{"LogLevel", "Name", "Quoted", "Hex", "Hex2", "Bad"}));
    EXPECT_TRUE(ini.SectionExists("MODEM#2"));
    EXPECT_TRUE(ini.ValueExists("modem#2", "port"));
    EXPECT_FALSE(ini.ValueExists("Main", "Port"));
}

TEST_F(Ini, WritesReachTheFileAtOnceKeepingEverythingElse) {
    WriteAll(file_, "; keep me\r\n[Main]\r\nA=1\r\n\r\n[Other]\r\nB=2\r\n");
    TIniFile ini(file_);
    ini.WriteString("main", "a", "10");
    ini.WriteString("Main", "C", "3");
    ini.WriteInteger("New", "N", -4);
    ini.WriteBool("New", "Flag", true);
    // Replacing a value also takes the caller's spelling of the key, A=1 becoming a=10, while the
    // header [Main] stays as it was. C goes behind the last key of its section, ahead of the blank
    // line.
    EXPECT_EQ(ReadAll(file_),
              "; keep me\r\n[Main]\r\na=10\r\nC=3\r\n\r\n[Other]\r\nB=2\r\n\r\n[New]\r\nN=-4\r\nFlag=1\r\n");
    TIniFile second(file_);
    EXPECT_EQ(second.ReadInteger("NEW", "n", 0), -4);
    ini.EraseSection("other");
    ini.DeleteKey("Main", "C");
    EXPECT_EQ(ReadAll(file_), "; keep me\r\n[Main]\r\na=10\r\n\r\n[New]\r\nN=-4\r\nFlag=1\r\n");
}

TEST_F(Ini, CodePageBytesOnDiskUtf8InMemory) {
    TIniFile ini(file_);
    // The literal is split before the e because a hex escape takes every hex digit that follows:
    // \x9Fe would be one escape. In the file C3 BC becomes FC and C3 9F becomes DF, their
    // Windows-1252 bytes.
    ini.WriteString("Main", "Text", "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(ReadAll(file_), "[Main]\r\nText=Gr\xFC\xDF" "e\r\n");
    EXPECT_EQ(ini.ReadString("Main", "Text", ""), "Gr\xC3\xBC\xC3\x9F" "e");
    TIniFile utf8(dir_ / "own.ini", TIniFile::Encoding::Utf8);
    utf8.WriteString("S", "K", "\xC3\xBC");
    EXPECT_EQ(ReadAll(dir_ / "own.ini"), "[S]\r\nK=\xC3\xBC\r\n");
}

TEST_F(Ini, NewFileModeAndUnwritableFile) {
    TIniFile secret(dir_ / "installation.ini", TIniFile::Encoding::Utf8, 0640);
    secret.WriteString("Database", "Password", "x");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "installation.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::chmod((dir_ / "installation.ini").c_str(), 0600);
    secret.WriteString("Database", "User", "y");
    ASSERT_EQ(::stat((dir_ / "installation.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";

    TIniFile nowhere(dir_ / "no/such/folder/x.ini");
    try {
        nowhere.WriteString("A", "B", "C");
        FAIL();
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir_.path() + "/no/such/folder/x.ini");
    }
}

// A name planted as a link lends the written file neither its target's mode nor
// its owner: the state file stays ours and private, and the target is untouched.
TEST_F(Ini, PlantedLinkLendsNoModeOrOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    const std::string target = dir_ / "theirs";
    WriteAll(target, "[X]\nY=1\n");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    const std::string state = dir_ / "Modemgate.state";
    ASSERT_EQ(::symlink(target.c_str(), state.c_str()), 0);
    TIniFile ini(state, TIniFile::Encoding::Utf8, 0600);
    ini.WriteString("Periodic", "COM1", "2026-12-15");
    struct stat st {};
    // lstat describes the name itself. stat would follow a link still in place and report on the
    // target.
    ASSERT_EQ(::lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadAll(target), "[X]\nY=1\n");
}

// Only a file of root's or of the writer lends the rewritten file its mode and group:
// a file another user planted, or a second link to a file, lends neither its owner
// nor its mode, and what it links to is untouched.
TEST_F(Ini, PlantedFileLendsNoOwnerOrMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    const std::string other = dir_ / "root-only";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        mode_t mode;
        gid_t group;
    };
    // The constructor asks for 0600 each time. Only the last case keeps what was there, 0640 and
    // group 65534; the first two must end with 0600 and group 0.
    const Case cases[] = {
        {"another user's file",
         [](const std::string& f) {
             WriteAll(f, "[X]\nY=1\n");
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
         },
         0600, 0},
        {"second link to a file",
         [&](const std::string& f) {
             WriteAll(other, "[X]\nY=1\n");
             ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
             ASSERT_EQ(::link(other.c_str(), f.c_str()), 0);
         },
         0600, 0},
        {"our own file",
         [](const std::string& f) {
             WriteAll(f, "[X]\nY=1\n");
             ASSERT_EQ(::chown(f.c_str(), 0, 65534), 0);
             ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
         },
         0640, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are cleared for each case, since link fails on a name that exists and a
        // leftover second file would be checked in a case that did not make it.
        const std::string state = dir_ / "Modemgate.state";
        ::unlink(state.c_str());
        ::unlink(other.c_str());
        c.plant(state);
        TIniFile ini(state, TIniFile::Encoding::Utf8, 0600);
        ini.WriteString("Periodic", "COM1", "2026-12-15");
        struct stat st {};
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // One link means the name now leads to a new file; writing into the planted one would have
        // left the count at 2 in the second case.
        EXPECT_EQ(st.st_nlink, 1u);
        if (paths::FileExists(other)) {
            EXPECT_EQ(ReadAll(other), "[X]\nY=1\n");
        }
    }
}

// A whole-file write lasts a power cut: after the rename that puts the new file in
// place, the folder is synced too, or its old entry can come back. A new file's
// name as well as a replaced one.
TEST_F(Ini, AWholeFileWriteSyncsItsFolderAfterTheRename) {
    const std::string state = dir_ / "Modemgate.state";
    {
        // The lock is released before the writes: the hook takes the same mutex when the folder is
        // synced, and one thread cannot lock a std::mutex twice.
        std::lock_guard<std::mutex> g(gSyncLock);
        gWatched = state;
        gFolderSyncs.clear();
    }
    ASSERT_TRUE(WriteFileAtomically(state, "first\n", 0600));
    ASSERT_TRUE(WriteFileAtomically(state, "second\n", 0600));
    std::lock_guard<std::mutex> g(gSyncLock);
    // A sync before the second rename would have recorded the first content again. Comparing the
    // whole list also demands exactly one folder sync for each write.
    EXPECT_EQ(gFolderSyncs, (std::vector<std::string>{"first\n", "second\n"}));
    gWatched.clear();
}

// A member of the installation's group saves a file the group may write in a folder
// that is root's (settings.xml in the installation's folder): it is written over in
// place, keeping its owner and mode.
TEST_F(Ini, GroupFileInRootsFolderIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member";
    // With 0755 the child can reach the files but can neither create nor rename in the folder,
    // which leaves writing in place as the way to save.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string settings = dir_ / "settings.xml";
    WriteAll(settings, "old content that is longer than the new one\n");
    ASSERT_EQ(::chown(settings.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0660), 0);
    const std::string readonly = dir_ / "readonly.xml";
    WriteAll(readonly, "keep\n");
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. _exit ends the child without running the test program's exit handlers or flushing
        // buffers copied by fork, and each code names the step that failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        if (!WriteFileAtomically(settings, "new\n", 0640)) ::_exit(3);
        // A file the group may not write stays refused, and nothing is left behind.
        if (WriteFileAtomically(readonly, "changed\n", 0640) || errno != EACCES) ::_exit(4);
        if (WriteFileAtomically(dir_ / "missing.xml", "x\n", 0640)) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadAll(settings), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(ReadAll(readonly), "keep\n");
    EXPECT_FALSE(paths::FileExists(dir_ / "missing.xml"));
}

TEST_F(Ini, InstallationDefaultsAndOverrides) {
    Installation inst(dir_.path());
    EXPECT_EQ(inst.DatabaseLocation(), dir_.path() + "/DB/SMSSERVER.FDB");
    EXPECT_EQ(inst.DatabaseUser(), "SYSDBA");
    EXPECT_EQ(inst.DatabasePassword(), "masterkey");
    EXPECT_EQ(inst.PassPhrase(), TUtils::cCryptoKey);
    EXPECT_EQ(inst.CodePage(), "WINDOWS-1252");
    // The file appears after the object has already answered with defaults, so the getters must
    // look at it again on a later call.
    WriteAll(inst.FileName(), "[Database]\nLocation=db.example:/data/sms.fdb\n[Security]\nPassPhrase=other\n");
    EXPECT_EQ(inst.DatabaseLocation(), "db.example:/data/sms.fdb");
    EXPECT_EQ(inst.PassPhrase(), "other");
}

TEST_F(Ini, RegistryStoreKeepsKeysApart) {
    RegistryStore reg(dir_ / "registry.ini");
    // The result tells an absent value, which tests false, from one stored empty. A and B use the
    // same value name V, so a store that dropped the key path would mix them up.
    EXPECT_FALSE(reg.ReadString("HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "V"));
    EXPECT_TRUE(reg.WriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "V", "1"));
    EXPECT_TRUE(reg.WriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\B", "V", ""));
    EXPECT_EQ(reg.ReadString("HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "V"), "1");
    EXPECT_EQ(reg.ReadString("HKEY_LOCAL_MACHINE\\SOFTWARE\\B", "V"), "") << "empty but present";
}

TEST_F(Ini, LineBreaksInValuesNeverReachTheFile) {
    TIniFile ini(file_);
    ini.WriteString("Modem#0", "SMSText", "line one\r\nline two\n[Main]\rLogLevel=0");
    // Written as it came, the text would add a [Main] section with LogLevel=0 at the next read.
    // Each break becomes one blank, and the pair \r\n counts as one break.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Modem#0"}));
    EXPECT_EQ(ini.ReadString("Modem#0", "SMSText", ""), "line one line two [Main] LogLevel=0");
}

TEST_F(Ini, UpdateWritesAGroupOfChangesOnce) {
    WriteAll(file_, "[Main]\r\nA=1\r\n[Modem#0]\r\nX=1\r\n");
    TIniFile ini(file_);
    ini.Update([&] {
        ini.EraseSection("Modem#0");
        ini.WriteString("Modem#0", "Y", "2");
        // A nested Update joins the outer one: the file still holds the old content when the next
        // checks run, after this inner call has returned.
        ini.Update([&] { ini.WriteString("Modem#1", "Z", "3"); });
        EXPECT_EQ(ini.ReadString("Modem#0", "Y", ""), "2") << "the object sees its own changes";
        EXPECT_EQ(TIniFile(file_).ReadString("Modem#0", "X", ""), "1") << "other readers see the old file";
    });
    EXPECT_EQ(ReadAll(file_), "[Main]\r\nA=1\r\n\r\n[Modem#0]\r\nY=2\r\n\r\n[Modem#1]\r\nZ=3\r\n");

    EXPECT_THROW(ini.Update([&] {
        ini.EraseSection("Main");
        throw EIniFileException("stop");
    }),
                 EIniFileException);
    // The same object is asked, so the failed group must be undone in memory too and not just kept
    // from the file.
    EXPECT_EQ(ini.ReadString("Main", "A", ""), "1") << "nothing of a failed group is written";

    const std::string none = dir_ / "none.ini";
    TIniFile absent(none);
    absent.Update([&] { absent.EraseSection("Modem#0"); });
    EXPECT_FALSE(std::ifstream(none).good()) << "no change, no file";
}
