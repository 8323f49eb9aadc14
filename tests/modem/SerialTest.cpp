// The serial port over a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/EventLoop.h"
#include "modem/AsyncCOM.h"
#include "modem/PtyPair.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::modem::detail {
// These tests drive a TAsyncCOM through a real terminal device: the port opens the slave end of a
// pseudo-terminal, and the test plays the far side on the master end. The fixture links the slave
// into a temporary folder as COM7, so that Connect finds it by name. Received bytes come on
// another thread unless the port was built with an EventLoop, so Received guards them with a mutex
// and the tests poll with WaitUntil. Line settings are read back from the slave descriptor, which
// shows what reached the device and not just what the port remembers.
uint32_t GetSpeed(int fd);
}

using namespace talvo;
using namespace talvo::modem;
using namespace std::chrono_literals;

namespace {

// Collects what the port hands over.
struct Received {
    std::mutex mutex;
    std::string bytes;
    std::thread::id thread;

    // The lambda keeps a pointer to this object, so the object must not move or go away while a
    // port can still call it.
    TReceiveDataEvent Handler() {
        return [this](const uint8_t* data, size_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            bytes.append(reinterpret_cast<const char*>(data), length);
            thread = std::this_thread::get_id();
        };
    }
    std::string Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
};

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here makes the test body be skipped, so the tests can rely on COM7 being
        // there.
        ASSERT_EQ(::symlink(pty_.slavePath().c_str(), (dir_ / "COM7").c_str()), 0);
        port_.SetDeviceFolder(dir_.path());
        port_.SetOnReceiveData(received_.Handler());
    }

    // Members are destroyed in reverse order: the port goes first, while the handler's target, the
    // terminal and the folder with the link still exist.
    test::TempDir dir_;
    test::PtyPair pty_;
    Received received_;
    TAsyncCOM port_;
};

// Turns the exception into text that can be compared. The result of Connect is dropped, so a plain
// false would also give "(no error)".
std::string ErrorOf(TAsyncCOM& port, const std::string& name) {
    try {
        port.Connect(name);
    } catch (const ECommsError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST_F(Serial, NamesMapIntoTheDeviceFolder) {
    EXPECT_EQ(TAsyncCOM().CommPort(), "/dev/COM2");
    ASSERT_TRUE(port_.Connect("COM7"));
    EXPECT_EQ(port_.CommPort(), dir_ / "COM7");
    EXPECT_TRUE(port_.GetActive());
    port_.Disconnect();
    EXPECT_FALSE(port_.GetActive());
    // Closing a closed port does nothing; the port opens again.
    port_.Disconnect();
    ASSERT_TRUE(port_.Connect("COM7"));
}

TEST_F(Serial, ControlBytesPassBothWays) {
    // The literal is split after \xFF because the B would otherwise be read as one more hex digit.
    // The length 8 is given since the second byte is a NUL, which would end a C string. CR, LF,
    // 0x1A and 0xFF are values a terminal may translate or act on unless it is in raw mode.
    const std::string bytes("A\x00\x0D\x0A\x1A\x1B\xFF" "B", 8);
    ASSERT_TRUE(port_.Connect("COM7"));
    ASSERT_TRUE(port_.SendData(bytes.data(), bytes.size()));
    EXPECT_EQ(pty_.Read(bytes.size()), bytes);

    pty_.Write(bytes);
    // The bytes may come in several pieces. Waiting for the size and not for equality lets the
    // next line show what was wrong.
    EXPECT_TRUE(test::WaitUntil([&] { return received_.Get().size() >= bytes.size(); }, 2000ms));
    EXPECT_EQ(received_.Get(), bytes);
    EXPECT_NE(received_.thread, std::this_thread::get_id());
}

TEST_F(Serial, LineSettingsReachTheDevice) {
    // The setters are called on a closed port here, so their values must be kept and applied when
    // Connect opens the device.
    port_.SetBaudRate(115200);
    port_.SetParity(2);
    port_.SetStopBits(2);
    ASSERT_TRUE(port_.Connect("COM7"));
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty_.slave(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(port_.GetParity(), 2);  // a pseudo-terminal keeps no parity
    EXPECT_TRUE(tio.c_cflag & CSTOPB);

    // On an open port a setter applies at once, also a speed without a B-constant.
    port_.SetBaudRate(57600);
    ASSERT_EQ(::tcgetattr(pty_.slave(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B57600));
    port_.SetBaudRate(14400);
    // No B-constant stands for 14400, so the speed is read as a plain number instead of through
    // cfgetospeed.
    EXPECT_EQ(detail::GetSpeed(pty_.slave()), 14400u);
    EXPECT_EQ(port_.GetBaudRate(), 14400u);

    port_.SetFlowControl(2);
    ASSERT_EQ(::tcgetattr(pty_.slave(), &tio), 0);
    EXPECT_TRUE(tio.c_iflag & IXON);
    EXPECT_TRUE(tio.c_iflag & IXOFF);
    EXPECT_EQ(port_.GetFlowControl(), 2);
}

TEST_F(Serial, OpenErrors) {
    // COM8 exists but is a regular file, so it gets as far as the type check; COM9 does not exist
    // and fails on opening with the system's text.
    test::WriteAll(dir_ / "COM8", "not a device");
    EXPECT_EQ(ErrorOf(port_, "COM8"), "FileType is not FILE_TYPE_CHAR.");
    EXPECT_EQ(ErrorOf(port_, "COM9"), "Cannot create connection to COM port. No such file or directory");
    EXPECT_FALSE(port_.GetActive());

    // One and a half stop bits cannot be set.
    port_.SetStopBits(1);
    // rfind with position 0 can match just at the start, so this is a prefix test that leaves the
    // system's own reason open.
    EXPECT_EQ(ErrorOf(port_, "COM7").rfind("Cannot SetCommState. ", 0), 0u);
    EXPECT_FALSE(port_.GetActive());
    port_.SetStopBits(0);

    ASSERT_TRUE(port_.Connect("COM7"));
    EXPECT_EQ(ErrorOf(port_, "COM7"), "This COM port already started.");
    try {
        port_.StartComm();
        FAIL() << "no error";
    } catch (const ECommsError& e) {
        EXPECT_STREQ(e.what(), "This COM port already started.");
        EXPECT_STREQ(e.ClassName(), "ECommsError");
    }

    // A second user of the same device is kept out, root included.
    TAsyncCOM other;
    other.SetDeviceFolder(dir_.path());
    // The ending is the system's text for EAGAIN.
    EXPECT_EQ(ErrorOf(other, "COM7"), "Cannot create connection to COM port. Resource temporarily unavailable");
    port_.Disconnect();
    EXPECT_TRUE(other.Connect("COM7"));
}

TEST_F(Serial, HangUpFiresItsCallback) {
    std::atomic<int> hangups{0};
    TAsyncCOM* seen = nullptr;
    port_.SetOnRequestHangup([&](TAsyncCOM* sender) {
        // The pointer is stored before the atomic counter goes up, so a test that sees hangups
        // above 0 may read it without a lock.
        seen = sender;
        ++hangups;
    });
    ASSERT_TRUE(port_.Connect("COM7"));
    pty_.CloseMaster();
    EXPECT_TRUE(test::WaitUntil([&] { return hangups > 0; }, 2000ms));
    EXPECT_EQ(seen, &port_);
    // The port still counts as open; nothing more is written.
    EXPECT_TRUE(port_.GetActive());
    EXPECT_FALSE(port_.SendData("AT\r\n", 4));
    // Gives a repeated callback time to show up before the count is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hangups, 1);
    port_.Disconnect();
    EXPECT_FALSE(port_.GetActive());
}

TEST_F(Serial, CloseIsQuick) {
    ASSERT_TRUE(port_.Connect("COM7"));
    const std::string data(1000, 'x');
    // Nothing reads these bytes from the master. The result is ignored because the test is about
    // Disconnect not waiting for them to drain.
    port_.SendData(data.data(), data.size());
    const auto start = std::chrono::steady_clock::now();
    port_.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(port_.SendData("x", 1));
}

TEST_F(Serial, LargeWriteArrivesWhole) {
    std::string data(70000, '\0');
    // The low byte of i * 7 repeats every 256 bytes, and i / 256 shifts each such block by one:
    // index 0 gives 0, index 256 gives 1793, which is 1 as a byte. A lost or swapped block
    // therefore shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
    ASSERT_TRUE(port_.Connect("COM7"));
    ASSERT_TRUE(port_.SendData(data.data(), data.size()));
    ASSERT_TRUE(port_.SendData("END", 3));
    // Read is called after both sends have returned, so SendData must accept the whole 70000 bytes
    // without waiting for this call.
    const std::string got = pty_.Read(data.size() + 3, 5000);
    ASSERT_EQ(got.size(), data.size() + 3);
    EXPECT_EQ(got, data + "END");
}

TEST_F(Serial, CallbacksGoToTheOwnersLoop) {
    EventLoop loop;
    TAsyncCOM port(&loop);
    port.SetDeviceFolder(dir_.path());
    Received received;
    port.SetOnReceiveData(received.Handler());
    std::atomic<int> hangups{0};
    port.SetOnRequestHangup([&](TAsyncCOM*) { ++hangups; });
    ASSERT_TRUE(port.Connect("COM7"));
    pty_.Write("first,");
    // The pause makes it likely that the two writes reach the port as separate reads; the loop
    // must still deliver them in order.
    std::this_thread::sleep_for(20ms);
    pty_.Write("second");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.Get(), "");  // nothing before the loop runs
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            // ProcessDue runs the waiting callbacks on the calling thread, which is why the thread
            // id compared below is the test's own.
            loop.ProcessDue();
            return received.Get() == "first,second";
        },
        2000ms));
    EXPECT_EQ(received.thread, std::this_thread::get_id());
    pty_.CloseMaster();
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            loop.ProcessDue();
            return hangups > 0;
        },
        2000ms));
}
