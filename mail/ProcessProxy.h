#pragma once
// The process-wide proxy of HTTP requests that are not given one of their own:
// the contacts client, and the console's sign-in page. The Gmail provider sets it
// before every (re)connection so that those requests take the profile's proxy.
#include <string>

namespace talvo::mail {

struct ProcessProxySetting {
    int accessType = 1;      // 3 a named proxy, 1 direct connections
    std::string proxyText;   // "address:port"
    std::string bypassText;  // always empty
};

class TWindowsInternetSettings {
public:
    TWindowsInternetSettings() = delete;
    // A direct connection unless useProxy; the proxy text is address, ":" and
    // port run together, also when the port is empty.
    static void SetProxyForCurrentProcess(const std::string& proxyAddress, const std::string& proxyPort,
                                          bool useProxy);
    static ProcessProxySetting Current();
    // The proxy for libcurl ("http://address:port"); empty for direct connections.
    static std::string CurlProxy();
};

}  // namespace talvo::mail
