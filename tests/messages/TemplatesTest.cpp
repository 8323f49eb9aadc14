/*
 * Checks that message templates replace their placeholders, start with the right default wordings
 * and survive a trip through their XML file. A template turns an ordered parameter list into text;
 * a delivery template takes the status wording from a list of its own, which an incoming one does
 * not have. The provider shares ownership of templates of both kinds, stores them under one root
 * element and finds them by name and kind or by their default flag. File tests work in a TempDir,
 * and some run xmllint, python3 or msgfmt, which must be installed, so that the format is not
 * judged by this code alone. The translation test changes the language for later calls too and has
 * to set it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Exceptions.h"
#include "core/Translate.h"
#include "messages/RequestXml.h"
#include "messages/TemplateProvider.h"
#include "messages/Templates.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::ReadAll;
using talvo::test::TempDir;
using talvo::test::WriteAll;

namespace {

// The order has an effect, since a later parameter also searches text that an earlier one put in.
// With the text before the GUID, a GUID placeholder inside the SMS text would be replaced as well.
std::vector<TTemplateParameter> StatusParameters(TSmsStatusType status) {
    // The order the server passes them in.
    return {TTemplateParameter(tpPhone, "0791234567"), TTemplateParameter(tpName, "Anna"),
            TTemplateParameter(tpText, "Hi"), TTemplateParameter(tpGUID, "{A1}"),
            TTemplateParameter(status)};
}

// The returned node is only a handle into doc, so doc has to outlive it. Callers therefore declare
// the document themselves and use a fresh one for each piece of XML.
pugi::xml_node Element(pugi::xml_document& doc, const std::string& xml) {
    requests::ParseXml(doc, xml);
    return doc.first_child();
}

// Gives 0 only when xmllint ran and found the file well-formed; a missing program gives another
// value and fails the test too. The quotes keep a path with blanks in one piece, but a path
// containing a single quote would break the command.
int Xmllint(const std::string& file) {
    return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str());
}

}  // namespace

TEST(Templates, DefaultConversions) {
    TDeliveryTemplate delivery;
    delivery.FillWithDefaultData();
    EXPECT_EQ(delivery.Convert(StatusParameters(tpDeliveredToMobile)),
              "SMS to Anna<0791234567> Delivered to mobile\r\n\r\nSMS text: Hi\r\n\r\nSMS GUID: {A1}");
    // The name and the flag are independent: a template filled with defaults is called "(default)"
    // without being marked as the default one. The provider's lookup further down relies on this.
    EXPECT_EQ(delivery.GetTemplateName(), "(default)");
    EXPECT_FALSE(delivery.GetIsDefault());

    TIncomingTemplate incoming;
    incoming.FillWithDefaultData();
    EXPECT_EQ(incoming.Convert({TTemplateParameter(tpSenderID, "+41791234567"),
                                TTemplateParameter(tpPhone, "0790000000"),
                                TTemplateParameter(tpText, "Hello"),
                                TTemplateParameter(tpSMSTime, "30.11.2018 14:05:00")}),
              "SMS from +41791234567\r\n\r\nSMS to: 0790000000\r\n\r\nSMS text: Hello\r\n\r\n"
              "SMS incoming time: 30.11.2018 14:05:00");
    // Incoming templates start without status wordings and journal captions, so the defaults for
    // those lists belong to delivery templates alone.
    EXPECT_TRUE(incoming.GetStatusesList().empty());
    EXPECT_TRUE(incoming.GetJournalFieldsList().empty());
    EXPECT_EQ(incoming.GetTemplateType(), ttIncoming);
    EXPECT_EQ(delivery.GetTemplateType(), ttDelivery);
}

TEST(Templates, DefaultWordingsAndCaptions) {
    TDeliveryTemplate t;
    t.FillWithDefaultData();
    // Each wording is checked twice, through the filled template and through the free function,
    // because the template's copy can be edited while the function keeps giving the default. The
    // unknown status has an empty wording.
    const std::pair<TSmsStatusType, const char*> wordings[] = {
        {tpDeliveredUpstream, "Delivered upstream"},
        {tpLimitReached, "Blocked by server (SMS limit reached)"},
        {tpWrongData, "Blocked by server (Wrong data)"},
        {tpDeliveredToMobile, "Delivered to mobile"},
        {tpDeliveryFailed, "Delivery to phone failed"},
        {tpExpired, "Blocked by server (expired in queue)"},
        {tpWaitingForSending, "Waiting for sending"},
        {tpUnknown, ""},
    };
    for (const auto& [status, wording] : wordings) {
        EXPECT_EQ(t.CurrentSmsStatus(status), wording);
        EXPECT_EQ(DefaultDeliveryStatusBySmsStatusType(status), wording);
    }
    const std::pair<TJournalFieldsType, const char*> captions[] = {
        {tpDateField, "Date"},
        {tpRecipientsPhoneField, "Recipient's phone number"},
        {tpStatusField, "Status"},
        {tpRecipientsNameField, "Recipient's name"},
    };
    for (const auto& [field, caption] : captions) {
        EXPECT_EQ(t.GetJournalField(field), caption);
        EXPECT_EQ(DefaultJouranlFieldByType(field), caption);
    }
    // Filling again overwrites the defaults but keeps the flag and nothing else is lost.
    t.SetIsDefault(true);
    // Changes one wording so that the refill has something to restore; without it the last check
    // would pass even if the second fill did nothing.
    t.GetStatusesList()[tpExpired] = "gone";
    t.FillWithDefaultData();
    EXPECT_TRUE(t.GetIsDefault());
    EXPECT_EQ(t.CurrentSmsStatus(tpExpired), "Blocked by server (expired in queue)");
}

TEST(Templates, Placeholders) {
    const std::pair<TTemplateParameterType, const char*> patterns[] = {
        {tpPhone, "%phone_number%"}, {tpName, "%name%"},       {tpEmail, "%email%"},
        {tpText, "%sms_text%"},      {tpSmsStatus, "%sms_status%"}, {tpGUID, "%sms_guid%"},
        {tpSenderID, "%sender_id%"}, {tpSMSTime, "%sms_time%"},
    };
    for (const auto& [type, pattern] : patterns) EXPECT_EQ(TTemplateParameter(type, "").OldPattern(), pattern);
    // A value outside the enumeration gives an empty pattern instead of failing. Convert has to
    // treat that as no match, as the case with the text "x" shows.
    EXPECT_EQ(TTemplateParameter(static_cast<TTemplateParameterType>(99), "x").OldPattern(), "");

    TDeliveryTemplate t;
    t.FillWithDefaultData();
    // Parameters are applied one after the other, without regard to case, and to every occurrence.
    // A placeholder without a parameter stays as it is, like %email%. Text just put in is not
    // searched again for the same pattern: "%name%" as the value of %name% would otherwise be
    // replaced without end.
    struct Case {
        const char* text;
        std::vector<TTemplateParameter> parameters;
        const char* expected;
    } cases[] = {
        {"%SMS_TEXT% and %Sms_Text%", {TTemplateParameter(tpText, "Hi")}, "Hi and Hi"},
        {"%sms_text% %sms_guid%", {TTemplateParameter(tpText, "see %sms_guid%"), TTemplateParameter(tpGUID, "{A1}")},
         "see {A1} {A1}"},  // text put in earlier is searched by later parameters
        {"%sms_guid% %sms_text%", {TTemplateParameter(tpGUID, "{A1}"), TTemplateParameter(tpText, "see %sms_guid%")},
         "{A1} see %sms_guid%"},
        {"%email% %name%", {TTemplateParameter(tpName, "Anna")}, "%email% Anna"},
        {"%sms_status%", {TTemplateParameter(tpExpired)}, "Blocked by server (expired in queue)"},
        {"[%sms_status%]", {TTemplateParameter(tpUnknown)}, "[]"},
        {"%name%%name%", {TTemplateParameter(tpName, "%name%")}, "%name%%name%"},
        {"x", {TTemplateParameter(static_cast<TTemplateParameterType>(99), "y")}, "x"},
    };
    for (const auto& c : cases) {
        t.SetTemplateString(c.text);
        EXPECT_EQ(t.Convert(c.parameters), c.expected) << c.text;
    }
    t.SetTemplateString("[%sms_status%]");
    // The wording is looked up in the template at conversion time, so removing the entry leaves
    // the placeholder empty and does not bring the default back.
    t.GetStatusesList().erase(tpExpired);
    EXPECT_EQ(t.Convert({TTemplateParameter(tpExpired)}), "[]");

    // In an incoming template the status parameter gives its own (empty) data.
    TIncomingTemplate in;
    in.SetTemplateString("[%sms_status%]");
    EXPECT_EQ(in.Convert({TTemplateParameter(tpDeliveredToMobile)}), "[]");
}

TEST(Templates, NodeNames) {
    EXPECT_EQ(TDeliveryTemplate::GetNodeNameAccordingSmsStatus(tpWaitingForSending), "WaitingForSending");
    EXPECT_EQ(TDeliveryTemplate::GetNodeNameAccordingSmsStatus(tpUnknown), "");
    // Element names for statuses are matched with case, so "limitreached" is unknown. For journal
    // fields there is no unknown value and an unrecognised name falls back to the date field,
    // which decides what a stray child does on loading.
    EXPECT_EQ(TDeliveryTemplate::GetSmsStatusAccordingNodeName("LimitReached"), tpLimitReached);
    EXPECT_EQ(TDeliveryTemplate::GetSmsStatusAccordingNodeName("limitreached"), tpUnknown);
    EXPECT_EQ(TemplateBase::GetNodeNameAccordingJournalField(tpRecipientsNameField), "RecipientsName");
    EXPECT_EQ(TemplateBase::GetJournalFieldAccordingNodeName("SmsStatus"), tpStatusField);
    EXPECT_EQ(TemplateBase::GetJournalFieldAccordingNodeName("Whatever"), tpDateField);
    EXPECT_EQ(TemplateBase::GetNodeNameAccordingJournalField(static_cast<TJournalFieldsType>(9)), "");
}

TEST(Templates, LoadFromXmlNode) {
    pugi::xml_document doc;
    TDeliveryTemplate t;
    // Loading lays the file's values over the defaults: what is missing or empty keeps its default
    // wording. An unrecognised status such as Bogus is dropped, while an unrecognised journal
    // field overwrites the date caption.
    ASSERT_TRUE(t.LoadFromXmlNode(Element(doc,
        "<Template Name=\"Sales\" Default=\"1\"><TemplateString>To %name%</TemplateString>"
        "<JournalFields><RecipientsPhone>Telefon</RecipientsPhone><SmsStatus></SmsStatus>"
        "<Other>Wann</Other></JournalFields>"
        "<Statuses><Expired>Abgelaufen</Expired><Bogus>x</Bogus><DeliveryFailed/></Statuses>"
        "</Template>")));
    EXPECT_EQ(t.GetTemplateName(), "Sales");
    EXPECT_TRUE(t.GetIsDefault());
    EXPECT_EQ(t.GetTemplateString(), "To %name%");
    EXPECT_EQ(t.GetJournalField(tpRecipientsPhoneField), "Telefon");
    EXPECT_EQ(t.GetJournalField(tpStatusField), "Status");  // empty child keeps the default
    EXPECT_EQ(t.GetJournalField(tpDateField), "Wann");      // an unknown child names the date column
    EXPECT_EQ(t.CurrentSmsStatus(tpExpired), "Abgelaufen");
    EXPECT_EQ(t.CurrentSmsStatus(tpDeliveryFailed), "Delivery to phone failed");
    EXPECT_EQ(t.GetStatusesList().count(tpUnknown), 0u);

    struct Case {
        const char* defaultAttribute;
        // Only the exact value "1" sets the flag; " 1" and "true" do not. The nodes have no name
        // and no children, so the name and the text checked below come from the defaults.
        bool expected;
    } defaults[] = {{"Default=\"1\"", true}, {"Default=\"true\"", false}, {"Default=\" 1\"", false},
                    {"Default=\"0\"", false}, {"", false}};
    for (const auto& c : defaults) {
        pugi::xml_document d;
        TIncomingTemplate in;
        in.LoadFromXmlNode(Element(d, std::string("<IncomingTemplate ") + c.defaultAttribute + "/>"));
        EXPECT_EQ(in.GetIsDefault(), c.expected) << c.defaultAttribute;
        EXPECT_EQ(in.GetTemplateName(), "(default)");
        EXPECT_EQ(in.GetTemplateString().substr(0, 9), "SMS from ");
    }

    pugi::xml_document bad;
    TDeliveryTemplate broken;
    // A wording has to be plain text. An element inside it raises an exception here, which the
    // provider turns into a false result, as LoadRules shows.
    EXPECT_THROW(broken.LoadFromXmlNode(Element(bad,
                     "<Template><Statuses><Expired><b>x</b></Expired></Statuses></Template>")),
                 EXMLDocError);
}

TEST(Templates, FillXmlNode) {
    TDeliveryTemplate t;
    t.FillWithDefaultData();
    t.SetTemplateName("A & B <c>");
    t.SetIsDefault(true);
    pugi::xml_document doc;
    ASSERT_TRUE(t.FillXmlNode(doc.append_child("Template")));
    const pugi::xml_node n = doc.first_child();
    // The document in memory holds the plain characters; '&' and '<' are escaped when it is
    // written out, so the template must not escape them itself.
    EXPECT_STREQ(n.attribute("Name").value(), "A & B <c>");
    EXPECT_STREQ(n.attribute("Default").value(), "1");
    EXPECT_EQ(std::string(n.child("TemplateString").text().get()), t.GetTemplateString());
    EXPECT_STREQ(n.child("JournalFields").child("RecipientsName").text().get(), "Recipient's name");
    EXPECT_STREQ(n.child("Statuses").child("LimitReached").text().get(),
                 "Blocked by server (SMS limit reached)");
    // Of the eight statuses with default wordings listed above, the unknown one has no element
    // name and is not written, which leaves 7.
    EXPECT_EQ(std::distance(n.child("Statuses").begin(), n.child("Statuses").end()), 7);

    TIncomingTemplate in;
    in.FillWithDefaultData();
    pugi::xml_document d2;
    in.FillXmlNode(d2.append_child("IncomingTemplate"));
    // A flag that is not set is written as "0" and not left out.
    EXPECT_STREQ(d2.first_child().attribute("Default").value(), "0");
    EXPECT_FALSE(d2.first_child().child("Statuses"));
    EXPECT_TRUE(d2.first_child().child("JournalFields"));
}

// ---- the template file ----

TEST(TemplatesFile, SaveAndLoadRoundTrip) {
    TempDir dir;
    const std::string file = dir / "DeliveryTemplates.xml";
    TTemplateProvider out;
    auto a = std::make_shared<TDeliveryTemplate>();
    a->FillWithDefaultData();
    // The values hold what XML handling tends to damage: markup characters, quotes, letters
    // outside ASCII, CR LF, a tab and a blank at the very end. The comparisons below need them
    // back byte for byte.
    a->SetTemplateName("Kurz & \"knapp\" \xC3\xA4");
    a->SetTemplateString("Line 1\r\nLine 2 <%name%> & %sms_status%\r\n\tend ");
    a->GetStatusesList()[tpExpired] = "Zu sp\xC3\xA4t";
    a->SetIsDefault(true);
    auto b = std::make_shared<TIncomingTemplate>();
    b->FillWithDefaultData();
    b->SetTemplateName("Incoming");
    b->GetJournalFieldsList()[tpDateField] = "Datum";
    out.AddTemplatesList({a, b});
    ASSERT_TRUE(out.SaveToXmlFile(file)) << out.LastError();

    const std::string saved = ReadAll(file);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The root has to come first because the loader refuses a file that opens with a declaration.
    EXPECT_EQ(saved.rfind("<Templates>", 0), 0u) << "no declaration, root first";
    EXPECT_EQ(saved.find("\xEF\xBB\xBF"), std::string::npos);
    EXPECT_EQ(Xmllint(file), 0);

    TTemplateProvider in;
    ASSERT_TRUE(in.LoadFromXmlFile(file, tltAll, false)) << in.LastError();
    ASSERT_EQ(in.Templates().size(), 2u);
    const auto& x = in.Templates()[0];
    EXPECT_EQ(x->GetTemplateType(), ttDelivery);
    EXPECT_EQ(x->GetTemplateName(), a->GetTemplateName());
    EXPECT_EQ(x->GetTemplateString(), a->GetTemplateString());
    EXPECT_TRUE(x->GetIsDefault());
    EXPECT_EQ(x->GetStatusesList(), a->GetStatusesList());
    EXPECT_EQ(x->GetJournalFieldsList(), a->GetJournalFieldsList());
    const auto& y = in.Templates()[1];
    EXPECT_EQ(y->GetTemplateType(), ttIncoming);
    EXPECT_EQ(y->GetTemplateString(), b->GetTemplateString());
    EXPECT_EQ(y->GetJournalField(tpDateField), "Datum");
    EXPECT_FALSE(y->GetIsDefault());
}

// CR is written as a reference, so every XML reader sees the template's CR LF;
// raw line ends in a file (earlier saves, other tools) read as every XML reader
// reads them: CR LF and a lone CR become LF.
TEST(TemplatesFile, CarriageReturnsMeanTheSameToEveryReader) {
    TempDir dir;
    const std::string file = dir / "DeliveryTemplates.xml";
    const std::string text = "Line 1\r\nLine 2\rLine 3\n";
    TTemplateProvider out;
    auto a = std::make_shared<TDeliveryTemplate>();
    a->FillWithDefaultData();
    // An XML reader turns a raw line end inside an attribute into a blank, so for the name the LF
    // has to be written as a reference as well as the CR. In element text a plain LF is kept.
    a->SetTemplateName("CR\r\nname");
    a->SetTemplateString(text);
    out.AddTemplatesList({a});
    ASSERT_TRUE(out.SaveToXmlFile(file)) << out.LastError();
    const std::string saved = ReadAll(file);
    EXPECT_EQ(saved.find('\r'), std::string::npos) << saved;
    EXPECT_NE(saved.find("Line 1&#13;\nLine 2&#13;Line 3\n"), std::string::npos) << saved;

    // Another conforming reader (Python's) sees CR LF as well.
    WriteAll(dir / "read.py",
             "import sys, xml.etree.ElementTree as ET\n"
             "t = ET.parse(sys.argv[1]).getroot().find('Template')\n"
             "ok = t.find('TemplateString').text == 'Line 1\\r\\nLine 2\\rLine 3\\n' and t.get('Name') == 'CR\\r\\nname'\n"
             "sys.exit(0 if ok else 1)\n");
    // The / binds tighter than the +, so the path is built before the strings are joined. The
    // script exits with 0 only if both values match, and an error while parsing also gives a
    // nonzero result.
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + dir / "read.py" + "' '" + file + "'").c_str()), 0);

    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // The saved bytes were read before this loop starts to overwrite the file. The raw case has to
    // stay last, because the script after the loop reads the file as that case leaves it.
    const Case cases[] = {
        {"as saved now", saved, text},
        {"raw CR LF", "<Templates>\r\n  <Template Name=\"Raw\" Default=\"0\">\r\n    <TemplateString>Line 1\r\nLine 2"
                      "\rLine 3\n</TemplateString>\r\n  </Template>\r\n</Templates>\r\n",
         "Line 1\nLine 2\nLine 3\n"},
    };
    for (const Case& c : cases) {
        WriteAll(file, c.bytes);
        TTemplateProvider in;
        ASSERT_TRUE(in.LoadFromXmlFile(file, tltAll, false)) << c.name << ": " << in.LastError();
        ASSERT_EQ(in.Templates().size(), 1u) << c.name;
        EXPECT_EQ(in.Templates()[0]->GetTemplateString(), c.text) << c.name;
    }
    // The same as that other reader sees in the raw file.
    WriteAll(dir / "raw.py",
             "import sys, xml.etree.ElementTree as ET\n"
             "t = ET.parse(sys.argv[1]).getroot().find('Template')\n"
             "sys.exit(0 if t.find('TemplateString').text == 'Line 1\\nLine 2\\nLine 3\\n' else 1)\n");
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + dir / "raw.py" + "' '" + file + "'").c_str()), 0);
}

TEST(TemplatesFile, LoadRules) {
    TempDir dir;
    const std::string two =
        "<Templates><Template Name=\"One\"><TemplateString>1</TemplateString></Template>"
        "<IncomingTemplate Name=\"In\"/><TEMPLATE Name=\"Two\" Default=\"1\"/>"
        "<Other Name=\"x\"/><Template Name=\"Three\" Default=\"1\"/></Templates>";
    // The default template, when asked for, comes first and is there even if the load fails; the
    // others follow in file order. Names of the root and its children are compared without case,
    // and other elements are skipped. A malformed file adds nothing, but a bad wording keeps the
    // templates read before it: A and B stay, C and D are missing. So false does not mean an empty
    // list.
    struct Case {
        const char* what;
        std::string content;
        TTemplateLoadType type;
        bool addDefault;
        bool result;
        std::vector<std::string> names;
    } cases[] = {
        {"all", two, tltAll, false, true, {"One", "In", "Two", "Three"}},
        {"all with default", two, tltAll, true, true, {"(default)", "One", "In", "Two", "Three"}},
        {"delivery only", two, tltDelivery, false, true, {"One", "Two", "Three"}},
        {"incoming only with default", two, tltIncoming, true, true, {"(default)", "In"}},
        {"root in capitals", "<TEMPLATES><Template Name=\"A\"/></TEMPLATES>", tltAll, false, true, {"A"}},
        {"root with a declaration first", "<?xml version=\"1.0\"?><Templates><Template Name=\"A\"/></Templates>",
         tltAll, false, false, {}},
        {"comment first", "<!-- x --><Templates><Template Name=\"A\"/></Templates>", tltAll, false, false, {}},
        {"another root", "<Profile><Template Name=\"A\"/></Profile>", tltAll, false, false, {}},
        {"another root with default", "<Profile/>", tltDelivery, true, false, {"(default)"}},
        {"malformed", "<Templates><Template Name=\"A\"></Templates>", tltAll, false, false, {}},
        {"element inside a wording stops the load",
         "<Templates><Template Name=\"A\"/><IncomingTemplate Name=\"B\"/>"
         "<Template Name=\"C\"><Statuses><Expired><x>y</x></Expired></Statuses></Template>"
         "<Template Name=\"D\"/></Templates>",
         tltAll, false, false, {"A", "B"}},
        {"byte-order mark", "\xEF\xBB\xBF<Templates><Template Name=\"A\"/></Templates>", tltAll, false, true, {"A"}},
        {"empty file", "", tltAll, true, false, {"(default)"}},
    };
    for (const auto& c : cases) {
        const std::string file = dir / "t.xml";
        WriteAll(file, c.content);
        TTemplateProvider p;
        EXPECT_EQ(p.LoadFromXmlFile(file, c.type, c.addDefault), c.result) << c.what;
        std::vector<std::string> names;
        for (const auto& t : p.Templates()) names.push_back(t->GetTemplateName());
        EXPECT_EQ(names, c.names) << c.what;
        // These failures all leave a message. A file that does not exist is different: it gives
        // false and leaves LastError untouched, as MissingFileAndEmptyList checks.
        if (!c.result) {
            EXPECT_FALSE(p.LastError().empty()) << c.what;
        }
    }
}

TEST(TemplatesFile, DefaultsAndLookups) {
    TempDir dir;
    const std::string file = dir / "t.xml";
    WriteAll(file,
             "<Templates><Template Name=\"My Template\"/><IncomingTemplate Name=\"My Template\"/>"
             "<Template Name=\"First\" Default=\"1\"/><Template Name=\"Second\" Default=\"1\"/>"
             "<Template Name=\"\xC3\x84rger\"/></Templates>");
    TTemplateProvider p;
    ASSERT_TRUE(p.LoadFromXmlFile(file, tltAll, true));
    // With the added default at 0, the list runs: My Template at 1 and 2 (delivery, incoming),
    // First at 3, Second at 4, and the last name at 5. The first template with the flag wins; the
    // one at 0 is passed over because it is not flagged.
    EXPECT_EQ(p.GetDefaultDeliveryTemplate()->GetTemplateName(), "First");
    EXPECT_EQ(p.TemplateIndex("MY TEMPLATE", ttDelivery), 1);
    EXPECT_EQ(p.TemplateIndex("my template", ttIncoming), 2);
    EXPECT_EQ(p.TemplateIndex("\xC3\xA4RGER", ttDelivery), 5);  // letters outside ASCII too
    EXPECT_EQ(p.TemplateIndex("First", ttIncoming), -1);
    EXPECT_EQ(p.TemplateIndex("(default)", ttDelivery), 0);
    // No incoming template is marked default: a fresh one, not added.
    const TemplatePtr in = p.DefaultIncomiingTemplate();
    EXPECT_EQ(in->GetTemplateType(), ttIncoming);
    EXPECT_EQ(in->GetTemplateName(), "(default)");
    EXPECT_FALSE(in->GetIsDefault());
    EXPECT_EQ(p.Templates().size(), 6u);
    // A template handed out stays alive after the provider is gone.
    TemplatePtr kept;
    {
        TTemplateProvider q;
        q.LoadFromXmlFile(file, tltAll, false);
        // Takes a second shared owner, so the template survives the end of the block although the
        // provider that loaded it is destroyed there.
        kept = q.Templates()[0];
    }
    EXPECT_EQ(kept->GetTemplateName(), "My Template");
}

TEST(TemplatesFile, MissingFileAndEmptyList) {
    TempDir dir;
    const std::string file = dir / "DeliveryTemplates.xml";
    TTemplateProvider p;
    // The root is not closed, so parsing fails before a template is added, and LastError gets a
    // text that the later load of the missing file can be compared with.
    WriteAll(file, "<Templates><Template Name=\"A\"/>");
    EXPECT_FALSE(p.LoadFromXmlFile(file, tltAll, false));
    const std::string error = p.LastError();
    EXPECT_FALSE(error.empty());

    // An empty list deletes the file; loading then gives false and leaves LastError.
    TTemplateProvider empty;
    ASSERT_TRUE(empty.SaveToXmlFile(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(empty.SaveToXmlFile(file));  // nothing to delete
    EXPECT_FALSE(p.LoadFromXmlFile(file, tltAll, true));
    EXPECT_EQ(p.LastError(), error);
    // The one entry is the default added by the second load; nothing came in from the malformed
    // file.
    ASSERT_EQ(p.Templates().size(), 1u);
    EXPECT_EQ(p.Templates()[0]->GetTemplateName(), "(default)");
    EXPECT_EQ(p.TemplateIndex("A", ttDelivery), -1);
    EXPECT_EQ(p.GetDefaultDeliveryTemplate()->GetTemplateName(), "(default)");
}

TEST(TemplatesFile, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    TTemplateProvider p;
    auto t = std::make_shared<TDeliveryTemplate>();
    t->FillWithDefaultData();
    p.AddTemplatesList({t});
    // The target is a folder: the save fails and leaves no temporary file behind.
    const std::string target = dir / "DeliveryTemplates.xml";
    std::filesystem::create_directory(target);
    // With a file inside, the folder cannot simply be removed or replaced by the saved file, and
    // the content check below shows that the save did not clear it.
    WriteAll(target + "/keep", "x");
    EXPECT_FALSE(p.SaveToXmlFile(target));
    EXPECT_FALSE(p.LastError().empty());
    EXPECT_EQ(ReadAll(target + "/keep"), "x");
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    // The iterator does not go into subfolders, so the one entry is the target folder itself. A
    // temporary file left beside it would make two.
    EXPECT_EQ(entries, 1u);
    // Missing parent folders are not created; the save fails instead.
    EXPECT_FALSE(p.SaveToXmlFile(dir / "no/such/folder/t.xml"));

    // A good save over an existing file replaces it whole.
    const std::string file = dir / "t.xml";
    // The old content is far longer than the new. If the save only wrote over the beginning, the
    // remaining x characters would follow the root element and xmllint would reject the file.
    WriteAll(file, std::string(100000, 'x'));
    ASSERT_TRUE(p.SaveToXmlFile(file));
    EXPECT_EQ(Xmllint(file), 0);
}

TEST(TemplatesFile, FileWrittenByAnotherTool) {
    TempDir dir;
    const std::string file = dir / "DeliveryTemplates.xml";
    // The doubled backslash leaves the escape for Python to resolve, so the letter reaches the
    // file through Python's own UTF-8 encoder. The declaration is switched off because the loader
    // does not accept one before the root.
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.Element('Templates')\n"
        "t = ET.SubElement(root, 'Template', Name='Python', Default='1')\n"
        "ET.SubElement(t, 'TemplateString').text = 'Hi %name% \\u00e4'\n"
        "s = ET.SubElement(t, 'Statuses')\n"
        "ET.SubElement(s, 'DeliveredToMobile').text = 'Zugestellt'\n"
        "ET.SubElement(root, 'IncomingTemplate', Name='In')\n"
        "ET.ElementTree(root).write(sys.argv[1], encoding='utf-8', xml_declaration=False)\n";
    WriteAll(dir / "make.py", script);
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + dir / "make.py" + "' '" + file + "'").c_str()), 0);
    TTemplateProvider p;
    ASSERT_TRUE(p.LoadFromXmlFile(file, tltAll, false)) << p.LastError();
    ASSERT_EQ(p.Templates().size(), 2u);
    EXPECT_EQ(p.Templates()[0]->GetTemplateString(), "Hi %name% \xC3\xA4");
    EXPECT_EQ(p.Templates()[0]->CurrentSmsStatus(tpDeliveredToMobile), "Zugestellt");
    EXPECT_TRUE(p.Templates()[0]->GetIsDefault());
    EXPECT_EQ(p.Templates()[1]->GetTemplateName(), "In");
}

TEST(TemplatesTranslation, DefaultsPassThroughTheCatalogue) {
    TempDir dir;
    const std::string folder = dir / "de/LC_MESSAGES";
    std::filesystem::create_directories(folder);
    // The entry with the empty msgid is the catalogue's header, where gettext finds the character
    // set. Only three texts are translated, so the check of the expired wording can show that a
    // text without an entry comes through unchanged.
    WriteAll(folder + "/default.po",
             "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
             "msgid \"(default)\"\nmsgstr \"(Standard)\"\n\n"
             "msgid \"Delivered to mobile\"\nmsgstr \"Zugestellt\"\n\n"
             "msgid \"Date\"\nmsgstr \"Datum\"\n");
    // Lookups use the compiled .mo file, so the .po file has to be converted before the language
    // is chosen. The folder layout, language then LC_MESSAGES, is the one gettext searches.
    ASSERT_EQ(std::system(("msgfmt -o '" + folder + "/default.mo' '" + folder + "/default.po'").c_str()), 0);
    ASSERT_TRUE(i18n::UseLanguage(dir.path(), "de"));
    TDeliveryTemplate t;
    t.FillWithDefaultData();
    EXPECT_EQ(t.GetTemplateName(), "(Standard)");
    EXPECT_EQ(t.CurrentSmsStatus(tpDeliveredToMobile), "Zugestellt");
    EXPECT_EQ(t.GetJournalField(tpDateField), "Datum");
    EXPECT_EQ(t.CurrentSmsStatus(tpExpired), "Blocked by server (expired in queue)");  // no entry
    // The chosen language also applies to calls outside this template, so it has to be reset or
    // later tests would get German defaults. The checks since the switch are EXPECTs, and a
    // failing one still reaches this line.
    i18n::UseLanguage(dir.path(), "");
    EXPECT_EQ(DefaultDeliveryStatusBySmsStatusType(tpDeliveredToMobile), "Delivered to mobile");
}
