#pragma once
// Start-up facts of the console and the small operations around the shell: the
// installation directory, the instance rule, the settings profile, documents,
// the autostart entry and the version texts of the about box.
#include <memory>
#include <string>

#include "core/Profile.h"

namespace talvo::console {

inline constexpr const char* kApplicationTitle = "TalvoSMS Server";

// The registry's "AppDir" with a trailing "/"; the program's own folder when the
// installation could not register itself. Read afresh on every call.
std::string ApplicationPath();

// "MultipleInstance" of section "Options" of sig_gen.ini in the program's folder;
// false when the file or the key is missing.
bool MultipleInstanceAllowed(const std::string& programFolder);

// settings.xml of the folder: loaded when it exists, otherwise created with the
// defaults and saved. The profile's path is that file in both cases.
std::shared_ptr<IXMLProfileType> LoadSettingsProfile(const std::string& applicationPath);

// The provider name of a mail_connection_type, "" for an unknown one.
std::string MailProviderName(int connectionType);

// Whether this is the first close of the window on this installation; a marker
// that cannot be written (no rights on the registry file) counts as "not first"
// instead of failing the close.
bool IsFirstClosingQuietly();

// <AppDir>Docs/<name>.
std::string DocumentPath(const std::string& applicationPath, const std::string& name);
// The error text for a document that cannot be opened: the shell's error codes
// (0, 2, 3, 5, 8, 11, 26 to 32), "" for any other.
std::string OpenDocumentErrorText(int code, const std::string& fileName);
// The code for a document as the file system sees it before the opener runs:
// 3 when its folder is missing, 2 when the file is, 5 when it cannot be read, else 0
// ("no error" here: 0 is only an error code when the opener reports it).
int CheckDocument(const std::string& path);

// The user's autostart folder: $XDG_CONFIG_HOME/autostart/, or .config/autostart/ in
// the home folder ($HOME, else the user database's); empty when there is none.
// What the console says when saving an installation file failed with `reason`:
// where this user may write neither the file nor its folder (the installation's
// folder is root's), who may save instead.
std::string SaveFailureText(const std::string& file, const std::string& reason);

std::string AutostartFolder();
inline constexpr const char* kAutostartFileName = "Talvodesk.desktop";
// on: writes the autostart entry for the program unless a file of that name is
// already there (it is kept); off: deletes it. False when the file system refused.
bool SetStartupShortcut(bool on, const std::string& programPath, const std::string& folder = AutostartFolder());

struct AboutTexts {
    std::string version;         // "Version: ..."
    std::string serviceVersion;  // "TalvoService version: ..."
    std::string modemVersion;    // "Modem Service version: ..."
};
// Read from the installation directory, wherever the console was started from.
AboutTexts AboutVersions(const std::string& applicationPath);

}  // namespace talvo::console
