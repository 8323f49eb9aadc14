/*
 * Gives typed access to the settings in the installation.ini of one installation directory. The
 * named getters pass their section, key and default to the two Get overloads, which build a
 * TIniFile for that one call, so the object itself holds nothing but the directory path. Apply
 * carries settings into process-wide state, first the pass phrase and then the code page, so it
 * has to run before work that depends on either.
 */
#include "core/Installation.h"

#include <algorithm>

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"

namespace talvo {

// The separator is settled once here, so the other methods can append names directly: "/opt/app"
// becomes "/opt/app/", and the default database is then "/opt/app/DB/SMSSERVER.FDB".
Installation::Installation(std::string appDir)
    : appDir_(paths::IncludeTrailingPathDelimiter(appDir)) {}

std::string Installation::FileName() const { return appDir_ + kFileName; }

// An empty value counts as a missing one: "User=" with nothing after it gives the caller's
// default.
std::string Installation::Get(const std::string& section, const std::string& key,
                               const std::string& def) const {
    TIniFile ini(FileName(), TIniFile::Encoding::Utf8, 0640);
    std::string v = ini.ReadString(section, key, "");
    return v.empty() ? def : v;
}

int Installation::Get(const std::string& section, const std::string& key, int def) const {
    TIniFile ini(FileName(), TIniFile::Encoding::Utf8, 0640);
    return ini.ReadInteger(section, key, def);
}

void Installation::Set(const std::string& section, const std::string& key,
                        const std::string& value) {
    TIniFile ini(FileName(), TIniFile::Encoding::Utf8, 0640);
    ini.WriteString(section, key, value);
}

const char* Installation::DefaultDatabasePassword() { return "masterkey"; }

std::string Installation::DatabaseLocation() const {
    return Get("Database", "Location", appDir_ + "DB/SMSSERVER.FDB");
}

std::string Installation::DatabaseUser() const { return Get("Database", "User", "SYSDBA"); }

std::string Installation::DatabasePassword() const {
    return Get("Database", "Password", DefaultDatabasePassword());
}

std::string Installation::PassPhrase() const {
    return Get("Security", "PassPhrase", TUtils::cCryptoKey);
}

std::string Installation::CodePage() const { return Get("System", "CodePage", "WINDOWS-1252"); }

// Uses the same CodePageName test as Apply, so a value reported here is one for which Apply
// returns without setting a code page.
std::optional<std::string> Installation::CodePageProblem() const {
    const std::string value = CodePage();
    if (!codepage::CodePageName(value).empty()) return std::nullopt;
    return std::string(kFileName) + " [System] CodePage=" + value + " is not a code page of this system; use " +
           codepage::kAcceptedCodePages;
}

std::string Installation::GatewayNamespace() const {
    return Get("Gateway", "Namespace", kDefaultGatewayNamespace);
}

std::string Installation::GatewayDefaultAddress() const {
    return Get("Gateway", "DefaultAddress", kDefaultGatewayAddress);
}

std::string Installation::GatewayCAFile() const { return Get("Gateway", "CAFile", ""); }

// Zero and negative values fall back to 7; they are not raised to 1.
int Installation::GatewayDeliveryReportDays() const {
    const int v = Get("Gateway", "DeliveryReportDays", kDefaultDeliveryReportDays);
    return v > 0 ? v : kDefaultDeliveryReportDays;
}
std::string Installation::ServiceManager() const { return Get("Service", "Manager", "auto"); }

std::string Installation::ServiceRunFolder() const {
    return paths::IncludeTrailingPathDelimiter(Get("Service", "RunFolder", appDir_ + "run"));
}

// Built from the directory alone: no key in the file can move this folder, unlike the run folder.
std::string Installation::ServiceRecordFolder() const { return appDir_ + "services/"; }

std::string Installation::SystemctlPath() const { return Get("Service", "Systemctl", "systemctl"); }

std::string Installation::SystemdUnitFolder() const {
    return paths::IncludeTrailingPathDelimiter(Get("Service", "UnitFolder", "/etc/systemd/system"));
}

std::string Installation::FirebirdService() const { return Get("Service", "FirebirdService", ""); }

std::string Installation::ModemDeviceFolder() const {
    const std::string folder = Get("Modem", "DeviceFolder", "");
    return folder.empty() ? "/dev" : folder;
}

// Clamped, not replaced: 0 or -5 gives 1 second, while a missing key gives 120.
int Installation::ModemSubmitAnswerSeconds() const { return std::max(1, Get("Modem", "SubmitAnswerTimeout", 120)); }

std::string Installation::MailTrustedCAFile() const { return Get("Mail", "TrustedCAFile", std::string()); }

int Installation::MailTimeout() const {
    int v = Get("Mail", "Timeout", 60);
    return v > 0 ? v : 60;
}

void Installation::Apply() const {
    SetInstallationPassPhrase(PassPhrase());
    const std::string name = codepage::CodePageName(CodePage());
    if (name.empty()) return;
    // An exception from SetCodePage ends here as a log entry, so the caller carries on with the
    // pass phrase already in place.
    try {
        codepage::SetCodePage(name);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Installation settings: ") + e.what(), llError);
    }
}

}  // namespace talvo
