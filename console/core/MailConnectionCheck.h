#pragma once
// The mail-connection check: on a worker thread, releases the provider handed in,
// creates a provider of the configured kind, connects it when its settings are
// complete, and hands the provider and the result back. A newer check supersedes an
// older one, whose result is then dropped (its provider closed), never used.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Profile.h"
#include "mail/MailProvider.h"

namespace talvo::console {

struct MailCheckSettings {
    int connectionType = 0;
    std::string proxyDomain, proxyPort, proxyLogin, proxyPassword;
    bool useProxy = false;
    std::string groupWiseLogin, groupWisePassword, groupWiseDomain, groupWisePort;
    std::string gmailLogin, gmailRefreshToken;
    std::string imapLogin, imapPassword, imapDomain, imapPort;
    bool imapUseSSL = false;
    std::string smtpLogin, smtpPassword, smtpDomain, smtpPort;
    bool smtpUseSSL = false;
    std::string ewsLogin, ewsPassword, ewsUrl;
};

// The values of the profile, read on the main thread before the check starts.
MailCheckSettings MailCheckSettingsFromProfile(IXMLProfileType& profile);

struct MailCheckResult {
    std::shared_ptr<IMailProvider> provider;  // none for an unknown kind
    bool connected = false;
    std::string providerName;
};

using MailProviderFactory = std::function<std::shared_ptr<IMailProvider>(int kind)>;

// The check itself (runs on the worker thread).
MailCheckResult RunMailConnectionCheck(const MailCheckSettings& settings, std::shared_ptr<IMailProvider> previous,
                                       const MailProviderFactory& factory = MakeMailProvider);

// Starts checks on detached threads. The completion runs on the worker thread with
// the check's number; the owner posts it to its own thread and asks IsCurrent there.
class MailCheckLauncher {
public:
    using Completion = std::function<void(uint64_t check, MailCheckResult result)>;

    explicit MailCheckLauncher(MailProviderFactory factory = MakeMailProvider) : factory_(std::move(factory)) {}

    // The previous provider moves into the check, which releases it; the caller
    // holds none until the check reports.
    uint64_t Start(const MailCheckSettings& settings, std::shared_ptr<IMailProvider> previous, Completion done);
    bool IsCurrent(uint64_t check) const { return check == current_.load(); }
    // Checks still running (they end on their own).
    int Running() const { return running_->load(); }

private:
    MailProviderFactory factory_;
    std::atomic<uint64_t> current_{0};
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace talvo::console
