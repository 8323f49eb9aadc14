/*
 * Drives a serial device with two threads that wait in poll. StartComm opens, checks, locks and
 * configures the device, then starts the threads; StopComm signals closeFd_, joins both and only
 * then closes the descriptors. Outgoing bytes pass from SendData through writeQueue_ to WriteLoop,
 * with wakeFd_ as the signal; incoming bytes pass from ReadLoop through Deliver to the handler,
 * which is posted to the owner's loop if there is one. mutex_ guards settings, handlers and queue,
 * and is released before device calls and handlers run. After a hang-up the port still counts as
 * open until StopComm.
 */
#include "modem/AsyncCOM.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/EventLoop.h"
#include "core/Paths.h"

namespace talvo::modem {

namespace detail {
// On false, errno holds the reason left by the failing ioctl; ApplyConfig puts it in its message.
bool SetAnySpeed(int fd, uint32_t baudRate);
}

namespace {

std::string SystemText(int error) { return std::strerror(error); }

// B0 marks a rate without a constant: 115200 gives B115200, 14400 gives B0. On a real line B0
// means "hang up", so the caller must not pass it on as a speed.
speed_t StandardSpeed(uint32_t baudRate) {
    switch (baudRate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        default: return B0;
    }
}

// Adds one to the eventfd's counter, which makes it readable for poll. EAGAIN can be ignored: it
// means the counter is full, so the descriptor is readable already.
void Signal(int eventFd) {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(eventFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

}  // namespace

TAsyncCOM::TAsyncCOM(EventLoop* owner) : owner_(owner), self_(std::make_shared<TAsyncCOM*>(this)) {
    LockGuard<Mutex> lock(mutex_);
    commPort_ = paths::Combine(deviceFolder_, "COM2");
}

// The threads are joined first, so neither can touch a dying object. Callbacks still waiting in
// the owner's loop find the token gone and do nothing.
TAsyncCOM::~TAsyncCOM() {
    StopComm();
    self_.reset();
}

uint32_t TAsyncCOM::GetBaudRate() const {
    LockGuard<Mutex> lock(mutex_);
    return config_.baudRate;
}
uint8_t TAsyncCOM::GetDataBits() const {
    LockGuard<Mutex> lock(mutex_);
    return config_.dataBits;
}
uint8_t TAsyncCOM::GetParity() const {
    LockGuard<Mutex> lock(mutex_);
    return config_.parity;
}
uint8_t TAsyncCOM::GetStopBits() const {
    LockGuard<Mutex> lock(mutex_);
    return config_.stopBits;
}
uint8_t TAsyncCOM::GetFlowControl() const {
    LockGuard<Mutex> lock(mutex_);
    return config_.flowControl;
}
TReceiveDataEvent TAsyncCOM::GetOnReceiveData() const {
    LockGuard<Mutex> lock(mutex_);
    return onReceiveData_;
}
TErrorEvent TAsyncCOM::GetErrorEvent() const {
    LockGuard<Mutex> lock(mutex_);
    return onError_;
}
// Stays true after a hang-up, because only CloseHandles clears it.
bool TAsyncCOM::GetActive() const { return active_; }

void TAsyncCOM::SetBaudRate(uint32_t value) {
    {
        LockGuard<Mutex> lock(mutex_);
        config_.baudRate = value;
    }
    // Called after the block above has released mutex_, since ApplyIfOpen takes it again. The
    // other setters keep the same order.
    ApplyIfOpen();
}
void TAsyncCOM::SetDataBits(uint8_t value) {
    {
        LockGuard<Mutex> lock(mutex_);
        config_.dataBits = value;
    }
    ApplyIfOpen();
}
void TAsyncCOM::SetParity(uint8_t value) {
    {
        LockGuard<Mutex> lock(mutex_);
        config_.parity = value;
    }
    ApplyIfOpen();
}
void TAsyncCOM::SetStopBits(uint8_t value) {
    {
        LockGuard<Mutex> lock(mutex_);
        config_.stopBits = value;
    }
    ApplyIfOpen();
}
void TAsyncCOM::SetFlowControl(uint8_t value) {
    {
        LockGuard<Mutex> lock(mutex_);
        config_.flowControl = value;
    }
    ApplyIfOpen();
}
void TAsyncCOM::SetOnReceiveData(TReceiveDataEvent value) {
    LockGuard<Mutex> lock(mutex_);
    onReceiveData_ = std::move(value);
}
void TAsyncCOM::SetErrorEvent(TErrorEvent value) {
    LockGuard<Mutex> lock(mutex_);
    onError_ = std::move(value);
}
void TAsyncCOM::SetOnRequestHangup(std::function<void(TAsyncCOM*)> handler) {
    LockGuard<Mutex> lock(mutex_);
    onRequestHangup_ = std::move(handler);
}

// Does not touch a commPort_ already built; the new folder counts from the next Connect.
void TAsyncCOM::SetDeviceFolder(const std::string& folder) {
    LockGuard<Mutex> lock(mutex_);
    deviceFolder_ = folder.empty() ? std::string(kDefaultDeviceFolder) : folder;
}
std::string TAsyncCOM::DeviceFolder() const {
    LockGuard<Mutex> lock(mutex_);
    return deviceFolder_;
}
std::string TAsyncCOM::CommPort() const {
    LockGuard<Mutex> lock(mutex_);
    return commPort_;
}
void TAsyncCOM::SetCommPort(const std::string& path) {
    LockGuard<Mutex> lock(mutex_);
    commPort_ = path;
}

bool TAsyncCOM::Connect(const std::string& _comName) {
    {
        LockGuard<Mutex> lock(mutex_);
        commPort_ = paths::Combine(deviceFolder_, _comName);
    }
    return StartComm();
}

void TAsyncCOM::ApplyConfig(int fd, const Config& config) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) throw ECommsError("Cannot SetCommState. " + SystemText(errno));
    ::cfmakeraw(&tio);
    // Must follow cfmakeraw, which sets its own character size and parity. CLOCAL ignores the
    // carrier line, so a device that never raises it can still be used; CREAD turns the receiver
    // on.
    tio.c_cflag |= CLOCAL | CREAD;
    // With both at zero a read returns at once with whatever is there; the waiting is done by
    // poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    tio.c_cflag &= ~CSIZE;
    // The stored code is four less than the size: 4 gives 8 bits and CS8, 1 gives CS5. Codes above
    // 4 or below 1 are refused.
    switch (config.dataBits + 4) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        case 8: tio.c_cflag |= CS8; break;
        default: throw ECommsError("Cannot SetCommState. " + SystemText(EINVAL));
    }
    // All three flags are cleared first, so nothing of an earlier parity survives. With CMSPAR the
    // parity bit is constant, and PARODD then selects mark instead of space.
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (config.parity) {
        case 0: break;
        case 1: tio.c_cflag |= PARENB | PARODD; break;
        case 2: tio.c_cflag |= PARENB; break;
        case 3: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: tio.c_cflag |= PARENB | CMSPAR; break;
        default: throw ECommsError("Cannot SetCommState. " + SystemText(EINVAL));
    }
    // One and a half stop bits have no form here.
    if (config.stopBits == 0) tio.c_cflag &= ~CSTOPB;
    else if (config.stopBits == 2) tio.c_cflag |= CSTOPB;
    else throw ECommsError("Cannot SetCommState. " + SystemText(EINVAL));

    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Values other than 1 and 2 leave flow control off and, unlike the other settings, raise no
    // error.
    if (config.flowControl == 1) tio.c_cflag |= CRTSCTS;
    else if (config.flowControl == 2) tio.c_iflag |= IXON | IXOFF;

    const speed_t speed = StandardSpeed(config.baudRate);
    // glibc takes no speed without a B-constant: a placeholder first, then the
    // kernel's own call sets the real one.
    ::cfsetspeed(&tio, speed != B0 ? speed : B38400);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw ECommsError("Cannot SetCommState. " + SystemText(errno));
    // Must come after tcsetattr, which would put the placeholder speed back. For 14400 the line is
    // first set to 38400 with the right framing, then moved to 14400.
    if (speed == B0 && !detail::SetAnySpeed(fd, config.baudRate)) {
        throw ECommsError("Cannot SetCommState. " + SystemText(errno ? errno : EINVAL));
    }
}

// A setter's value stays in config_ even when the device refuses it, so the next StartComm applies
// the same value and throws.
void TAsyncCOM::ApplyIfOpen() {
    const int fd = fd_;
    if (fd < 0) return;
    Config config;
    {
        LockGuard<Mutex> lock(mutex_);
        config = config_;
    }
    try {
        ApplyConfig(fd, config);
    } catch (const ECommsError&) {
        // The line keeps its previous settings; the next open reports the fault.
    }
}

bool TAsyncCOM::StartComm() {
    // A port that has hung up still holds its descriptor, so StopComm is needed before it can be
    // started again.
    if (fd_ >= 0) throw ECommsError("This COM port already started.");
    std::string device;
    Config config;
    {
        LockGuard<Mutex> lock(mutex_);
        device = commPort_;
        config = config_;
    }
    // O_NONBLOCK keeps open from waiting for a carrier and keeps later reads and writes from
    // blocking; O_NOCTTY keeps the device from becoming the process's controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ECommsError("Cannot create connection to COM port. " + SystemText(errno));
    struct stat st {};
    // A character device alone is not enough: /dev/null is one too, but isatty turns it down.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) {
        ::close(fd);
        throw ECommsError("FileType is not FILE_TYPE_CHAR.");
    }
    // TIOCEXCL does not stop root, so the lock is what keeps a second user out.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw ECommsError("Cannot create connection to COM port. " + SystemText(error));
    }
    ::ioctl(fd, TIOCEXCL);
    try {
        ApplyConfig(fd, config);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const int closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The only failure reported by returning false; the others throw.
    if (closeFd < 0 || wakeFd < 0) {
        if (closeFd >= 0) ::close(closeFd);
        if (wakeFd >= 0) ::close(wakeFd);
        ::close(fd);
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    closeFd_ = closeFd;
    wakeFd_ = wakeFd;
    // Reset before the read thread starts, since that thread may report a hang-up straight away.
    hangupSent_ = false;
    active_ = true;
    try {
        // The loops get the descriptors by value, so they need not read members that belong to the
        // owner's thread.
        readThread_ = std::thread([this, fd, closeFd] { ReadLoop(fd, closeFd); });
    } catch (const std::system_error& e) {
        CloseHandles();
        throw ECommsError(std::string("Cannot create ReadThread. ") + e.what());
    }
    try {
        {
            LockGuard<Mutex> lock(mutex_);
            writeQueue_.clear();
            writerRunning_ = true;
        }
        writeThread_ = std::thread([this, fd, closeFd, wakeFd] { WriteLoop(fd, closeFd, wakeFd); });
    } catch (const std::system_error& e) {
        {
            LockGuard<Mutex> lock(mutex_);
            writerRunning_ = false;
        }
        // The read thread is already running and must end before its descriptors are closed.
        Signal(closeFd);
        readThread_.join();
        CloseHandles();
        throw ECommsError(std::string("Cannot create WriteThread. ") + e.what());
    }
    // Raise DTR; a pseudo-terminal has no modem lines, which is no fault.
    int dtr = TIOCM_DTR;
    ::ioctl(fd, TIOCMBIS, &dtr);
    return true;
}

void TAsyncCOM::StopComm() {
    if (fd_ < 0) return;
    // Neither thread reads closeFd_, so one signal keeps it readable and ends both.
    Signal(closeFd_);
    // Joined before CloseHandles, or a thread could go on using a descriptor number that the
    // system has given to another file. A thread cannot join itself, so this must not run on the
    // read or write thread.
    if (readThread_.joinable()) readThread_.join();
    if (writeThread_.joinable()) writeThread_.join();
    {
        LockGuard<Mutex> lock(mutex_);
        writerRunning_ = false;
        writeQueue_.clear();
    }
    CloseHandles();
}

void TAsyncCOM::CloseHandles() {
    // The exchange marks the port closed before the descriptor goes. Bytes still in the kernel's
    // queues are thrown away.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::tcflush(fd, TCIOFLUSH);
        ::close(fd);
    }
    if (closeFd_ >= 0) ::close(closeFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    closeFd_ = wakeFd_ = -1;
    active_ = false;
}

// Copies the bytes, so the caller may reuse its buffer on return. True means queued, not sent: a
// chunk still waiting when the port closes can be lost.
bool TAsyncCOM::SendData(const void* pDataToWrite, size_t dwSizeofDataToWrite) {
    int wakeFd = -1;
    {
        LockGuard<Mutex> lock(mutex_);
        if (!writerRunning_) return false;
        const auto* bytes = static_cast<const uint8_t*>(pDataToWrite);
        writeQueue_.emplace_back(bytes, bytes + dwSizeofDataToWrite);
        wakeFd = wakeFd_;
    }
    // Signalled after queuing: a writer that has just found the queue empty and is about to poll
    // still finds the eventfd readable.
    Signal(wakeFd);
    return true;
}

void TAsyncCOM::ReadLoop(int fd, int closeFd) {
    std::vector<uint8_t> buffer(kReadBufferSize);
    for (;;) {
        pollfd fds[2] = {{closeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            RequestHangup();
            return;
        }
        // Checked before the device, so closing wins over bytes that have arrived.
        if (fds[0].revents) return;
        // Errors and hang-ups also go through read, so bytes still buffered are delivered before
        // the hang-up is reported.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got > 0) {
                Deliver(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got));
            } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            } else {
                // End of file or an error: the device went away.
                RequestHangup();
                return;
            }
        }
    }
}

void TAsyncCOM::WriteLoop(int fd, int closeFd, int wakeFd) {
    for (;;) {
        std::vector<uint8_t> data;
        {
            LockGuard<Mutex> lock(mutex_);
            if (!writeQueue_.empty()) {
                // Moved out under the lock, so SendData need not wait while the device is written.
                data = std::move(writeQueue_.front());
                writeQueue_.pop_front();
            }
        }
        if (data.empty()) {
            pollfd fds[2] = {{closeFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                RequestHangup();
                return;
            }
            if (fds[0].revents) return;
            uint64_t count = 0;
            // Resets the counter, which may stand for several SendData calls; the loop then
            // empties the queue chunk by chunk before it polls here again.
            [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
            continue;
        }
        size_t done = 0;
        // The device may take only part of a chunk: if 60 of 100 bytes go, the next write starts
        // at offset 60. Closing is noticed only when the line is full or the queue is empty.
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                RequestHangup();
                return;
            }
            pollfd fds[2] = {{closeFd, POLLIN, 0}, {fd, POLLOUT, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                RequestHangup();
                return;
            }
            if (fds[0].revents) return;
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                RequestHangup();
                return;
            }
        }
    }
}

// Chunks are cut wherever read returned, so a handler has to join partial messages itself. Without
// a handler the bytes are dropped.
void TAsyncCOM::Deliver(std::vector<uint8_t> data) {
    TReceiveDataEvent handler;
    {
        LockGuard<Mutex> lock(mutex_);
        // Copied so that it runs without mutex_; a handler that calls SendData or a setter would
        // otherwise deadlock.
        handler = onReceiveData_;
    }
    if (!handler) return;
    if (owner_) {
        std::weak_ptr<TAsyncCOM*> self = self_;
        // The chunk travels with the handler set when it arrived; a handler set later does not get
        // chunks already posted.
        owner_->Post([self, handler = std::move(handler), data = std::move(data)] {
            if (self.lock()) handler(data.data(), data.size());
        });
    } else {
        handler(data.data(), data.size());
    }
}

void TAsyncCOM::RequestHangup() {
    // Both threads may get here; the exchange lets only the first one through until the next
    // StartComm.
    if (hangupSent_.exchange(true)) return;
    std::function<void(TAsyncCOM*)> handler;
    {
        LockGuard<Mutex> lock(mutex_);
        // From here on SendData returns false instead of filling a queue that will not be sent.
        writerRunning_ = false;
        handler = onRequestHangup_;
    }
    if (!handler) return;
    if (owner_) {
        std::weak_ptr<TAsyncCOM*> self = self_;
        owner_->Post([self, handler = std::move(handler)] {
            if (auto alive = self.lock()) handler(*alive);
        });
    } else {
        handler(this);
    }
}

void TAsyncCOM::SetBreak() {
    if (fd_ >= 0) ::ioctl(fd_, TIOCSBRK);
}
void TAsyncCOM::ClearBreak() {
    if (fd_ >= 0) ::ioctl(fd_, TIOCCBRK);
}
// Empties the kernel's output queue only; chunks in writeQueue_ are still sent.
void TAsyncCOM::ClearTxBuffer() {
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}
void TAsyncCOM::ClearRxBuffer() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}
uint32_t TAsyncCOM::ModemLineStatus() const {
    int status = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCMGET, &status) != 0) return 0;
    return static_cast<uint32_t>(status);
}

}  // namespace talvo::modem
