#include "core/Installation.h"

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"

namespace talvo {

TInstallation::TInstallation(std::string appDir)
    : appDir_(paths::IncludeTrailingPathDelimiter(appDir)) {}

std::string TInstallation::FileName() const { return appDir_ + cFileName; }

std::string TInstallation::Get(const std::string& section, const std::string& key,
                               const std::string& def) const {
    TIniFile ini(FileName(), TIniFile::Encoding::Utf8, 0640);
    std::string v = ini.ReadString(section, key, "");
    return v.empty() ? def : v;
}

int TInstallation::Get(const std::string& section, const std::string& key, int def) const {
    TIniFile ini(FileName(), TIniFile::Encoding::Utf8, 0640);
    return ini.ReadInteger(section, key, def);
}

void TInstallation::Set(const std::string& section, const std::string& key,
                        const std::string& value) {
    TIniFile ini(FileName(), TIniFile::Encoding::Utf8, 0640);
    ini.WriteString(section, key, value);
}

const char* TInstallation::DefaultDatabasePassword() { return "masterkey"; }

std::string TInstallation::DatabaseLocation() const {
    return Get("Database", "Location", appDir_ + "DB/SMSSERVER.FDB");
}

std::string TInstallation::DatabaseUser() const { return Get("Database", "User", "SYSDBA"); }

std::string TInstallation::DatabasePassword() const {
    return Get("Database", "Password", DefaultDatabasePassword());
}

std::string TInstallation::PassPhrase() const {
    return Get("Security", "PassPhrase", TUtils::cCryptoKey);
}

std::string TInstallation::CodePage() const { return Get("System", "CodePage", "WINDOWS-1252"); }

std::string TInstallation::GatewayNamespace() const {
    return Get("Gateway", "Namespace", cDefaultGatewayNamespace);
}

std::string TInstallation::GatewayDefaultAddress() const {
    return Get("Gateway", "DefaultAddress", cDefaultGatewayAddress);
}

std::string TInstallation::GatewayCAFile() const { return Get("Gateway", "CAFile", ""); }
std::string TInstallation::ServiceManager() const { return Get("Service", "Manager", "auto"); }

std::string TInstallation::ServiceRunFolder() const {
    return paths::IncludeTrailingPathDelimiter(Get("Service", "RunFolder", appDir_ + "run"));
}

std::string TInstallation::SystemctlPath() const { return Get("Service", "Systemctl", "systemctl"); }

std::string TInstallation::SystemdUnitFolder() const {
    return paths::IncludeTrailingPathDelimiter(Get("Service", "UnitFolder", "/etc/systemd/system"));
}

std::string TInstallation::FirebirdService() const { return Get("Service", "FirebirdService", ""); }

std::string TInstallation::MailTrustedCAFile() const { return Get("Mail", "TrustedCAFile", std::string()); }

int TInstallation::MailTimeout() const {
    int v = Get("Mail", "Timeout", 60);
    return v > 0 ? v : 60;
}

void TInstallation::Apply() const {
    SetInstallationPassPhrase(PassPhrase());
    try {
        codepage::SetCodePage(CodePage());
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Installation settings: ") + e.what(), llError);
    }
}

}  // namespace talvo
