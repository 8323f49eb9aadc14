/*
 * Keeps the wording of reply templates, moves it to and from XML nodes and turns it into finished
 * message text. Loading puts the defaults in first and lays the contents of the node over them;
 * saving writes the same element names back. Two tables link each status and journal field with
 * its element name and its default wording, and serve both directions. Convert is shared by the
 * two kinds of template, which differ in their defaults and in how StatusValue words a status.
 */
#include "messages/Templates.h"

#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "messages/RequestXml.h"

namespace talvo {

namespace {

struct StatusRow {
    TSmsStatusType status;
    // Name in the XML file, compared exactly when loading. Changing one makes templates saved
    // under the old name fall back to the default wording.
    const char* element;
    // Untranslated text, passed through the translation function at the time it is used.
    const char* wording;
};

// tpUnknown has no row, so it has no default wording and no element name, and the loader can use
// it to mean "not found".
constexpr StatusRow kStatuses[] = {
    {tpDeliveredUpstream, "DeliveredUpstream", "Delivered upstream"},
    {tpLimitReached, "LimitReached", "Blocked by server (SMS limit reached)"},
    {tpWrongData, "WrongData", "Blocked by server (Wrong data)"},
    {tpDeliveredToMobile, "DeliveredToMobile", "Delivered to mobile"},
    {tpDeliveryFailed, "DeliveryFailed", "Delivery to phone failed"},
    {tpExpired, "Expired", "Blocked by server (expired in queue)"},
    {tpWaitingForSending, "WaitingForSending", "Waiting for sending"},
};

struct FieldRow {
    TJournalFieldsType field;
    const char* element;
    const char* caption;
};

constexpr FieldRow kFields[] = {
    {tpDateField, "Date", "Date"},
    {tpRecipientsPhoneField, "RecipientsPhone", "Recipient's phone number"},
    {tpStatusField, "SmsStatus", "Status"},
    {tpRecipientsNameField, "RecipientsName", "Recipient's name"},
};

constexpr const char* kDefaultName = "(default)";
constexpr const char* kDefaultDeliveryText =
    "SMS to %name%<%phone_number%> %sms_status%\r\n\r\nSMS text: %sms_text%\r\n\r\nSMS GUID: %sms_guid%";
constexpr const char* kDefaultIncomingText =
    "SMS from %sender_id%\r\n\r\nSMS to: %phone_number%\r\n\r\nSMS text: %sms_text%\r\n\r\n"
    "SMS incoming time: %sms_time%";

// The node parameter is a pugixml handle, so the child is added to the caller's document although
// it is passed by value. An empty value leaves an element without text.
void SetChildText(pugi::xml_node parent, const char* name, const std::string& value) {
    pugi::xml_node child = parent.append_child(name);
    if (!value.empty()) child.append_child(pugi::node_pcdata).set_value(value.c_str());
}

}  // namespace

std::string DefaultDeliveryStatusBySmsStatusType(TSmsStatusType status) {
    for (const auto& s : kStatuses)
        if (s.status == status) return _(s.wording);
    return "";
}

std::string DefaultJouranlFieldByType(TJournalFieldsType field) {
    for (const auto& f : kFields)
        if (f.field == field) return _(f.caption);
    return "";
}

std::string TTemplateParameter::GetOldPattern() const {
    switch (fType) {
        case tpPhone: return TUtils::cTEMPLATE_PHONE_NUMBER;
        case tpName: return TUtils::cTEMPLATE_NAME;
        case tpEmail: return TUtils::cTEMPLATE_EMAIL;
        case tpText: return TUtils::cTEMPLATE_SMS_TEXT;
        case tpSmsStatus: return TUtils::cTEMPLATE_SMS_STATUS;
        case tpGUID: return TUtils::cTEMPLATE_SMS_GUID;
        case tpSenderID: return TUtils::cTEMPLATE_SENDERID;
        case tpSMSTime: return TUtils::cTEMPLATE_SMS_TIME;
    }
    return "";
}

// ---- common part ----

std::string TemplateBase::GetJournalField(TJournalFieldsType field) const {
    const auto it = fJournalFieldsList.find(field);
    return it == fJournalFieldsList.end() ? std::string() : it->second;
}

std::string TemplateBase::CurrentSmsStatus(TSmsStatusType status) const {
    // Uses find because the method is const and a lookup must not add an entry; a status without
    // wording gives an empty string.
    const auto it = fStatusesList.find(status);
    return it == fStatusesList.end() ? std::string() : it->second;
}

std::string TemplateBase::Convert(const std::vector<TTemplateParameter>& parameters) const {
    // Works on a copy, so one template can serve many messages. A placeholder for which no
    // parameter is passed stays in the text.
    std::string result = fTemplateString;
    for (const auto& p : parameters) {
        // A status parameter is worded by the template, the others bring their own value. With
        // untranslated defaults, tpExpired in a delivery template becomes "Blocked by server
        // (expired in queue)".
        const std::string value = p.ParameterType() == tpSmsStatus ? StatusValue(p) : p.NewPattern();
        result = text::ReplaceAllNoCase(result, p.GetOldPattern(), value);
    }
    return result;
}

std::string TemplateBase::GetNodeNameAccordingJournalField(TJournalFieldsType field) {
    for (const auto& f : kFields)
        if (f.field == field) return f.element;
    return "";
}

TJournalFieldsType TemplateBase::GetJournalFieldAccordingNodeName(const std::string& name) {
    for (const auto& f : kFields)
        if (name == f.element) return f.field;
    return tpDateField;
}

bool TemplateBase::LoadFromXmlNode(const pugi::xml_node& node) {
    // Must run first: whatever the node lacks keeps its default, and a later call would overwrite
    // the values just read.
    FillWithDefaultData();
    // Tests whether the attribute exists, not what it holds: an empty name is taken over, a
    // missing attribute keeps the default name.
    if (const pugi::xml_attribute a = node.attribute("Name")) fTemplateName = a.value();
    const pugi::xml_attribute def = node.attribute("Default");
    // Assigned in every case, so a missing attribute clears the mark. Just the exact value "1"
    // sets it; "true" does not.
    fIsDefault = def && std::string_view(def.value()) == "1";
    std::string v;
    if (requests::ChildText(node, "TemplateString", v)) fTemplateString = v;
    if (const pugi::xml_node fields = node.child("JournalFields")) {
        for (pugi::xml_node c = fields.first_child(); c; c = c.next_sibling()) {
            // The provider loads comments and processing instructions as nodes too, and those must
            // not be taken for fields.
            if (c.type() != pugi::node_element) continue;
            v = requests::NodeText(c);
            // An element without text is passed over, so a caption cannot be blanked through the
            // file; the default remains.
            if (!v.empty()) fJournalFieldsList[GetJournalFieldAccordingNodeName(c.name())] = v;
        }
    }
    return true;
}

// Needs a fresh node, since attributes and children are appended and not replaced; a second call
// on the same node would write them twice.
bool TemplateBase::FillXmlNode(pugi::xml_node node) const {
    node.append_attribute("Name").set_value(fTemplateName.c_str());
    node.append_attribute("Default").set_value(fIsDefault ? "1" : "0");
    SetChildText(node, "TemplateString", fTemplateString);
    pugi::xml_node fields = node.append_child("JournalFields");
    for (const auto& [field, caption] : fJournalFieldsList) {
        const std::string name = GetNodeNameAccordingJournalField(field);
        // A field without a row in the table has no element name and is left out of the file.
        if (!name.empty()) SetChildText(fields, name.c_str(), caption);
    }
    return true;
}

// ---- delivery template ----

void TDeliveryTemplate::FillWithDefaultData() {
    // The template text is used as it stands, while the wordings, captions and name below go
    // through translation.
    fTemplateString = kDefaultDeliveryText;
    for (const auto& s : kStatuses) fStatusesList[s.status] = _(s.wording);
    for (const auto& f : kFields) fJournalFieldsList[f.field] = _(f.caption);
    fTemplateName = _(kDefaultName);
}

bool TDeliveryTemplate::LoadFromXmlNode(const pugi::xml_node& node) {
    // Has to precede the loop, because the base method refills the defaults and would undo the
    // status wordings read from the node.
    TemplateBase::LoadFromXmlNode(node);
    if (const pugi::xml_node statuses = node.child("Statuses")) {
        for (pugi::xml_node c = statuses.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            const std::string v = requests::NodeText(c);
            const TSmsStatusType status = GetSmsStatusAccordingNodeName(c.name());
            // Both conditions protect the defaults: an empty element and an unknown name change
            // nothing. A node that holds just "Expired" with a text replaces that wording and
            // leaves the other six.
            if (!v.empty() && status != tpUnknown) fStatusesList[status] = v;
        }
    }
    return true;
}

bool TDeliveryTemplate::FillXmlNode(pugi::xml_node node) const {
    // Puts the common part in front of the statuses. Loading looks the sections up by name, so it
    // does not rely on this order.
    TemplateBase::FillXmlNode(node);
    pugi::xml_node statuses = node.append_child("Statuses");
    for (const auto& [status, wording] : fStatusesList) {
        const std::string name = GetNodeNameAccordingSmsStatus(status);
        if (!name.empty()) SetChildText(statuses, name.c_str(), wording);
    }
    return true;
}

std::string TDeliveryTemplate::GetNodeNameAccordingSmsStatus(TSmsStatusType status) {
    for (const auto& s : kStatuses)
        if (s.status == status) return s.element;
    return "";
}

// Reverses GetNodeNameAccordingSmsStatus over the same table. Case matters: "Expired" is found,
// "expired" gives tpUnknown.
TSmsStatusType TDeliveryTemplate::GetSmsStatusAccordingNodeName(const std::string& name) {
    for (const auto& s : kStatuses)
        if (name == s.element) return s.status;
    return tpUnknown;
}

std::string TDeliveryTemplate::StatusValue(const TTemplateParameter& parameter) const {
    // The status type selects the wording and the parameter's own NewPattern is not used, so texts
    // changed in the template file take effect here.
    return CurrentSmsStatus(parameter.SmsStatusType());
}

// ---- incoming template ----

void TIncomingTemplate::FillWithDefaultData() {
    // Sets neither journal captions nor status wordings, so lookups of those come back empty
    // unless something else has stored them.
    fTemplateString = kDefaultIncomingText;
    fTemplateName = _(kDefaultName);
}

std::string TIncomingTemplate::StatusValue(const TTemplateParameter& parameter) const {
    // Incoming templates get no default status wordings, so a status parameter supplies its text
    // itself, like any other parameter.
    return parameter.NewPattern();
}

}  // namespace talvo
