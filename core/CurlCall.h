#pragma once
// Pieces every libcurl client of the programs shares. Header only: core itself does
// not link libcurl; the libraries that include this do.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace talvo::curlcall {

struct CurlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A write callback appending to the std::string given as CURLOPT_WRITEDATA; an
// answer over maxBytes makes curl fail the call.
template <size_t maxBytes>
size_t WriteCappedBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > maxBytes) return 0;
    body->append(data, n);
    return n;
}

// A bound on one call as a whole: it may last `graceMs` and, beyond that, the time
// its bytes (sent and received) take at `minRate` bytes per second, so an answer
// that keeps coming at a useful rate is never cut off and one that trickles is.
// `cancel` (may be empty) ends the call at once when it says so.
struct TransferBound {
    long graceMs = 60000;
    long minRate = 32 * 1024;
    std::function<bool()> cancel;
    // What ended the call, when the bound did.
    bool overran = false;
    bool cancelled = false;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// libcurl's progress callback for a TransferBound; non-zero ends the call.
inline int TransferBoundProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* bound = static_cast<TransferBound*>(user);
    if (bound->cancel && bound->cancel()) {
        bound->cancelled = true;
        return 1;
    }
    const auto bytes = static_cast<long long>(received) + static_cast<long long>(sent);
    const long long allowedMs =
        bound->graceMs + (bound->minRate > 0 ? bytes * 1000 / bound->minRate : 0);
    const long long elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bound->start)
            .count();
    if (elapsedMs <= allowedMs) return 0;
    bound->overran = true;
    return 1;
}

// Puts the bound on the handle for its next call, counting from now; the bound
// must outlive the call. libcurl asks it about once a second, also while nothing
// arrives.
inline void SetTransferBound(CURL* c, TransferBound& bound) {
    bound.start = std::chrono::steady_clock::now();
    bound.overran = bound.cancelled = false;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TransferBoundProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &bound);
}

// One handle per thread, reset for every call: libcurl keeps its cached CA store
// with the handle, so the CA bundle is not read again on every call.
inline CURL* ThreadHandle() {
    thread_local std::unique_ptr<CURL, CurlCleanup> handle;
    if (handle)
        curl_easy_reset(handle.get());
    else
        handle.reset(curl_easy_init());
    return handle.get();
}

}  // namespace talvo::curlcall
