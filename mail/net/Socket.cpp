/*
 * Carries a mail connection from name lookup through TCP connect, optional proxy tunnel and TLS
 * handshake to buffered reads and writes on a non-blocking descriptor. Connect or ConnectRaw comes
 * first, then SSLDoConnect if TLS is wanted, before any unread plain text is left in the buffer.
 * RecvLine and RecvBuffer take from one shared buffer that Fill tops up, so they can be mixed
 * freely. A call that would block goes to poll in slices, which is how time-outs, the running
 * Deadline and a thread's CancelScope get their say. Failures go through SetError, which stores
 * them and throws when RaiseExcept is set.
 */
#include "mail/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ThreadAnnotations.h"
#include "mail/OAuth2.h"
#include "mail/net/HttpTunnel.h"

namespace talvo::mail {

namespace {

// Guards the three variables below it that are not atomic. Readers copy the value out and release
// the lock before using it, so a slow hook or tunnel never holds up other threads.
std::mutex gDefaultsLock;
TransportDefaults gDefaults;
HttpTunnelConnector gTunnelConnector;
NameLookupHook gLookupHook;
std::atomic<uint64_t> gConnectAttempts{0};

// The TLS client context is built once per trust setting and shared by every
// connection of the process: building one reads the system's whole CA store.
std::atomic<uint64_t> gTlsContextsBuilt{0};
// Guards the cached key and context together; they must change as a pair, or a connection could
// get a context built for another CA file.
std::mutex gContextLock;
std::string gContextKey;
std::shared_ptr<SSL_CTX> gContext;

// The trust setting: the extra CA file, and when it was last changed.
std::string TrustKey(const std::string& caFile) {
    // The key holds path, modification time and size, as in "/etc/ca.pem|1700000000.0|2048". A CA
    // file replaced under the same name therefore gives a new key, and the next handshake builds a
    // new context without a restart.
    if (caFile.empty()) return "";
    struct stat st {};
    if (::stat(caFile.c_str(), &st) != 0) return caFile + "|missing";
    return caFile + "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "|" +
           std::to_string(st.st_size);
}

// The shared client context for the CA file; nullptr with the reason when it cannot be built.
std::shared_ptr<SSL_CTX> ClientContext(const std::string& caFile, std::string& error) {
    // The lock is held through the build, so threads that connect at the same moment wait for one
    // context instead of each reading the CA store. One context is cached at a time: a change of
    // key replaces it, while sockets still using the old one keep it alive through their
    // shared_ptr.
    const std::string key = TrustKey(caFile);
    std::lock_guard<std::mutex> g(gContextLock);
    if (gContext && gContextKey == key) return gContext;
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        error = "TLS initialisation failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client handshake fails on a certificate that does not verify; without
    // it the connection would go ahead regardless.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx.get());
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        error = "Cannot read the trusted CA file " + caFile;
        return nullptr;
    }
    // Reached only after a complete build, so a failed one leaves the earlier cached context and
    // its key in place and is tried again on the next call.
    ++gTlsContextsBuilt;
    gContextKey = key;
    gContext = ctx;
    return ctx;
}

// Empties this thread's OpenSSL error queue, oldest entry first, joined with "; ". Reading removes
// the entries, so a second call straight after it returns an empty string.
std::string OpenSslErrors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

bool IsIpAddress(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

using Clock = std::chrono::steady_clock;

// OpenSSL writes to the socket with write(): a peer (or proxy) that has closed
// the connection would end the whole process with SIGPIPE. The signal is held
// back on this thread while OpenSSL runs, and one it caused is taken away.
class SigPipeGuard {
public:
    SigPipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending before the guard belongs to someone else; it is remembered so
        // that the destructor leaves it for its owner.
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigPipeGuard() {
        if (!pendingBefore_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // A zero time-out makes sigtimedwait take a pending signal or return at once. This
            // must come before the old mask is restored, since unblocking a pending SIGPIPE would
            // deliver it.
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    sigset_t old_;
    bool pendingBefore_ = false;
};

// Clamped at 0 because poll() takes a negative time-out as "wait for ever": a deadline that has
// passed must end the wait, not remove its limit.
int Remaining(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// The innermost scope of this thread, the head of a chain linked through outer_. Being
// thread_local it needs no lock, and a scope on one thread has no effect on the waits of another.
thread_local CancelScope* tCancel = nullptr;

// How often a wait looks whether it is to be given up.
constexpr int kCancelSliceMs = 200;

// poll() that ends early, with 0 and errno ECANCELED, when the thread's scope says stop.
int PollCancellable(pollfd* p, int timeoutMs) {
    // Without a scope there is nothing to look for, so the whole time is spent in one poll().
    if (!CancelScope::Active()) return ::poll(p, 1, timeoutMs);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (CancelScope::Requested()) {
            errno = ECANCELED;
            return 0;
        }
        const int left = Remaining(end);
        const int r = ::poll(p, 1, std::min(left, kCancelSliceMs));
        // A result of 0 is a real time-out only if this slice covered all that was left. With 500
        // ms the slices are 200, 200 and about 100, and the last one returns 0 to the caller.
        if (r != 0 || left <= kCancelSliceMs) {
            // poll() leaves errno alone on a time-out. Clearing it keeps a stale ECANCELED from
            // making the caller report a cancellation.
            if (r == 0) errno = 0;
            return r;
        }
    }
}

// getaddrinfo, which nothing can interrupt; under a CancelScope it runs on a
// thread of its own and is given up when the scope says stop (the thread ends on
// its own and frees what it found). EAI_CANCELED when given up.
int LookUp(const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** result) {
    NameLookupHook hook;
    {
        std::lock_guard<std::mutex> g(gDefaultsLock);
        hook = gLookupHook;
    }
    // Captures copies, not references: on the detached thread it may still be running after LookUp
    // has returned and the caller's strings are gone.
    auto lookUp = [host, port, hints, hook](addrinfo** found) {
        if (hook) hook(host);
        return ::getaddrinfo(host.c_str(), port.c_str(), &hints, found);
    };
    if (!CancelScope::Active()) return lookUp(result);
    // Shared by the waiting caller and the lookup thread, and kept alive by whichever lets go
    // last. Since finished and abandoned are set under the same lock, exactly one side ends up
    // owning the address list.
    struct Lookup {
        Mutex lock;
        std::condition_variable done;
        bool finished GUARDED_BY(lock) = false;
        bool abandoned GUARDED_BY(lock) = false;
        int rc GUARDED_BY(lock) = EAI_FAIL;
        addrinfo* found GUARDED_BY(lock) = nullptr;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, lookUp] {
        addrinfo* found = nullptr;
        const int rc = lookUp(&found);
        LockGuard<Mutex> g(lookup->lock);
        // The caller has already left with EAI_CANCELED, so nobody else will free this list.
        if (lookup->abandoned) {
            if (rc == 0 && found) ::freeaddrinfo(found);
            return;
        }
        lookup->rc = rc;
        lookup->found = found;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    WaitLock g(lookup->lock);
    while (!lookup->finished) {
        if (CancelScope::Requested()) {
            lookup->abandoned = true;
            return EAI_CANCELED;
        }
        // Waking at least every 200 ms lets the loop ask the scope again; the notification alone
        // would not come while the resolver hangs.
        lookup->done.wait_for(g.Std(), std::chrono::milliseconds(kCancelSliceMs));
    }
    *result = lookup->found;
    return lookup->rc;
}

}  // namespace

void SetNameLookupHook(NameLookupHook hook) {
    std::lock_guard<std::mutex> g(gDefaultsLock);
    gLookupHook = std::move(hook);
}

// Scopes must be destroyed on the thread that made them, in reverse order, because the destructor
// simply puts the outer one back.
CancelScope::CancelScope(std::function<bool()> stop) : stop_(std::move(stop)), outer_(tCancel) { tCancel = this; }

CancelScope::~CancelScope() { tCancel = outer_; }

// Outer scopes are not asked: while an inner scope says no, or has an empty function, a stop
// requested by an outer one goes unnoticed.
bool CancelScope::Requested() { return tCancel && tCancel->stop_ && tCancel->stop_(); }

bool CancelScope::Active() { return tCancel != nullptr; }

TransportDefaults MailTransportDefaults() {
    std::lock_guard<std::mutex> g(gDefaultsLock);
    return gDefaults;
}

void SetMailTransportDefaults(const TransportDefaults& defaults) {
    std::lock_guard<std::mutex> g(gDefaultsLock);
    gDefaults = defaults;
}

// The installation's time-out is multiplied by 1000 to give milliseconds, so 60 becomes 60000. The
// minimum rate is not read from the installation, so the present value is carried over rather than
// reset to the built-in one.
void ApplyMailTransportSettings(const Installation& installation) {
    TransportDefaults d;
    d.trustedCAFile = installation.MailTrustedCAFile();
    d.timeoutMs = installation.MailTimeout() * 1000;
    d.minRateBytesPerSecond = MailTransportDefaults().minRateBytesPerSecond;
    SetMailTransportDefaults(d);
    ApplyGoogleSettings(installation);
}

void SetHTTPTunnelConnector(HttpTunnelConnector connector) {
    std::lock_guard<std::mutex> g(gDefaultsLock);
    gTunnelConnector = std::move(connector);
}

// Counts calls of ConnectRaw, not successes: one whose name lookup fails is included, and so are
// connections a tunnel makes to its proxy with it.
uint64_t TTCPBlockSocket::ConnectAttempts() { return gConnectAttempts.load(); }

uint64_t TTCPBlockSocket::TlsContextsBuilt() { return gTlsContextsBuilt.load(); }

// Takes the time-out and rate as they are now; later changes of the defaults do not reach this
// socket. The default CA file is different: it is looked up at the handshake.
TTCPBlockSocket::TTCPBlockSocket() {
    const TransportDefaults d = MailTransportDefaults();
    TimeoutMs = d.timeoutMs;
    MinRate = d.minRateBytesPerSecond;
}

TTCPBlockSocket::~TTCPBlockSocket() { CloseSocket(); }

void TTCPBlockSocket::ResetLastError() {
    lastError_ = 0;
    lastErrorDesc_.clear();
}

// The error is stored before the throw, so LastError still answers in the handler. Code 0 never
// throws.
void TTCPBlockSocket::SetError(int code, const std::string& desc) {
    lastError_ = code;
    lastErrorDesc_ = desc;
    if (code != 0 && RaiseExcept) throw ESocketError(code, desc);
}

// May be called at any time and repeatedly. It leaves the last error alone, so a failing method
// can close first and report afterwards. Unread bytes are dropped, as they must not be taken for
// the start of the next connection's data.
void TTCPBlockSocket::CloseSocket() {
    if (ssl_) {
        // A close notify only when the connection is still usable; never wait for
        // the peer's answer.
        SSL_set_quiet_shutdown(ssl_, 1);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ctx_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    buffer_.clear();
    HTTPTunnel = false;
}

// Takes the earlier of the two limits: inside an outer deadline with 10 s left, an inner one of 30
// s also ends in 10 s.
TTCPBlockSocket::Deadline::Deadline(TTCPBlockSocket& socket, int ms) : socket_(socket), outer_(socket.deadline_) {
    const auto mine = Clock::now() + std::chrono::milliseconds(ms);
    socket_.deadline_ = outer_ ? std::min(*outer_, mine) : mine;
}

TTCPBlockSocket::Deadline::~Deadline() { socket_.deadline_ = outer_; }

// Does nothing without a running deadline or with a rate of 0 or less. At 32768 bytes per second,
// an announced 1048576 bytes add 1048576 * 1000 / 32768 = 32000 ms.
void TTCPBlockSocket::AllowFor(uint64_t bytes) {
    if (!deadline_ || MinRate <= 0) return;
    *deadline_ += std::chrono::milliseconds(bytes * 1000 / static_cast<uint64_t>(MinRate));
}

bool TTCPBlockSocket::WaitFd(bool forWrite, int timeoutMs) {
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        // The nearer limit wins, and byDeadline remembers which it was for the error text: with a
        // 60 s time-out and 5 s left of the deadline, the wait is 5 s.
        const bool byDeadline = deadline_ && Remaining(*deadline_) <= timeoutMs;
        if (byDeadline) timeoutMs = Remaining(*deadline_);
        int r = PollCancellable(&p, timeoutMs);
        // Also true when poll reports an error or hang-up; the read or write that the caller tries
        // next then gives the actual reason.
        if (r > 0) return true;
        if (r == 0) {
            if (errno == ECANCELED)
                SetError(cErrCancelled, "Given up: the service is pausing or stopping");
            else if (byDeadline)
                SetError(cErrTimeout, "Connection timed out: the reply did not end in time");
            else
                SetError(cErrTimeout, "Connection timed out");
            return false;
        }
        if (errno == EINTR) continue;
        SetError(errno, std::strerror(errno));
        return false;
    }
}

bool TTCPBlockSocket::ConnectRaw(const std::string& host, const std::string& port) {
    CloseSocket();
    ResetLastError();
    // Counted before the lookup, so an attempt shows even when no address is found.
    ++gConnectAttempts;
    host_ = host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = LookUp(host, port, hints, &res);
    if (rc == EAI_CANCELED) {
        SetError(cErrCancelled, "Given up: the service is pausing or stopping");
        return false;
    }
    if (rc != 0 || !res) {
        SetError(cErrHostNotFound, "Host not found: " + host + " (" + gai_strerror(rc) + ")");
        return false;
    }
    // Frees the address list on each way out, including a throw from SetError.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
    // One time limit for all addresses together: if the first takes 50 of 60 s before it fails,
    // the others share the remaining 10.
    auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    int err = ECONNREFUSED;
    std::string errText;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        // Non-blocking, because waiting is left to poll and the TLS calls must return WANT_READ or
        // WANT_WRITE instead of hanging. SOCK_CLOEXEC keeps the descriptor out of programs the
        // process starts.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Turns off Nagle's algorithm, so a short command goes out at once instead of waiting for
        // the acknowledgement of an earlier one.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd_ = fd;
            return true;
        }
        if (errno != EINPROGRESS) {
            err = errno;
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = PollCancellable(&p, Remaining(deadline));
        } while (r < 0 && errno == EINTR);
        // A time-out means the shared limit is used up, and a cancellation ends the whole attempt,
        // so neither goes on to the next address. A refused or unreachable address does.
        if (r == 0) {
            ::close(fd);
            if (errno == ECANCELED)
                SetError(cErrCancelled, "Given up: the service is pausing or stopping");
            else
                SetError(cErrTimeout, "Connection timed out: " + host + ":" + port);
            return false;
        }
        // Writable means only that the connect has finished; SO_ERROR tells whether it succeeded.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (r > 0 && soErr == 0) {
            fd_ = fd;
            return true;
        }
        err = soErr ? soErr : errno;
        ::close(fd);
    }
    SetError(err, std::string(std::strerror(err)) + ": " + host + ":" + port);
    return false;
}

bool TTCPBlockSocket::Connect(const std::string& host, const std::string& port) {
    if (HTTPTunnelIP.empty()) return ConnectRaw(host, port);
    CloseSocket();
    ResetLastError();
    HttpTunnelConnector connector;
    {
        std::lock_guard<std::mutex> g(gDefaultsLock);
        connector = gTunnelConnector;
    }
    host_ = host;
    bool open = false;
    bool raise = RaiseExcept;
    // With raising off, failed steps inside the tunnel come back as results and it can try
    // another. The caller's setting is restored on both ways out, and the final failure is raised
    // once, below.
    RaiseExcept = false;
    try {
        open = connector ? connector(*this, host, port) : HttpTunnel(*this).HTTPTunnelDoConnect(host, port);
    } catch (...) {
        RaiseExcept = raise;
        throw;
    }
    RaiseExcept = raise;
    HTTPTunnelRemoteIP = host;
    HTTPTunnelRemotePort = port;
    // ConnectRaw has put the proxy's name into host_. Without this line a later SSLDoConnect with
    // no argument would check the certificate against the proxy instead of the mail server.
    host_ = host;
    HTTPTunnel = open;
    if (!open) {
        // A socket error met on the way is kept as the more exact reason; 10091 stands in when
        // there is none.
        int code = lastError_ ? lastError_ : cErrTunnel;
        std::string desc = lastErrorDesc_.empty() ? "HTTP proxy tunnel could not be opened" : lastErrorDesc_;
        CloseSocket();
        SetError(code, desc);
        return false;
    }
    return true;
}

bool TTCPBlockSocket::TlsFail(const std::string& what) {
    std::string detail = OpenSslErrors();
    if (ssl_) {
        // Must be read before CloseSocket frees ssl_. A certificate failure replaces the queued
        // OpenSSL text, as it names the cause, such as an expired certificate.
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
    }
    CloseSocket();
    SetError(cErrTLS, what + (detail.empty() ? "" : ": " + detail));
    return false;
}

bool TTCPBlockSocket::SSLDoConnect(const std::string& hostArg) {
    if (fd_ < 0) {
        SetError(ENOTCONN, "Not connected");
        return false;
    }
    std::string host = hostArg.empty() ? host_ : hostArg;
    if (!buffer_.empty()) {
        // Plain-text bytes sent ahead of the handshake would be taken as coming
        // from the verified server.
        CloseSocket();
        SetError(cErrTLS, "Unexpected data before the TLS handshake");
        return false;
    }
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could turn a harmless WANT_READ into a failure. SendString and Fill clear it for the same
    // reason.
    ERR_clear_error();
    const std::string ca = TrustedCAFile.empty() ? MailTransportDefaults().trustedCAFile : TrustedCAFile;
    std::string contextError;
    ctx_ = ClientContext(ca, contextError);
    if (!ctx_) return TlsFail(contextError);
    ssl_ = SSL_new(ctx_.get());
    if (!ssl_) return TlsFail("TLS initialisation failed");
    // The descriptor stays the socket's own: SSL_free does not close it, and CloseSocket does so
    // separately.
    SSL_set_fd(ssl_, fd_);
    // An address is matched against the IP entries of the certificate and gets no SNI, which
    // carries DNS names only. A name is both sent as SNI, so the server can pick its certificate,
    // and checked against that certificate.
    if (IsIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
    }
    // Limits the handshake as a whole; each wait gets what is left, so a peer that answers in
    // small pieces cannot restart the clock.
    auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    SigPipeGuard noSigPipe;
    for (;;) {
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int left = Remaining(deadline);
            if (left == 0 || !WaitFd(e == SSL_ERROR_WANT_WRITE, left)) {
                CloseSocket();
                SetError(cErrTimeout, "TLS handshake timed out");
                return false;
            }
            continue;
        }
        return TlsFail("TLS handshake with " + host + " failed");
    }
    return true;
}

// Returns true once all bytes are handed to the system or OpenSSL; empty data succeeds without a
// write. TimeoutMs applies to each wait for progress, not to the total. After a failure part of
// the data may already be on its way, so repeating the call could send it twice.
bool TTCPBlockSocket::SendString(std::string_view data) {
    if (fd_ < 0) {
        SetError(ENOTCONN, "Not connected");
        return false;
    }
    size_t done = 0;
    SigPipeGuard noSigPipe;
    while (done < data.size()) {
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            // TLS may need to read before it can write, so the wait follows what OpenSSL asks for.
            // The retry passes the same pointer and length, which SSL_write requires, because done
            // has not moved.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!WaitFd(e == SSL_ERROR_WANT_WRITE, TimeoutMs)) return false;
                continue;
            }
            SetError(cErrClosed, "Connection lost while sending: " + OpenSslErrors());
            return false;
        }
        ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFd(true, TimeoutMs)) return false;
            continue;
        }
        SetError(errno ? errno : cErrClosed, std::strerror(errno));
        return false;
    }
    return true;
}

// Reads what is available into the buffer, waiting up to timeoutMs for something.
bool TTCPBlockSocket::Fill(int timeoutMs) {
    if (fd_ < 0) {
        SetError(ENOTCONN, "Not connected");
        return false;
    }
    char buf[16384];
    SigPipeGuard noSigPipe;
    for (;;) {
        // Checked here and not just in WaitFd: when data is always ready no wait happens, and a
        // peer sending one byte at a time could otherwise go on past the deadline.
        if (deadline_ && Clock::now() >= *deadline_) {
            SetError(cErrTimeout, "Connection timed out: the reply did not end in time");
            return false;
        }
        if (CancelScope::Requested()) {
            SetError(cErrCancelled, "Given up: the service is pausing or stopping");
            return false;
        }
        if (ssl_) {
            ERR_clear_error();
            // Reading comes before waiting, since OpenSSL may already hold decrypted bytes that
            // poll() on the descriptor would not show.
            int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                buffer_.append(buf, static_cast<size_t>(r));
                return true;
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!WaitFd(e == SSL_ERROR_WANT_WRITE, timeoutMs)) return false;
                continue;
            }
            SetError(cErrClosed, "Connection closed by the server");
            return false;
        }
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r > 0) {
            buffer_.append(buf, static_cast<size_t>(r));
            return true;
        }
        if (r == 0) {
            SetError(cErrClosed, "Connection closed by the server");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFd(false, timeoutMs)) return false;
            continue;
        }
        SetError(errno, std::strerror(errno));
        return false;
    }
}

bool TTCPBlockSocket::RecvLine(std::string& line, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = TimeoutMs;
    line.clear();
    // No protocol here has lines anywhere near this long; a peer that sends one
    // does not get to fill the memory.
    constexpr size_t kMaxLine = 1024 * 1024;
    for (;;) {
        // With "+OK\r\n.\r\n" in the buffer, the line is "+OK" and ".\r\n" stays for the next
        // call. An empty line is a success with an empty string, so callers must go by the return
        // value.
        auto lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // Tested only when no line end is in the buffer, so many complete short lines waiting
        // there do not trip it.
        if (buffer_.size() > kMaxLine) {
            CloseSocket();
            SetError(cErrClosed, "Line too long from the server");
            return false;
        }
        // Raising is held back because a close by the peer may still yield a last line. Real
        // failures are set again below, and that call throws if the socket is set to raise.
        bool raise = RaiseExcept;
        RaiseExcept = false;
        bool ok = Fill(timeoutMs);
        RaiseExcept = raise;
        if (!ok) {
            // If "250 OK" arrives without a line end and the peer closes, it is returned as a line
            // and the error is cleared. The next call finds an empty buffer and reports the close.
            if (lastError_ == cErrClosed && !buffer_.empty()) {
                line.swap(buffer_);
                buffer_.clear();
                ResetLastError();
                return true;
            }
            SetError(lastError_, lastErrorDesc_);
            return false;
        }
    }
}

// The time-out applies to each wait, not to the whole block; a Deadline limits the total. On
// failure out is untouched and the bytes received so far stay in the buffer. Bytes beyond n are
// kept for the next read.
bool TTCPBlockSocket::RecvBuffer(size_t n, std::string& out, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = TimeoutMs;
    while (buffer_.size() < n) {
        if (!Fill(timeoutMs)) return false;
    }
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
}

}  // namespace talvo::mail
