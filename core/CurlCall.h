#pragma once
// Pieces every libcurl client of the programs shares. Header only: core itself does
// not link libcurl; the libraries that include this do.
#include <curl/curl.h>

#include <cstddef>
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
