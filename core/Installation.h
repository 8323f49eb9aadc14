#pragma once
// installation.ini: the settings of one installation that all four programs share
// (database location and account, pass phrase, code page, service backend, Google
// service settings, ...). A missing file or key gives the built-in default.
#include <optional>
#include <string>

namespace talvo {

class Installation {
public:
    static constexpr const char* kFileName = "installation.ini";

    // appDir: the installation directory (with or without a trailing "/").
    explicit Installation(std::string appDir);

    const std::string& AppDir() const { return appDir_; }  // with trailing "/"
    std::string FileName() const;

    std::string Get(const std::string& section, const std::string& key, const std::string& def) const;
    int Get(const std::string& section, const std::string& key, int def) const;
    void Set(const std::string& section, const std::string& key, const std::string& value);

    // [Database]
    std::string DatabaseLocation() const;  // default AppDir/DB/SMSSERVER.FDB
    std::string DatabaseUser() const;      // default "SYSDBA"
    std::string DatabasePassword() const;  // default the shipped database's password
    // [Security] The pass phrase of sealed settings and of the journal cipher.
    std::string PassPhrase() const;
    // [System] The code page as written: a Windows code page number ("1251"),
    // "Windows-NNNN" or "CPNNNN" (codepage::CodePageName); default "WINDOWS-1252".
    std::string CodePage() const;
    // Why the code page cannot be used, for the administrator; none when it can.
    std::optional<std::string> CodePageProblem() const;
    // [Gateway] The gateway web service: the XML namespace of its operations (the
    // SOAP action is the namespace followed by the operation name), the endpoint
    // used when none is configured, and a CA bundle for its HTTPS certificates
    // (empty: the system's trusted authorities).
    static constexpr const char* kDefaultGatewayNamespace = "http://gateway.talvosms.example/relaygate/";
    // The first of the profile's built-in "all_gateways" endpoints.
    static constexpr const char* kDefaultGatewayAddress = "https://sms1.talvosms.example/TalvoRelaygate.asmx";
    std::string GatewayNamespace() const;
    std::string GatewayDefaultAddress() const;
    std::string GatewayCAFile() const;
    // [Gateway] DeliveryReportDays: how many days after its send an SMS is still
    // asked about at the gateway for its delivery report (default 7, at least 1).
    static constexpr int kDefaultDeliveryReportDays = 7;
    int GatewayDeliveryReportDays() const;
    // [Service] The service manager: "auto" (systemd when it runs, else the built-in
    // one), "systemd" or "builtin".
    std::string ServiceManager() const;     // default "auto"
    // The built-in manager's folder of pid and state files, the daemons' own.
    std::string ServiceRunFolder() const;   // default AppDir/run/ (with trailing "/")
    // The built-in manager's unit records: a folder that only root (or, in a private
    // installation, its owner) may change.
    std::string ServiceRecordFolder() const;  // AppDir/services/
    std::string SystemctlPath() const;      // default "systemctl", found on PATH
    std::string SystemdUnitFolder() const;  // default "/etc/systemd/system/"
    // The service that stands for the database server's service; empty (the
    // default) when the database is embedded or on another host, which then
    // counts as always running.
    std::string FirebirdService() const;

    // [Mail] An extra trusted CA file (PEM) for the company's IMAP and SMTP servers,
    // besides the system's store; empty for none.
    std::string MailTrustedCAFile() const;
    // [Mail] Time-out of every IMAP and SMTP call in seconds (default 60).
    int MailTimeout() const;
    // [Modem] The folder where the serial devices COM1, COM2, ... are found (an
    // administrator links the modem's device there); default /dev.
    std::string ModemDeviceFolder() const;
    // [Modem] SubmitAnswerTimeout: seconds the modem may take to answer a submitted
    // SMS (default 120); at least 1.
    int ModemSubmitAnswerSeconds() const;

    // Makes the process use this installation's pass phrase and code page. An
    // unknown code page keeps the default: the programs' start-up checks
    // (startup::InstallationProblems) refuse to run on one.
    void Apply() const;

    static const char* DefaultDatabasePassword();

private:
    std::string appDir_;
};

}  // namespace talvo
