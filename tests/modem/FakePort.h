#pragma once
// An in-process serial port for the command layer: what the controller writes is
// recorded, and the test decides which bytes come back, in which chunks and when.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modem/AsyncCOM.h"

namespace talvo::test {

class FakePort : public modem::IAsyncCOM {
public:
    // Chunks with the pause before each.
    using Script = std::vector<std::pair<std::chrono::milliseconds, std::string>>;

    ~FakePort() override { Join(); }

    // Called with every write; returns the chunks to answer with.
    std::function<Script(const std::string& written)> responder;
    bool failConnect = false;

    uint32_t GetBaudRate() const override { return baud_; }
    uint8_t GetDataBits() const override { return 4; }
    uint8_t GetParity() const override { return 0; }
    uint8_t GetStopBits() const override { return 0; }
    uint8_t GetFlowControl() const override { return 0; }
    modem::TReceiveDataEvent GetOnReceiveData() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return onData_;
    }
    modem::TErrorEvent GetErrorEvent() const override { return {}; }
    bool GetActive() const override { return active_; }
    void SetBaudRate(uint32_t value) override { baud_ = value; }
    void SetDataBits(uint8_t) override {}
    void SetParity(uint8_t) override {}
    void SetStopBits(uint8_t) override {}
    void SetFlowControl(uint8_t) override {}
    // Once unhooked, no delivery is still running in the old handler, as a real port's
    // read thread has ended once it is closed: the owner may be going away.
    void SetOnReceiveData(modem::TReceiveDataEvent value) override {
        std::lock_guard<std::recursive_mutex> delivering(deliverMutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        onData_ = std::move(value);
    }
    void SetErrorEvent(modem::TErrorEvent) override {}
    bool Connect(const std::string& name) override {
        if (failConnect) throw modem::ECommsError("Cannot create connection to COM port. No such file or directory");
        if (active_) throw modem::ECommsError("This COM port already started.");
        opened = name;
        active_ = true;
        return true;
    }
    void Disconnect() override { active_ = false; }
    bool SendData(const void* data, size_t size) override {
        if (!active_) return false;
        const std::string bytes(static_cast<const char*>(data), size);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_.push_back(bytes);
        }
        if (responder) Play(responder(bytes));
        return true;
    }
    void Free() override { Disconnect(); }

    // Delivers the chunks from another thread, as a port's read thread does.
    void Play(Script script) {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads_.emplace_back([this, script = std::move(script)] {
            for (const auto& [pause, chunk] : script) {
                std::this_thread::sleep_for(pause);
                Feed(chunk);
            }
        });
    }
    // Delivers one chunk at once, on the calling thread.
    void Feed(const std::string& chunk) {
        std::lock_guard<std::recursive_mutex> delivering(deliverMutex_);
        auto handler = GetOnReceiveData();
        if (handler) handler(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    }
    void Join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(threadsMutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::vector<std::string> Written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

    std::string opened;

private:
    mutable std::mutex mutex_;
    std::recursive_mutex deliverMutex_;
    modem::TReceiveDataEvent onData_;
    std::vector<std::string> written_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::atomic<bool> active_{false};
    std::atomic<uint32_t> baud_{0};
};

// A script of one chunk sent at once.
inline FakePort::Script Now(std::string chunk) { return {{std::chrono::milliseconds(0), std::move(chunk)}}; }

}  // namespace talvo::test
