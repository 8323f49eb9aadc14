/*
 * Drives the program log through real files in a temporary folder: a test sets the global level
 * and log file name, writes with ProgramLogMessage or TLogWriter::LogException, and reads the
 * bytes back. The fixture sets up that process-wide state and puts it back, since the next test
 * would inherit it. Changes of day and month are simulated by moving the file's modification time,
 * so nothing waits for a clock. The closing tests plant links, foreign files and shared folders,
 * and skip without root because they need other owners or root's own rule.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>
#include <regex>
#include <thread>

#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::ReadAll;
using talvo::test::TempDir;
using talvo::test::WriteAll;

namespace {

class ProgramLog : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = gLogLevel.load();
        gLogLevel = llDebug;
        ASSERT_EQ(::mkdir((dir_ / "Log").c_str(), 0755), 0);
        file_ = dir_ / "Log/Relaygate.log";
        SetLogFileName(file_);
    }
    // The name is cleared while dir_ still exists; gtest destroys the fixture, and dir_ with it,
    // after TearDown.
    void TearDown() override {
        gLogLevel = savedLevel_;
        SetLogFileName("");
    }
    // Sets access and modification time alike. It returns void because ASSERT_ needs that, so a
    // failure leaves this helper but not the calling test.
    static void SetMtime(const std::string& file, time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
    }
    // Shifts calendar fields and lets mktime normalize them. On 31 March with months -1 the day is
    // first cut to 28, giving 28 February; an uncut 31 February would roll over into March again.
    // In January the month becomes -1, which mktime turns into December of the year before.
    static time_t ShiftedNow(int years, int months, int days) {
        time_t now = ::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        tm.tm_year += years;
        tm.tm_mon += months;
        tm.tm_mday = std::min(tm.tm_mday, 28) + days;
        // Lets mktime find out whether summer time holds on the shifted date; today's flag could
        // move the result by an hour.
        tm.tm_isdst = -1;
        return ::mktime(&tm);
    }
    // The month comes from the file's last write, not from today: a file last written in February
    // 2024 belongs in Log/2024-02-Relaygate.log.
    static std::string ArchiveName(const std::string& dir, time_t t) {
        return dir + "/Log/" + datetime::Format("yyyy-mm", datetime::FromTimeT(t)) + "-Relaygate.log";
    }

    TempDir dir_;
    std::string file_;
    int savedLevel_ = 1;
};

const std::regex kLine(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}  .*)");
// The header opens with a line break even in a new file, and its time has no milliseconds, which
// tells it from a message line.
const char* kHeaderRe = R"(^\r\n-{40}\r\n\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\r\n-{40}\r\n\r\n)";

}  // namespace

TEST_F(ProgramLog, NewFileGetsDayHeaderThenLine) {
    ProgramLogMessage("Service started", llInfo);
    const std::string content = ReadAll(file_);
    EXPECT_TRUE(std::regex_search(content, std::regex(kHeaderRe))) << content;
    EXPECT_TRUE(std::regex_search(
        content, std::regex(R"(\r\n\r\n\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}  \[INFO\]  Service started\r\n$)")))
        << content;
}

// CR LF must count as one break: taken as two, it would put an empty continuation between a and b.
TEST_F(ProgramLog, LineBreaksOfEveryKindBecomeIndentedContinuations) {
    ProgramLogMessage("a\r\nb\rc\nd", llError);
    const std::string content = ReadAll(file_);
    const std::string pad(10, ' ');
    EXPECT_NE(content.find("  [ERROR]  a\r\n" + pad + "b\r\n" + pad + "c\r\n" + pad + "d\r\n"),
              std::string::npos)
        << content;
}

TEST_F(ProgramLog, TagsAndEmptyTagOfLevelFour) {
    gLogLevel = llFullCOMTraffic;
    ProgramLogMessage("f", llFullCOMTraffic);
    ProgramLogMessage("d", llDebug);
    ProgramLogMessage("x", llTurnOff);
    const std::string content = ReadAll(file_);
    EXPECT_NE(content.find("  [FULL]  f\r\n"), std::string::npos);
    EXPECT_NE(content.find("  [DEBUG]  d\r\n"), std::string::npos);
    // A message at level llTurnOff has no tag, so the two spaces before the tag and the two after
    // it meet: four in a row.
    EXPECT_TRUE(std::regex_search(content, std::regex(R"(:\d{3}    x\r\n)"))) << content;
}

// The level has to be checked before the file is opened, or a dropped message would still create
// it.
TEST_F(ProgramLog, MessagesBelowThresholdLeaveNoTrace) {
    gLogLevel = llInfo;
    ProgramLogMessage("debug", llDebug);
    ProgramLogMessage("full", llFullCOMTraffic);
    struct stat st {};
    EXPECT_NE(::stat(file_.c_str(), &st), 0) << "no file, not even a day header";
    gLogLevel = llTurnOff;
    ProgramLogMessage("error", llError);
    EXPECT_NE(::stat(file_.c_str(), &st), 0);
}

TEST_F(ProgramLog, DayHeaderOnlyForFirstLineOfTheDay) {
    WriteAll(file_, "old line\r\n");
    SetMtime(file_, ShiftedNow(0, 0, 0));
    ProgramLogMessage("same day", llInfo);
    std::string content = ReadAll(file_);
    EXPECT_EQ(content.find(std::string(40, '-')), std::string::npos) << content;

    // Written yesterday (same month keeps the name; the 28th clamp keeps us inside it).
    time_t yesterday = ::time(nullptr) - 86400;
    std::tm a{}, b{};
    time_t now = ::time(nullptr);
    localtime_r(&yesterday, &a);
    localtime_r(&now, &b);
    // On the first of a month the file would be moved to the archive, and "same day" would no
    // longer be in it.
    if (a.tm_mon != b.tm_mon) GTEST_SKIP() << "first day of a month: covered by the rename test";
    SetMtime(file_, yesterday);
    ProgramLogMessage("next day", llInfo);
    content = ReadAll(file_);
    const size_t header = content.find(std::string(40, '-'));
    ASSERT_NE(header, std::string::npos);
    EXPECT_LT(content.find("same day"), header);
    EXPECT_GT(content.find("next day"), header);
}

TEST_F(ProgramLog, NewMonthMovesOldFileToArchive) {
    WriteAll(file_, "last month\r\n");
    const time_t lastMonth = ShiftedNow(0, -1, 0);
    SetMtime(file_, lastMonth);
    ProgramLogMessage("this month", llInfo);
    const std::string archive = ArchiveName(dir_.path(), lastMonth);
    // An exact match shows that neither the new header nor the new line reached the old file
    // before it was moved.
    EXPECT_EQ(ReadAll(archive), "last month\r\n");
    const std::string fresh = ReadAll(file_);
    EXPECT_TRUE(std::regex_search(fresh, std::regex(kHeaderRe)));
    EXPECT_EQ(fresh.find("last month"), std::string::npos);
}

// Archiving goes by the month number without the year, so this file is kept; the header check does
// include the year, as day and month alone can be equal here.
TEST_F(ProgramLog, SameMonthOfAnEarlierYearIsAppendedTo) {
    WriteAll(file_, "a year ago\r\n");
    SetMtime(file_, ShiftedNow(-1, 0, 0));
    ProgramLogMessage("today", llInfo);
    const std::string content = ReadAll(file_);
    EXPECT_EQ(content.rfind("a year ago", 0), 0u);
    EXPECT_NE(content.find("today"), std::string::npos);
    EXPECT_NE(content.find(std::string(40, '-')), std::string::npos) << "another day: header";
}

TEST_F(ProgramLog, ExistingArchiveIsNeverReplaced) {
    const time_t lastMonth = ShiftedNow(0, -1, 0);
    const std::string archive = ArchiveName(dir_.path(), lastMonth);
    WriteAll(archive, "archived before\r\n");
    WriteAll(file_, "current\r\n");
    SetMtime(file_, lastMonth);
    ProgramLogMessage("new", llInfo);
    EXPECT_EQ(ReadAll(archive), "archived before\r\n");
    const std::string content = ReadAll(file_);
    // rfind with position 0 matches at the start only, so this is a "begins with" test.
    EXPECT_EQ(content.rfind("current\r\n", 0), 0u) << "the old file is used on";
    EXPECT_NE(content.find("new"), std::string::npos);
}

TEST_F(ProgramLog, FileNameInLogFolderOrBesideTheExecutable) {
    TempDir exeDir;
    EXPECT_EQ(MakeLogFileName(exeDir / "Relaygate"), exeDir / "Log/Relaygate.log");
    struct stat st {};
    EXPECT_EQ(::stat((exeDir / "Log").c_str(), &st), 0) << "the folder is created";

    TempDir blocked;
    // A plain file under the folder's name makes creating the folder impossible, which forces the
    // fallback beside the executable.
    WriteAll(blocked / "Log", "a file where the folder should be");
    EXPECT_EQ(MakeLogFileName(blocked / "Modemgate.exe"), blocked / "Modemgate.log");
}

TEST_F(ProgramLog, UnwritableFileDropsTheMessageQuietly) {
    SetLogFileName(dir_ / "missing-folder/x.log");
    EXPECT_NO_THROW(ProgramLogMessage("lost", llError));
}

TEST_F(ProgramLog, ConcurrentThreadsNeverInterleaveLines) {
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    // t is captured by value; a reference would follow the loop variable while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                ProgramLogMessage("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                      "\nsecond part",
                                  llInfo);
        });
    for (auto& th : threads) th.join();
    const std::string content = ReadAll(file_);
    const std::regex first(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}  \[INFO\]  thread \d line \d+)");
    int count = 0;
    // The header holds single line breaks until its end, so the first double one closes it; adding
    // 4 skips those bytes.
    size_t pos = content.find("\r\n\r\n") + 4;  // after the day header
    while (pos < content.size()) {
        const size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(pos, end - pos);
        ASSERT_TRUE(std::regex_match(line, first)) << line;
        const size_t end2 = content.find("\r\n", end + 2);
        // Each message is two physical lines. Reading them as pairs fails as soon as another
        // thread's text lands between the halves.
        ASSERT_EQ(content.substr(end + 2, end2 - end - 2), std::string(10, ' ') + "second part");
        pos = end2 + 2;
        ++count;
    }
    // 8 threads of 300 messages give 2400, so a lost message shows as well as a torn one.
    EXPECT_EQ(count, kThreads * kLines);
}

// The class name appears without its namespace, and the blanks around the message are trimmed.
TEST_F(ProgramLog, LogExceptionNamesClassMessageAndSender) {
    TLogWriter::LogException("TSDIAppForm", EConvertError("  '12a' is not a valid integer value  "));
    TLogWriter::LogException("TApplication", std::out_of_range("index"));
    const std::string content = ReadAll(file_);
    EXPECT_NE(content.find("  [ERROR]  Exception Class:EConvertError. Message:'12a' is not a valid "
                           "integer value. Sender:TSDIAppForm.\r\n"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("Exception Class:out_of_range. Message:index. Sender:TApplication."),
              std::string::npos);
}

// Log/ is the group's to write: whatever a member plants under the log's name (a
// link, a FIFO, another user's file, a second link to a file) is removed and the log
// starts a file of its own in its place, never writing through the planted name.
TEST_F(ProgramLog, PlantedNameIsReplacedByAFileOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a foreign file needs root";
    const std::string target = dir_ / "root-only";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"symlink", [&] { ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0660), 0); }},
        {"foreign", [&] {
             WriteAll(file_, "theirs\n");
             // Group -1 leaves the group alone: only the owner changes.
             ASSERT_EQ(::chown(file_.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }},
        {"hard link", [&] { ASSERT_EQ(::link(target.c_str(), file_.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(target, "secret\n");
        // The mode is set anew each round, so the later check reveals a chmod made through a link.
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        ::unlink(file_.c_str());
        c.plant();
        ::testing::internal::CaptureStderr();
        ProgramLogMessage("subject from a mail", llError);  // a FIFO would block here
        // By now the name is the log's own file, so this line must be taken without a complaint on
        // standard error.
        ProgramLogMessage("second line", llError);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ReadAll(target), "secret\n");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // lstat looks at the name itself; stat would follow a link left in place and report its
        // target.
        ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 0u);
        const std::string log = ReadAll(file_);
        EXPECT_NE(log.find("subject from a mail"), std::string::npos) << log;
        EXPECT_EQ(log.find("theirs"), std::string::npos) << log;
    }
}

// Root writes no file where anyone else may change the folder (an installation's Log/
// is its group's): the lines go to standard error, and the log counts as writable.
TEST_F(ProgramLog, RootWritesToStandardErrorWhereTheGroupMayChangeTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    const std::string shared = dir_ / "Shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 03770), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
    // mkdir's mode is reduced by the umask, so the group's write bit, which the rule turns on, is
    // set explicitly.
    ASSERT_EQ(::chmod(shared.c_str(), 03770), 0);
    SetLogFileName(shared + "/relaygate.log");
    std::string error;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(CheckLogFile(error)) << error;
    ProgramLogMessage("Service TalvoService installed", llInfo);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The line begins the output directly: standard error gets no day header.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d\d\.\d\d\.\d{4} [\d:]+  \[INFO\]  Service TalvoService installed\r\n$)")))
        << err;
    EXPECT_FALSE(paths::FileExists(shared + "/relaygate.log"));
}

// A planted name this program may not remove (another user's file in a sticky
// folder that is not ours) is refused once on standard error and the lines are
// dropped; once the name is free again the log writes.
TEST_F(ProgramLog, PlantedNameThatCannotBeRemovedIsRefusedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    ASSERT_EQ(::chmod((dir_ / "Log").c_str(), 01777), 0);
    // Lets the child, which is neither root nor the owner, pass through to Log/.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    WriteAll(file_, "theirs\n");
    ASSERT_EQ(::chown(file_.c_str(), 65533, 65533), 0);
    // The mode would let the child write, so the refusal has to come from the owner, not from a
    // failed open.
    ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A child is needed because giving up root cannot be undone, and its standard error comes back
    // through the pipe.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 2);
        // The group goes first: after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ProgramLogMessage("first", llError);
        ProgramLogMessage("second", llError);
        ::unlink(file_.c_str());  // not allowed: still there
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string err;
    char buf[512];
    // Reads to the end of the pipe, which comes only because the parent has closed its own writing
    // end.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Cannot write the program log " + file_ + ": it belongs to another user"), std::string::npos)
        << err;
    EXPECT_EQ(ReadAll(file_), "theirs\n");
}
