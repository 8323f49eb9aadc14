/*
 * Finds the installation and the user's folders, and does the small file work of the shell around
 * them. Paths are built by joining a folder, given a trailing delimiter first, with a fixed or
 * given name. Failures mostly come back as values: a bool, an empty string, or a code that
 * CheckDocument produces and OpenDocumentErrorText turns into a message. The autostart functions
 * work as a pair, where an empty folder from the first makes the second refuse.
 */
#include "console/core/ConsoleEnv.h"

#include <pwd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "mail/MailProvider.h"

namespace talvo::console {

// A registry value of blanks only counts as missing, because it is trimmed before the test.
std::string ApplicationPath() {
    std::string dir = text::Trim(TUtils::ReadRegKey("AppDir"));
    if (dir.empty()) dir = paths::ExtractFilePath(paths::ExecutablePath());
    return paths::IncludeTrailingPathDelimiter(dir);
}

bool MultipleInstanceAllowed(const std::string& programFolder) {
    TIniFile ini(paths::IncludeTrailingPathDelimiter(programFolder) + "sig_gen.ini");
    return ini.ReadBool("Options", "MultipleInstance", false);
}

std::shared_ptr<IXMLProfileType> LoadSettingsProfile(const std::string& applicationPath) {
    const std::string file = paths::IncludeTrailingPathDelimiter(applicationPath) + "settings.xml";
    std::shared_ptr<IXMLProfileType> profile;
    if (paths::FileExists(file)) {
        profile = Loadprofile(file);
    } else {
        // The new profile is saved at once, so the next start takes the loading branch.
        profile = Newprofile();
        profile->SetDefault();
        profile->SaveProfile(file);
    }
    profile->Set_Path(file);
    return profile;
}

std::string MailProviderName(int connectionType) { return ProviderNameOf(connectionType); }

// Only exceptions derived from std::exception are turned into false; the reason goes to the log at
// debug level.
bool IsFirstClosingQuietly() {
    try {
        return TUtils::IsFirstClosing();
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot store the first close of the console. ") + e.what(), llDebug);
        return false;
    }
}

std::string DocumentPath(const std::string& applicationPath, const std::string& name) {
    return paths::IncludeTrailingPathDelimiter(applicationPath) + "Docs/" + name;
}

std::string OpenDocumentErrorText(int code, const std::string& fileName) {
    // Code 0 gives the resources message here, so a 0 from CheckDocument, which means no obstacle
    // was found, must not be passed on to this function.
    switch (code) {
        case 0:
        case 8: return _("Not enough system resources to complete operation.");
        case 2: return _("File not found.");
        case 3: return _("Path not found.");
        case 5: return _("You do not have access to file.");
        case 11: return _("Invalid exe format.");
        case 26: return _("SE_ERR_SHARE.");
        case 27: return _("Name of associated file is not complete or wrong.");
        case 28: return _("SE_ERR_DDETIMEOUT.");
        case 29: return _("SE_ERR_DDEFAIL.");
        case 30: return _("SE_ERR_DDEBUSY.");
        case 31:
            // The text is translated with "%s" still in it, and the extension is put in
            // afterwards, so the translation key stays the same for every file.
            return text::ReplaceAll(_("You have no application associated with extension \"%s\"."), "%s",
                                    paths::ExtractFileExt(fileName));
        case 32: return _("DLL not found.");
        default: return "";
    }
}

// The order of the tests decides the code. A missing folder also means a missing file, and a
// missing file also fails the access test, so the broadest cause is tested first.
int CheckDocument(const std::string& path) {
    if (!paths::DirectoryExists(paths::ExtractFilePath(path))) return 3;
    if (!paths::FileExists(path)) return 2;
    if (::access(path.c_str(), R_OK) != 0) return 5;
    return 0;
}

// The text about the group appears only when both access tests fail. A file that does not exist
// yet fails its own test, so then the folder decides alone. In every other case the given reason
// is returned unchanged.
std::string SaveFailureText(const std::string& file, const std::string& reason) {
    const std::string folder = paths::ExtractFilePath(file);
    // The installation's folder is root's; its group saves the settings and the
    // templates in files and folders the installer gives it.
    if (::access((folder.empty() ? std::string(".") : folder).c_str(), W_OK) != 0 &&
        ::access(file.c_str(), W_OK) != 0)
        return text::Format(_("This user may not change \"%s\" in \"%s\". The members of the installation's "
                              "group save the settings and the reply templates once root has run the installer "
                              "(scripts/install-appdir) for this installation.")
                                .c_str(),
                            paths::ExtractFileName(file).c_str(), folder.c_str());
    return reason;
}

std::string AutostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative value is ignored, here as for HOME below. With XDG_CONFIG_HOME "/cfg" the result
    // is "/cfg/autostart/"; without it, HOME "/home/u" gives "/home/u/.config/autostart/".
    if (config && *config == '/') {
        base = config;
    } else {
        // Never a shared folder such as /tmp, where another user could plant the entry.
        std::string home;
        if (const char* env = std::getenv("HOME"); env && *env == '/') {
            home = env;
        } else {
            passwd pw {};
            passwd* found = nullptr;
            char buf[16384];
            // A return of 0 does not mean that an entry was found; found stays null when the user
            // has none. The strings of pw point into buf, so the path is copied into home before
            // buf goes out of scope.
            if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir &&
                *pw.pw_dir == '/')
                home = pw.pw_dir;
        }
        if (home.empty()) return "";
        base = paths::IncludeTrailingPathDelimiter(home) + ".config";
    }
    return paths::IncludeTrailingPathDelimiter(base) + "autostart/";
}

bool SetStartupShortcut(bool on, const std::string& programPath, const std::string& folder) {
    if (folder.empty()) return false;
    const std::string file = paths::IncludeTrailingPathDelimiter(folder) + kAutostartFileName;
    // An entry that is already gone counts as success, so switching off twice returns true both
    // times.
    if (!on) return std::remove(file.c_str()) == 0 || errno == ENOENT;
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a symbolic link whose target
    // is missing also counts as an existing entry and is kept. True therefore does not promise
    // that the entry starts programPath.
    if (::lstat(file.c_str(), &st) == 0) return true;  // the user's own entry is kept
    if (!paths::ForceDirectories(folder, 0700)) return false;
    std::string entry = "[Desktop Entry]\nType=Application\nName=TalvoSMS Server\nComment=TalvoSMS Server\n";
    // Exec takes a quoted path; quotes, backslashes and "$" inside need escaping.
    std::string quoted;
    // A path such as /opt/a$b becomes /opt/a\$b between the quotes.
    for (char ch : programPath) {
        if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') quoted += '\\';
        quoted += ch;
    }
    entry += "Exec=\"" + quoted + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomically(file, entry, 0644);
}

// Reads the versions from the three program files in the given folder, not from the running
// process.
AboutTexts AboutVersions(const std::string& applicationPath) {
    const std::string dir = paths::IncludeTrailingPathDelimiter(applicationPath);
    AboutTexts t;
    t.version = _("Version: ") + TSystemUtils::GetFileVersion(dir + "talvodesk");
    t.serviceVersion = "TalvoService " + _("version: ") + TSystemUtils::GetFileVersion(dir + "relaygate");
    t.modemVersion = "Modem Service " + _("version: ") + TSystemUtils::GetFileVersion(dir + "modemgate");
    return t;
}

}  // namespace talvo::console
