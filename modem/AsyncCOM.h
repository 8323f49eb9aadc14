#pragma once
// A serial port with one read thread and one write thread. Port names stay "COMn"
// and open <device folder>/COMn (the administrator links the real device there), so
// settings written for the port names keep working.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "core/ThreadAnnotations.h"

namespace talvo {
class EventLoop;
}

namespace talvo::modem {

TALVO_EXCEPTION(ECommsError, Exception);

// Every chunk of arrived bytes, in arrival order; the bytes are valid for the call.
using TReceiveDataEvent = std::function<void(const uint8_t* Buffer, size_t BufferLength)>;
using TErrorEvent = std::function<void(uint32_t ErrorCode)>;

// Data-bits code: byte size - 4. Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
// Stop bits: 0 one, 1 one and a half, 2 two. Flow control: 0 none, 1 hardware,
// 2 software.
class IAsyncCOM {
public:
    virtual ~IAsyncCOM() = default;
    virtual uint32_t GetBaudRate() const = 0;
    virtual uint8_t GetDataBits() const = 0;
    virtual uint8_t GetParity() const = 0;
    virtual uint8_t GetStopBits() const = 0;
    virtual uint8_t GetFlowControl() const = 0;
    virtual TReceiveDataEvent GetOnReceiveData() const = 0;
    virtual TErrorEvent GetErrorEvent() const = 0;
    virtual bool GetActive() const = 0;
    // Each setter applies at once when the port is open.
    virtual void SetBaudRate(uint32_t value) = 0;
    virtual void SetDataBits(uint8_t value) = 0;
    virtual void SetParity(uint8_t value) = 0;
    virtual void SetStopBits(uint8_t value) = 0;
    virtual void SetFlowControl(uint8_t value) = 0;
    virtual void SetOnReceiveData(TReceiveDataEvent value) = 0;
    virtual void SetErrorEvent(TErrorEvent value) = 0;
    // Opens the port "COMn"; throws ECommsError.
    virtual bool Connect(const std::string& _comName) = 0;
    virtual void Disconnect() = 0;
    // Queues every byte for the write thread; false when the port is not open.
    virtual bool SendData(const void* pDataToWrite, size_t dwSizeofDataToWrite) = 0;
    virtual void Free() = 0;
};

class TAsyncCOM : public IAsyncCOM {
public:
    static constexpr const char* kDefaultDeviceFolder = "/dev";
    static constexpr size_t kReadBufferSize = 32768;

    // With a loop, the callbacks are posted to it in arrival order; without one
    // they run on the read thread (and must not close the port).
    explicit TAsyncCOM(EventLoop* owner = nullptr);
    ~TAsyncCOM() override;
    TAsyncCOM(const TAsyncCOM&) = delete;
    TAsyncCOM& operator=(const TAsyncCOM&) = delete;

    uint32_t GetBaudRate() const override;
    uint8_t GetDataBits() const override;
    uint8_t GetParity() const override;
    uint8_t GetStopBits() const override;
    uint8_t GetFlowControl() const override;
    TReceiveDataEvent GetOnReceiveData() const override;
    TErrorEvent GetErrorEvent() const override;
    bool GetActive() const override;
    void SetBaudRate(uint32_t value) override;
    void SetDataBits(uint8_t value) override;
    void SetParity(uint8_t value) override;
    void SetStopBits(uint8_t value) override;
    void SetFlowControl(uint8_t value) override;
    void SetOnReceiveData(TReceiveDataEvent value) override;
    void SetErrorEvent(TErrorEvent value) override;
    bool Connect(const std::string& _comName) override;
    void Disconnect() override { StopComm(); }
    bool SendData(const void* pDataToWrite, size_t dwSizeofDataToWrite) override;
    void Free() override { StopComm(); }

    // The folder where "COMn" lies; "/dev" unless set.
    void SetDeviceFolder(const std::string& folder);
    std::string DeviceFolder() const;
    // The device the port opens: <device folder>/<name>.
    std::string CommPort() const;
    void SetCommPort(const std::string& path);

    // Called once when a thread ends on an I/O error or the line hangs up (the
    // device went away); nothing more is read or written until StopComm.
    void SetOnRequestHangup(std::function<void(TAsyncCOM*)> handler);

    bool StartComm();
    void StopComm();

    // Kept for the settings only: the kernel sizes its own queues.
    uint32_t RxQueue() const { return rxQueue_; }
    uint32_t TxQueue() const { return txQueue_; }
    void SetRxQueue(uint32_t value) { rxQueue_ = value; }
    void SetTxQueue(uint32_t value) { txQueue_ = value; }

    void SetBreak();
    void ClearBreak();
    void ClearTxBuffer();
    void ClearRxBuffer();
    // The modem status bits (TIOCM_*), 0 when closed or not known.
    uint32_t ModemLineStatus() const;

private:
    struct Config {
        uint32_t baudRate = 9600;
        uint8_t dataBits = 4;
        uint8_t parity = 0;
        uint8_t stopBits = 0;
        uint8_t flowControl = 0;
    };

    void ApplyConfig(int fd, const Config& config);  // throws ECommsError
    void ApplyIfOpen();
    void ReadLoop(int fd, int closeFd);
    void WriteLoop(int fd, int closeFd, int wakeFd);
    void Deliver(std::vector<uint8_t> data);
    void RequestHangup();
    void CloseHandles();

    EventLoop* owner_;
    // Lifetime token for callbacks posted to the owner's loop.
    std::shared_ptr<TAsyncCOM*> self_;

    mutable Mutex mutex_;
    Config config_ GUARDED_BY(mutex_);
    std::string deviceFolder_ GUARDED_BY(mutex_) = kDefaultDeviceFolder;
    std::string commPort_ GUARDED_BY(mutex_);
    TReceiveDataEvent onReceiveData_ GUARDED_BY(mutex_);
    TErrorEvent onError_ GUARDED_BY(mutex_);
    std::function<void(TAsyncCOM*)> onRequestHangup_ GUARDED_BY(mutex_);
    std::deque<std::vector<uint8_t>> writeQueue_ GUARDED_BY(mutex_);
    bool writerRunning_ GUARDED_BY(mutex_) = false;

    // Open state; changed only by StartComm/StopComm on the owner's thread.
    std::atomic<int> fd_{-1};
    int closeFd_ = -1;  // eventfd: the port is closing
    int wakeFd_ = -1;   // eventfd: the write queue has data
    std::thread readThread_;
    std::thread writeThread_;
    std::atomic<bool> active_{false};
    std::atomic<bool> hangupSent_{false};
    std::atomic<uint32_t> rxQueue_{4096};
    std::atomic<uint32_t> txQueue_{4096};
};

}  // namespace talvo::modem
