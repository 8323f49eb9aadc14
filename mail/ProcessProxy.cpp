/*
 * Keeps one process-wide proxy setting behind a mutex and hands it out as whole copies, so that
 * mode and address come from the same change even while another thread sets a new one.
 */
#include "mail/ProcessProxy.h"

#include "core/ThreadAnnotations.h"

namespace talvo::mail {

namespace {
Mutex gProcessProxyLock;
ProcessProxySetting gProcessProxy GUARDED_BY(gProcessProxyLock);
}  // namespace

void TWindowsInternetSettings::SetProxyForCurrentProcess(const std::string& proxyAddress,
                                                         const std::string& proxyPort, bool useProxy) {
    ProcessProxySetting s;
    s.accessType = useProxy ? 3 : 1;
    s.proxyText = proxyAddress + ":" + proxyPort;
    LockGuard<Mutex> g(gProcessProxyLock);
    gProcessProxy = s;
}

ProcessProxySetting TWindowsInternetSettings::Current() {
    LockGuard<Mutex> g(gProcessProxyLock);
    return gProcessProxy;
}

std::string TWindowsInternetSettings::CurlProxy() {
    const ProcessProxySetting s = Current();
    // A named proxy set with neither address nor port leaves just ":" and counts as a direct
    // connection.
    if (s.accessType != 3 || s.proxyText.empty() || s.proxyText == ":") return "";
    return "http://" + s.proxyText;
}

}  // namespace talvo::mail
