// The code page of installation.ini: the forms that older installations and
// administrators write, and the values the programs refuse to start with.
#include <gtest/gtest.h>

#include "core/CodePage.h"
#include "core/Installation.h"
#include "core/StartupChecks.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

// A value may be a bare number or one behind Windows- or CP, in upper or lower case and with
// blanks around it. The number picks the name: 866 gives CP866, 28595 gives ISO-8859-5. Other
// names are refused, so UTF-8 has to be given as 65001.
TEST(InstallationCodePage, TheWindowsFormsNameTheirCodePage) {
    const struct {
        const char* value;
        const char* name;  // "" = refused
    } cases[] = {
        {"1251", "WINDOWS-1251"}, {"Windows-1251", "WINDOWS-1251"}, {"windows-1251", "WINDOWS-1251"},
        {"CP1251", "WINDOWS-1251"}, {" cp1251 ", "WINDOWS-1251"},   {"WINDOWS-1252", "WINDOWS-1252"},
        {"866", "CP866"},         {"Windows-874", "CP874"},         {"CP932", "CP932"},
        {"65001", "UTF-8"},       {"28595", "ISO-8859-5"},          {"20866", "KOI8-R"},
        {"1251x", ""},            {"Latin-1", ""},                  {"UTF-8", ""},
        {"Windows-", ""},         {"CP", ""},                       {"99999", ""},
        {"-1251", ""},            {"123456", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(codepage::CodePageName(c.value), c.name) << c.value;
}

TEST(InstallationCodePage, ANumberIsAppliedAndAnUnknownValueStopsTheStart) {
    TempDir app;
    Installation installation(app.path());
    installation.Set("System", "CodePage", "1251");
    EXPECT_EQ(startup::InstallationProblems(app.path()), std::vector<std::string>{});
    installation.Apply();
    const std::string bytes = codepage::ToAnsi("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");  // Cyrillic "Ivan"
    const std::string back = codepage::FromAnsi("\xC8\xE2\xE0\xED");
    // Apply changes the code page for the whole process, so both conversions are taken first and
    // the page is put back before the checks, leaving no foreign setting to a later test.
    codepage::SetCodePage("WINDOWS-1252");
    EXPECT_EQ(bytes, "\xC8\xE2\xE0\xED");
    EXPECT_EQ(back, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");

    installation.Set("System", "CodePage", "Latin-Q");
    EXPECT_EQ(startup::InstallationProblems(app.path()),
              std::vector<std::string>{"installation.ini [System] CodePage=Latin-Q is not a code page of this "
                                       "system; use a Windows code page number such as 1251, Windows-NNNN or CPNNNN"});
    // The / binds tighter than +, so the expected text names the folder with a closing slash
    // although the path passed in has none.
    EXPECT_EQ(startup::InstallationProblems(app / "missing"),
              std::vector<std::string>{"the installation directory " + app / "missing/" + " does not exist"});
}

}  // namespace
}  // namespace talvo::test
