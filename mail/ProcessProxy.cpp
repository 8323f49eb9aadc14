#include "mail/ProcessProxy.h"

#include <mutex>

namespace talvo::mail {

namespace {
std::mutex gProcessProxyLock;
ProcessProxySetting gProcessProxy;
}  // namespace

void TWindowsInternetSettings::SetProxyForCurrentProcess(const std::string& proxyAddress,
                                                         const std::string& proxyPort, bool useProxy) {
    ProcessProxySetting s;
    s.accessType = useProxy ? 3 : 1;
    s.proxyText = proxyAddress + ":" + proxyPort;
    std::lock_guard<std::mutex> g(gProcessProxyLock);
    gProcessProxy = s;
}

ProcessProxySetting TWindowsInternetSettings::Current() {
    std::lock_guard<std::mutex> g(gProcessProxyLock);
    return gProcessProxy;
}

std::string TWindowsInternetSettings::CurlProxy() {
    const ProcessProxySetting s = Current();
    if (s.accessType != 3 || s.proxyText.empty() || s.proxyText == ":") return "";
    return "http://" + s.proxyText;
}

}  // namespace talvo::mail
