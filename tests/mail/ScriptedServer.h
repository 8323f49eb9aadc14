#pragma once
// A one-connection server on 127.0.0.1 for protocol situations that a real
// server here cannot show (LOGINDISABLED without TLS, PREAUTH, silence). It
// speaks plain text lines: a greeting, then one reply per received line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class ScriptedServer {
public:
    // reply: the text to send for a received line (with its CR LF line ends);
    // empty sends nothing; "<babble>" followed by a text sends that text over and
    // over, every babblePauseMs, until the client goes away.
    using Reply = std::function<std::string(const std::string& line)>;

    ScriptedServer(std::string greeting, Reply reply) : greeting_(std::move(greeting)), reply_(std::move(reply)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    std::string Port() const { return std::to_string(port_); }
    int babblePauseMs = 0;
    int babbleForMs = 20000;  // then the server closes the connection
    // Bytes sent while babbling.
    size_t Babbled() const { return babbled_; }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }

private:
    void Run() {
        pollfd p{listen_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Send(c, greeting_);
            std::string buf;
            pollfd q{c, POLLIN, 0};
            bool open = true;
            while (!stop_ && open) {
                if (::poll(&q, 1, 50) <= 0) continue;
                char tmp[4096];
                ssize_t r = ::recv(c, tmp, sizeof tmp, 0);
                if (r <= 0) break;
                buf.append(tmp, static_cast<size_t>(r));
                size_t lf;
                while ((lf = buf.find('\n')) != std::string::npos) {
                    std::string line = buf.substr(0, lf);
                    buf.erase(0, lf + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    {
                        std::lock_guard<std::mutex> g(lock_);
                        received_.push_back(line);
                    }
                    std::string answer = reply_(line);
                    if (answer == "<close>") {
                        open = false;
                        break;
                    }
                    if (answer.rfind("<babble>", 0) == 0) {
                        Babble(c, answer.substr(8));
                        open = false;
                        break;
                    }
                    Send(c, answer);
                }
            }
            ::close(c);
        }
    }

    // Until the client closes or stops reading for seconds, or the server stops.
    void Babble(int c, const std::string& text) {
        pollfd q{c, POLLOUT, 0};
        int idle = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(babbleForMs);
        while (!stop_ && idle < 100 && std::chrono::steady_clock::now() < end) {
            if (::poll(&q, 1, 50) <= 0) {
                ++idle;
                continue;
            }
            if (q.revents & (POLLERR | POLLHUP)) return;
            idle = 0;
            const ssize_t n = ::send(c, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            if (n > 0) babbled_ += static_cast<size_t>(n);
            if (babblePauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(babblePauseMs));
        }
    }

    static void Send(int c, const std::string& s) {
        if (!s.empty()) (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL);
    }

    std::string greeting_;
    Reply reply_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> babbled_{0};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> received_;
};

// The tag of an IMAP command line ("A0001 LOGIN ..." gives "A0001").
inline std::string ImapTag(const std::string& line) { return line.substr(0, line.find(' ')); }

}  // namespace talvo::test
