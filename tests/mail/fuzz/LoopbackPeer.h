#pragma once
// A loopback peer for the fuzz targets of protocol readers: every connection gets
// the current script's bytes, then the end of the stream; what the client sends is
// read and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace talvo::test {

class LoopbackPeer {
public:
    LoopbackPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0, left by the zeroed address, makes bind pick a free port, which getsockname then
        // reads back.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        // The thread uses this object until the process ends, so an instance must not be destroyed
        // before that.
        std::thread([this] { Serve(); }).detach();
    }
    std::string Port() const { return std::to_string(port_); }
    void SetScript(std::string bytes) {
        std::lock_guard<std::mutex> g(mutex_);
        script_ = std::move(bytes);
    }

private:
    void Serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string bytes;
            {
                std::lock_guard<std::mutex> g(mutex_);
                bytes = script_;
            }
            size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            char drop[4096];
            // Reading until the client closes keeps close from resetting the connection over
            // unread input, which could cost the client script bytes it has not read yet.
            while (::recv(c, drop, sizeof drop, 0) > 0) {
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::string script_;
};

}  // namespace talvo::test
