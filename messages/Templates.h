#pragma once
// Named reply templates: status replies (delivery templates, with the wording of
// each status and the journal's column captions) and incoming-SMS mails.
#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

enum TTemplateParameterType : int32_t {
    tpPhone = 0,
    tpName = 1,
    tpEmail = 2,
    tpText = 3,
    tpSmsStatus = 4,
    tpGUID = 5,
    tpSenderID = 6,
    tpSMSTime = 7,
};

enum TSmsStatusType : int32_t {
    tpDeliveredUpstream = 0,
    tpLimitReached = 1,
    tpWrongData = 2,
    tpDeliveredToMobile = 3,
    tpDeliveryFailed = 4,
    tpExpired = 5,
    tpWaitingForSending = 6,
    tpUnknown = 7,
};

enum TJournalFieldsType : int32_t {
    tpDateField = 0,
    tpRecipientsPhoneField = 1,
    tpStatusField = 2,
    tpRecipientsNameField = 3,
};

enum TTemplateType : int32_t {
    ttDelivery = 0,
    ttIncoming = 1,
};

// The default wording of a status and caption of a column, translated; empty
// for tpUnknown and values outside the tables.
std::string DefaultDeliveryStatusBySmsStatusType(TSmsStatusType status);
std::string DefaultJouranlFieldByType(TJournalFieldsType field);

class TTemplateParameter {
public:
    TTemplateParameter(TTemplateParameterType type, std::string data)
        : fType(type), fData(std::move(data)) {}
    explicit TTemplateParameter(TSmsStatusType status) : fType(tpSmsStatus), fSmsStatus(status) {}

    TTemplateParameterType ParameterType() const { return fType; }
    // The placeholder of the type; empty for a value outside the table.
    std::string GetOldPattern() const;
    std::string OldPattern() const { return GetOldPattern(); }
    const std::string& NewPattern() const { return fData; }
    void SetNewPattern(const std::string& v) { fData = v; }
    TSmsStatusType SmsStatusType() const { return fSmsStatus; }
    void SetSmsStatusType(TSmsStatusType v) { fSmsStatus = v; }

private:
    TTemplateParameterType fType;
    std::string fData;
    TSmsStatusType fSmsStatus = tpUnknown;
};

using StatusTexts = std::map<TSmsStatusType, std::string>;
using JournalFieldTexts = std::map<TJournalFieldsType, std::string>;

class ITemplate {
public:
    virtual ~ITemplate() = default;

    virtual std::string GetTemplateName() const = 0;
    virtual bool GetIsDefault() const = 0;
    virtual std::string GetTemplateString() const = 0;
    // The template's own dictionaries; callers may change them.
    virtual StatusTexts& GetStatusesList() = 0;
    virtual JournalFieldTexts& GetJournalFieldsList() = 0;
    virtual TTemplateType GetTemplateType() const = 0;
    virtual void SetTemplateName(const std::string& name) = 0;
    virtual void SetIsDefault(bool isDefault) = 0;
    virtual void SetTemplateString(const std::string& text) = 0;
    virtual void FillWithDefaultData() = 0;
    virtual std::string GetJournalField(TJournalFieldsType field) const = 0;
    virtual std::string CurrentSmsStatus(TSmsStatusType status) const = 0;
    // Applies the parameters in the order given, each to every occurrence of its
    // placeholder (ignoring case) in the text as the earlier ones left it.
    virtual std::string Convert(const std::vector<TTemplateParameter>& parameters) const = 0;
    // Reads a "Template" or "IncomingTemplate" element; raises when a child that
    // should hold text holds more.
    virtual bool LoadFromXmlNode(const pugi::xml_node& node) = 0;
    virtual bool FillXmlNode(pugi::xml_node node) const = 0;

    std::string Name() const { return GetTemplateName(); }
    bool IsDefault() const { return GetIsDefault(); }
    std::string TemplateString() const { return GetTemplateString(); }
    StatusTexts& StatusList() { return GetStatusesList(); }
    JournalFieldTexts& JournalFieldsList() { return GetJournalFieldsList(); }
    TTemplateType TemplateType() const { return GetTemplateType(); }
};

// What both kinds share.
class TemplateBase : public ITemplate {
public:
    std::string GetTemplateName() const override { return fTemplateName; }
    bool GetIsDefault() const override { return fIsDefault; }
    std::string GetTemplateString() const override { return fTemplateString; }
    StatusTexts& GetStatusesList() override { return fStatusesList; }
    JournalFieldTexts& GetJournalFieldsList() override { return fJournalFieldsList; }
    void SetTemplateName(const std::string& name) override { fTemplateName = name; }
    void SetIsDefault(bool isDefault) override { fIsDefault = isDefault; }
    void SetTemplateString(const std::string& text) override { fTemplateString = text; }
    std::string GetJournalField(TJournalFieldsType field) const override;
    std::string CurrentSmsStatus(TSmsStatusType status) const override;
    std::string Convert(const std::vector<TTemplateParameter>& parameters) const override;
    bool LoadFromXmlNode(const pugi::xml_node& node) override;
    bool FillXmlNode(pugi::xml_node node) const override;

    // Element names of the journal columns; an unknown name is the date column,
    // a value outside the table has no name.
    static std::string GetNodeNameAccordingJournalField(TJournalFieldsType field);
    static TJournalFieldsType GetJournalFieldAccordingNodeName(const std::string& name);

protected:
    // The value a status parameter puts in place of "%sms_status%".
    virtual std::string StatusValue(const TTemplateParameter& parameter) const = 0;

    std::string fTemplateString;
    std::string fTemplateName;
    StatusTexts fStatusesList;
    bool fIsDefault = false;
    JournalFieldTexts fJournalFieldsList;
};

class TDeliveryTemplate : public TemplateBase {
public:
    TTemplateType GetTemplateType() const override { return ttDelivery; }
    void FillWithDefaultData() override;
    bool LoadFromXmlNode(const pugi::xml_node& node) override;
    bool FillXmlNode(pugi::xml_node node) const override;

    // Element names of the statuses; an unknown name is tpUnknown.
    static std::string GetNodeNameAccordingSmsStatus(TSmsStatusType status);
    static TSmsStatusType GetSmsStatusAccordingNodeName(const std::string& name);

protected:
    std::string StatusValue(const TTemplateParameter& parameter) const override;
};

class TIncomingTemplate : public TemplateBase {
public:
    TTemplateType GetTemplateType() const override { return ttIncoming; }
    void FillWithDefaultData() override;

protected:
    std::string StatusValue(const TTemplateParameter& parameter) const override;
};

using TemplatePtr = std::shared_ptr<ITemplate>;

}  // namespace talvo
