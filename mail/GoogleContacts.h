#pragma once
// The contact groups of a Google account and their members, read from the People
// API with an OAuth 2.0 access token. Requests take the process proxy.
#include <map>
#include <string>
#include <vector>

#include "mail/OAuth2.h"

namespace talvo::mail {

struct TContact {
    std::string PrimaryEmail;  // the address marked primary, else the first; may be empty
    std::string ContactName;   // the primary display name; may be empty
    const std::string& GetPrimaryEmail() const { return PrimaryEmail; }
    const std::string& GetContactName() const { return ContactName; }
};

class TGoogleContact {
public:
    explicit TGoogleContact(const GoogleServiceSettings& settings = GoogleSettings());

    void SetGmail(const std::string& account) { gmail_ = account; }
    void SetAuth(const std::string& accessToken) { oauth_.Access_token = accessToken; }
    // An explicit proxy; without one the process proxy applies.
    void SetProxy(const std::string& host, const std::string& port, const std::string& login,
                  const std::string& password) {
        oauth_.UseProxy = !host.empty();
        oauth_.ProxyHost = host;
        oauth_.ProxyPort = port;
        oauth_.ProxyLogin = login;
        oauth_.ProxyPassword = password;
    }

    // Loads the account's contact groups, at most kMaxGroupPages pages of a
    // thousand.
    void RetriveGroups();
    static constexpr int kMaxGroupPages = 50;
    std::vector<std::string> GetGropsNames() const;
    // Loads the members of the group of that name (RetriveGroups first).
    void RetriveContacts(const std::string& groupName);
    std::vector<TContact> GetContactsByGroup(const std::string& groupName) const;

private:
    std::string people_;
    std::string gmail_;
    TOAuth oauth_;
    std::vector<std::pair<std::string, std::string>> groups_;  // display name, resource name
    std::map<std::string, std::vector<TContact>> contacts_;
};

}  // namespace talvo::mail
