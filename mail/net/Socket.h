#pragma once
// TCP socket with TLS for the mail clients: IPv4/IPv6 through getaddrinfo, implicit
// TLS or an upgrade of a running connection (STARTTLS), verified certificates and
// host names, a time-out on every connect, read and write, and line reading.
//
// Errors are kept as a numeric last error and a description; a socket set to raise
// throws ESocketError instead. An HTTP proxy tunnel is opened by the tunnel unit
// (HttpTunnel), or through a connector that tests install in its place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Exceptions.h"
#include "core/Installation.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::mail {

class ESocketError : public Exception {
public:
    ESocketError(int code, const std::string& message) : Exception(message), code_(code) {}
    const char* ClassName() const noexcept override { return "ESocketError"; }
    int Code() const { return code_; }

private:
    int code_;
};

// Error numbers besides errno values.
constexpr int cErrTimeout = 10060;        // a connect, read or write ran out of time
constexpr int cErrTunnel = 10091;         // the HTTP proxy tunnel could not be opened
constexpr int cErrTLS = 10500;            // handshake or certificate verification failed
constexpr int cErrClosed = 10054;         // the peer closed the connection
constexpr int cErrHostNotFound = 11001;   // the name could not be resolved
constexpr int cErrCancelled = 10004;      // given up because the service is pausing or stopping

// Process-wide defaults of the mail transport; programs set them from the
// installation settings at start.
struct TransportDefaults {
    std::string trustedCAFile;  // extra trusted CA certificates (PEM), besides the system store
    int timeoutMs = 60000;      // silence in any network call; a command's reply as a whole
    // The slowest rate at which data whose length the peer announced (a mail) must
    // still come: each announced byte adds its time at this rate to the reply's time.
    int minRateBytesPerSecond = 32 * 1024;
};
TransportDefaults MailTransportDefaults();
void SetMailTransportDefaults(const TransportDefaults& defaults);
// From the installation's [Mail] settings (and the Google service settings).
void ApplyMailTransportSettings(const Installation& installation);

// What one reply of a peer may hold in lines and bytes; a peer that sends more is
// cut off rather than allowed to fill the memory.
class ReplyBudget {
public:
    ReplyBudget(size_t maxLines, size_t maxBytes) : linesLeft_(maxLines), bytesLeft_(maxBytes) {}
    // False once the reply has gone over either limit.
    bool Take(size_t bytes) {
        if (linesLeft_ == 0 || bytes > bytesLeft_) return false;
        --linesLeft_;
        bytesLeft_ -= bytes;
        return true;
    }

private:
    size_t linesLeft_, bytesLeft_;
};

// While one lives, the waits of the calling thread's network calls end, as a
// time-out would, once `stop` says so: a service that stops or pauses does not
// wait for a slow peer. Scopes nest; the innermost decides.
class CancelScope {
public:
    explicit CancelScope(std::function<bool()> stop);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // Whether the calling thread's innermost scope says stop (false without one).
    static bool Requested();
    // Whether the calling thread has a scope at all.
    static bool Active();

private:
    std::function<bool()> stop_;
    CancelScope* outer_;
};

// Called with the host name before each name lookup of the process, on the thread
// that looks it up (tests make a lookup slow with it); nullptr for none.
using NameLookupHook = std::function<void(const std::string& host)>;
void SetNameLookupHook(NameLookupHook hook);

class TTCPBlockSocket;
// Opens a tunnel to host:port through the socket's HTTP proxy settings; it
// reaches the proxy with ConnectRaw. True when the tunnel is open. nullptr puts
// the HTTP tunnel back.
using HttpTunnelConnector =
    std::function<bool(TTCPBlockSocket& socket, const std::string& host, const std::string& port)>;
void SetHTTPTunnelConnector(HttpTunnelConnector connector);

class TTCPBlockSocket {
public:
    TTCPBlockSocket();
    ~TTCPBlockSocket();
    TTCPBlockSocket(const TTCPBlockSocket&) = delete;
    TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

    // Settings.
    bool RaiseExcept = false;
    int TimeoutMs;                 // connect, every read and every write
    int MinRate;                   // bytes per second, see TransportDefaults
    std::string TrustedCAFile;     // extra CA file; empty takes the process default
    // HTTP proxy tunnel: an empty HTTPTunnelIP means a direct connection.
    std::string HTTPTunnelIP, HTTPTunnelPort, HTTPTunnelUser, HTTPTunnelPass;
    int HTTPTunnelTimeout = 30000;
    bool HTTPTunnel = false;
    std::string HTTPTunnelRemoteIP, HTTPTunnelRemotePort;

    // Connects to host:port, through the tunnel when one is set. False on failure
    // (raises when RaiseExcept).
    bool Connect(const std::string& host, const std::string& port);
    // A plain TCP connection to host:port, ignoring the tunnel (for the tunnel itself).
    bool ConnectRaw(const std::string& host, const std::string& port);
    // TLS handshake on the open connection; the certificate must chain to a trusted
    // CA and name `host` (the host given to Connect when empty).
    bool SSLDoConnect(const std::string& host = "");
    void CloseSocket();

    bool Connected() const { return fd_ >= 0; }
    bool IsTLS() const { return ssl_ != nullptr; }

    // An overall limit for one command: every wait ends by it, and reading after it
    // fails with a time-out, however steadily the peer sends. Never later than an
    // enclosing one, which the destructor of the guard puts back.
    class Deadline {
    public:
        Deadline(TTCPBlockSocket& socket, int ms);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

    private:
        TTCPBlockSocket& socket_;
        std::optional<std::chrono::steady_clock::time_point> outer_;
    };
    // The peer announced `bytes` more to come: the running deadline grows by the
    // time they take at MinRate.
    void AllowFor(uint64_t bytes);

    bool SendString(std::string_view data);
    // One line up to LF; CR LF or LF is removed. False on error or time-out; a line
    // cut off by the peer's close is returned when it is not empty.
    bool RecvLine(std::string& line, int timeoutMs = -1);
    // Exactly n bytes.
    bool RecvBuffer(size_t n, std::string& out, int timeoutMs = -1);

    int LastError() const { return lastError_; }
    const std::string& LastErrorDesc() const { return lastErrorDesc_; }
    void ResetLastError();
    // Sets the error (and raises when RaiseExcept); used by the tunnel too.
    void SetError(int code, const std::string& desc);

    // Number of connections attempted by all sockets of the process (tests check
    // that nothing was contacted).
    static uint64_t ConnectAttempts();
    // Number of TLS client contexts built by the process: one per trust setting.
    static uint64_t TlsContextsBuilt();

private:
    bool Fill(int timeoutMs);
    bool WaitFd(bool forWrite, int timeoutMs);
    bool TlsFail(const std::string& what);

    int fd_ = -1;
    std::shared_ptr<SSL_CTX> ctx_;  // the process's shared client context
    SSL* ssl_ = nullptr;
    std::string host_;
    std::string buffer_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    int lastError_ = 0;
    std::string lastErrorDesc_;
};

}  // namespace talvo::mail
