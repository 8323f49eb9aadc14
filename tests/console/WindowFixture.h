#pragma once
// A console main window over the temporary installation of ConsoleDbFixture: the
// profile with no mailbox, both services stopped, message boxes recorded instead of
// shown. Each fixture completes the context and makes the window when first asked.
#include <memory>
#include <string>

#include "console/ui/ConsoleContext.h"
#include "console/core/ConsoleEnv.h"
#include "console/ui/MainWindow.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "tests/console/ConsoleDbFixture.h"
#include "tests/console/FakeServices.h"

namespace talvo::test {

class ConsoleWindowFixture : public ConsoleDbFixture {
protected:
    void SetUp() override {
        ConsoleDbFixture::SetUp();
        SetLogFileName(app / "talvodesk.log");
        profile = console::LoadSettingsProfile(app.path());
        profile->Get_Server()->Set_Mail_Connection_Type(0);
        services.states[TSystemUtils::cTalvoRelaygateName] = ssStopped;
        services.states[TSystemUtils::cTalvoModemgateName] = ssStopped;
    }
    console::ConsoleContext WindowContext() {
        console::ConsoleContext ctx;
        const std::string dir = app.path() + "/";
        ctx.applicationPath = [dir] { return dir; };
        ctx.profile = profile;
        ctx.services = &services;
        ctx.quietBoxes = true;
        return ctx;
    }

    std::shared_ptr<IXMLProfileType> profile;
    FakeServiceControl services;
    FakeSteadyClock clock;
    std::unique_ptr<console::TSDIAppForm> window_;
};

}  // namespace talvo::test
