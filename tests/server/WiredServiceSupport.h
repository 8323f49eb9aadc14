#pragma once
// The service with its own mail-provider connect and gateway search, driven tick
// by tick on a manual clock; the panel and indicator rows it writes, read back
// from the database.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "core/EventLoop.h"
#include "mail/MailProvider.h"

namespace talvo::test {

// The service as relaygate runs it, but for the work of later steps, which only
// leaves its name: step 15 of the preparation (expired statuses), the mail fetch
// and the console commands (a tick that reached its maintenance steps).
class WiredService : public FramedService {
public:
    explicit WiredService(EventLoop& loop) : FramedService(loop) {}

    // Makes the providers of the connect routines; unset: the build's own.
    std::function<std::shared_ptr<IMailProvider>(int kind)> makeProvider;

    // The loaded settings; a test edits them between ticks as a continue would
    // load an edited file.
    IXMLProfileType& Settings() { return Profile(); }

protected:
    std::shared_ptr<IMailProvider> NewMailProvider(int kind) override {
        return makeProvider ? makeProvider(kind) : tTalvoService::NewMailProvider(kind);
    }
    void OperateCommands() override { Record("OperateCommands"); }
    void OperateExpiredStatuses() override { Record("OperateExpiredStatuses"); }
    void ProcessNewMails() override { Record("ProcessNewMails"); }
};

// Rows of the text that were written with (panel) or without the panel flag.
inline size_t RowCount(TestConnection& db, const std::string& text, bool panel) {
    size_t n = 0;
    for (const PanelRow& r : PanelRows(db))
        if (r.text == text && r.showInPanel == panel) ++n;
    return n;
}

// The rows written since the test last asked.
class PanelRowsSince {
public:
    explicit PanelRowsSince(TestConnection& db) : db_(db) {}
    std::vector<PanelRow> New() {
        std::vector<PanelRow> all = PanelRows(db_);
        std::vector<PanelRow> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }

private:
    TestConnection& db_;
    size_t seen_ = 0;
};

using WiredServiceRig = ServiceRig<WiredService>;

// A test whose service is stopped at its end when it still runs.
class WiredServiceTest : public ::testing::Test, public WiredServiceRig {
protected:
    void TearDown() override { StopService(); }
};

}  // namespace talvo::test
