// A fresh installation ships the three documents of the console's Help menu in its
// Docs folder, readable by everyone and written by the installer only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "console/core/ConsoleEnv.h"
#include "core/Process.h"
#include "core/Utils.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

TEST(HelpDocsInstall, FreshInstallationShipsTheHelpMenusDocuments) {
    TempDir root;
    const std::string appDir = root / "app";
    const std::string registry = root / "registry.ini";
    // An administrator's umask that lets the group write must not reach the documents.
    const auto r = process::RunCommand(
        {"/bin/sh", "-c", "umask 002; TALVOSMS_REGISTRY=\"$2\" \"$0/scripts/install-appdir\" \"$1\" \"$3\"",
         TALVO_SOURCE_DIR, appDir, registry, TALVO_BUILD_DIR},
        180s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    struct stat folder {};
    ASSERT_EQ(::stat((appDir + "/Docs").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0022, 0u) << "only the installer writes the documents' folder";

    for (const std::string& name : {TUtils::GuideDocName(), TUtils::ConfigGuideDocName(), TUtils::ManualDocName()}) {
        SCOPED_TRACE(name);
        const std::string path = console::DocumentPath(appDir, name);
        EXPECT_EQ(console::CheckDocument(path), 0);  // what the Help menu checks before it opens one
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        const std::string pdf = ReadAll(path);
        ASSERT_GT(pdf.size(), 1000u);
        EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
        EXPECT_NE(pdf.find("%%EOF", pdf.size() - 16), std::string::npos) << "a truncated document";
    }
}

}  // namespace
}  // namespace talvo::test
