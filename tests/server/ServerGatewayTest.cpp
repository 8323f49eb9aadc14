// The SMS server's gateway endpoint against fake gateways: chosen quietly at the
// start, reported on the first tick, probed every tick and searched again when
// the probe fails; what the console and the administrator are told.
#include <gtest/gtest.h>

#include "FakeGateway.h"
#include "WiredServiceSupport.h"
#include "core/Installation.h"
#include "gateway/TalvoRelaygate.h"

namespace talvo::test {
namespace {

const PanelRow kAvailable{"Sms service: Available", false};
const PanelRow kNotAvailable{"Sms service: Not available", false};

// Two fake gateways, A configured and B next in all_gateways; the client's
// registration from the installation, as relaygate's start makes it.
class ServerGateway : public WiredServiceTest {
protected:
    ServerGateway() : saved_(TalvoRelaygateSoapRegistration()) {
        for (TFakeGateway* g : {&a, &b}) {
            g->SetAccount("acme", "s3cret");
            g->Start();
        }
        Installation(app.path()).Set("Gateway", "DefaultAddress", a.Url());
        RegisterTalvoRelaygateSoap(Installation(app.path()));
    }
    ~ServerGateway() override { RegisterTalvoRelaygateSoap(saved_); }

    // smsGateway empty: the installation's built-in endpoint, which is A.
    void WriteSettings(const std::string& smsGateway) { WriteSettingsIn(app, smsGateway); }
    void WriteSettingsIn(ServerAppDir& dir, const std::string& smsGateway) {
        dir.WriteSettings(5, [&](IXMLProfileType& p) {
            auto server = p.Get_Server();
            server->Set_Mail_Connection_Type(0);
            server->Set_Service_login("acme");
            server->Set_Service_password("s3cret");
            server->Set_Sms_GateWay(smsGateway);
            server->Set_All_GateWays(a.Url() + "," + b.Url());
        });
    }

    // The gateway's indicator and panel rows written since the last call.
    std::vector<PanelRow> NewRows() {
        std::vector<PanelRow> rows;
        for (PanelRow& r : since_.New())
            if (r.text.find("ms service") != std::string::npos) rows.push_back(std::move(r));
        return rows;
    }

    TFakeGateway a, b;

private:
    TSoapRegistration saved_;
    PanelRowsSince since_{db};
};

TEST_F(ServerGateway, FoundQuietlyAtTheStartAndReportedOnTheFirstTick) {
    for (const std::string& configured : {std::string("A"), std::string()}) {
        SCOPED_TRACE(configured.empty() ? "the built-in endpoint" : "the configured endpoint");
        WiredServiceRig run;
        WriteSettingsIn(run.app, configured.empty() ? "" : a.Url());
        a.ClearCalls();
        b.ClearCalls();
        WiredService& s = run.service;
        run.Start();
        auto gatewayRows = [&] {
            std::vector<PanelRow> rows;
            for (PanelRow& r : PanelRows(run.db))
                if (r.text.rfind("Sms service", 0) == 0) rows.push_back(std::move(r));
            return rows;
        };
        ASSERT_NE(s.SMSGateway(), nullptr);
        EXPECT_FALSE(s.SMSGatewayAvailable());
        EXPECT_EQ(a.CallCount("WebservicesEnabled"), 1u);
        ASSERT_EQ(a.Calls("LoginExistCrypt").size(), 1u);
        EXPECT_TRUE(a.Calls("LoginExistCrypt")[0].credentialsOk);
        EXPECT_TRUE(gatewayRows().empty());

        // The first tick searches with messages (once) and probes the chosen endpoint.
        run.Tick();
        EXPECT_EQ(gatewayRows(), (std::vector<PanelRow>{kAvailable}));
        EXPECT_TRUE(s.SMSGatewayAvailable());
        EXPECT_EQ(a.CallCount("WebservicesEnabled"), 3u);
        EXPECT_EQ(a.CallCount("LoginExistCrypt"), 2u);
        EXPECT_NE(run.app.Log().find("[INFO]  Sms service: Available\r\n"), std::string::npos);

        // Later ticks only probe it.
        run.Tick();
        EXPECT_EQ(gatewayRows().size(), 1u);
        EXPECT_EQ(a.CallCount("WebservicesEnabled"), 4u);
        EXPECT_EQ(a.CallCount("LoginExistCrypt"), 2u);
        EXPECT_EQ(b.CallCount(), 0u);
        EXPECT_TRUE(a.ProtocolErrors().empty());
        run.StopService();
    }
}

TEST_F(ServerGateway, AGatewayThatFailsItsProbeIsSearchedAgainOnTheSameTick) {
    struct Case {
        const char* name;
        std::function<void(TFakeGateway&)> breakIt;
        std::vector<PanelRow> rows;
        bool notified;
    };
    const Case cases[] = {
        // The service says it is off: reported, the next endpoint found and reported.
        {"switched off", [](TFakeGateway& g) { g.SetWebservicesEnabled(false); }, {kNotAvailable, kAvailable},
         false},
        // No answer at all: the administrator is mailed; the availability was never
        // reported lost, so the next endpoint brings no row either.
        {"transport error",
         [](TFakeGateway& g) {
             g.Queue("WebservicesEnabled", {std::nullopt, std::nullopt, 503, 0});  // the probe
             g.Queue("WebservicesEnabled", {std::nullopt, std::nullopt, 503, 0});  // the search
         },
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.SetWebservicesEnabled(true);
        WiredServiceRig run;
        WriteSettingsIn(run.app, a.Url());
        WiredService& s = run.service;
        run.Start();
        run.Tick();
        ASSERT_TRUE(s.SMSGatewayAvailable());
        const auto chosenFirst = s.SMSGateway();
        PanelRowsSince since(run.db);
        since.New();
        a.ClearCalls();
        b.ClearCalls();
        const std::string logBefore = run.app.Log();

        c.breakIt(a);
        run.Tick();
        std::vector<PanelRow> rows;
        for (PanelRow& r : since.New())
            if (r.text.rfind("Sms service", 0) == 0) rows.push_back(std::move(r));
        EXPECT_EQ(rows, c.rows);
        EXPECT_TRUE(s.SMSGatewayAvailable());
        EXPECT_NE(s.SMSGateway(), chosenFirst);
        EXPECT_EQ(a.CallCount("WebservicesEnabled"), 2u);  // probe, then the search's first try
        EXPECT_EQ(b.CallCount("WebservicesEnabled"), 1u);  // A is not tried twice
        EXPECT_EQ(b.CallCount("LoginExistCrypt"), 1u);
        const std::string log = run.app.Log().substr(logBefore.size());
        const std::vector<std::string> notifications = s.Notifications("Unable to connect to the webservice: ");
        if (c.notified) {
            EXPECT_NE(log.find("[ERROR]  Unable to connect to the webservice: "), std::string::npos) << log;
            ASSERT_EQ(notifications.size(), 1u);
            EXPECT_TRUE(notifications[0].ends_with(",email)")) << notifications[0];
        } else {
            EXPECT_EQ(log.find("Unable to connect to the webservice"), std::string::npos) << log;
            EXPECT_TRUE(notifications.empty());
        }

        // The next tick probes B, the endpoint now in use.
        a.ClearCalls();
        run.Tick();
        EXPECT_EQ(a.CallCount(), 0u);
        EXPECT_EQ(b.CallCount("WebservicesEnabled"), 2u);
        run.StopService();
    }
}

TEST_F(ServerGateway, NoWorkingGatewayIsReportedWhileTheFirstCheckRunsThenOnAChange) {
    WriteSettings(a.Url());
    a.SetWebservicesEnabled(false);
    b.SetWebservicesEnabled(false);
    Start();
    EXPECT_EQ(service.SMSGateway(), nullptr);
    EXPECT_TRUE(NewRows().empty());  // the start searches quietly

    // Each gateway step of the first tick reports: search, probe, search again.
    Tick();
    EXPECT_EQ(NewRows(), (std::vector<PanelRow>{kNotAvailable, kNotAvailable, kNotAvailable}));
    EXPECT_FALSE(service.SMSGatewayAvailable());

    // No change: searched again, nothing written.
    const size_t triesBefore = b.CallCount("WebservicesEnabled");
    Tick();
    EXPECT_TRUE(NewRows().empty());
    EXPECT_GT(b.CallCount("WebservicesEnabled"), triesBefore);

    // B comes back: found on the next tick and reported once.
    b.SetWebservicesEnabled(true);
    Tick();
    EXPECT_EQ(NewRows(), (std::vector<PanelRow>{kAvailable}));
    EXPECT_NE(service.SMSGateway(), nullptr);
    Tick();
    EXPECT_TRUE(NewRows().empty());
    EXPECT_TRUE(service.Notifications().empty());
}

TEST_F(ServerGateway, AnAccountTheGatewayRefusesGoesToThePanelAndToTheAdministratorByMail) {
    WriteSettings(a.Url());
    a.SetAccount("acme", "another password");
    Start();
    Tick();
    const std::string text = "SMS service: Login or password is incorrect. Check settings.";
    // The panel text once (repeats are dropped), mailed each time it is found.
    EXPECT_EQ(RowCount(db, text, true), 1u);
    EXPECT_NE(app.Log().find("[INFO]  " + text), std::string::npos);
    const std::vector<std::string> notifications = service.Notifications();
    ASSERT_FALSE(notifications.empty());
    for (const std::string& n : notifications) EXPECT_EQ(n, "SendAdminNotification(" + text + ",email)");
    // A refused account at the configured endpoint ends the search there.
    EXPECT_EQ(b.CallCount(), 0u);
    EXPECT_EQ(service.SMSGateway(), nullptr);
    EXPECT_EQ(app.Log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace talvo::test
