#pragma once
// The contact layer of the Exchange Web Services client: contacts of mailbox
// folders and name resolutions, directory persons, and contact folders.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mail/ews/EwsConnection.h"

namespace talvo::ews {

struct TContactCustomField {
    std::string GUID;
    std::string Name;
    // The t:ExtendedFieldURI element that requests the field.
    std::string ToXMLTag() const;
};

struct TContactCustomFieldValue {
    TContactCustomField Id;
    std::string Value;
};

using TContactCustomFieldList = std::vector<TContactCustomField>;

class TContact : public TBaseItem {
public:
    TContact(TEWSConnection* connection, pugi::xml_node node, const TContactCustomFieldList* customFields);

    virtual bool GetReadOnly() const = 0;
    bool ReadOnly() const { return GetReadOnly(); }
    virtual bool Save(std::string& errorMessage) = 0;

    // The display name; else the given name, a blank and the surname.
    std::string GetDisplayName() const;
    std::string DisplayName() const { return GetDisplayName(); }

    std::string fDisplayName, fSurname, fGivenName, fCompany, fEmail, FTitle;
    std::string fBusinessFax, fOtherFax, fBusinessPhone, fMobilePhone, fHomeFax, fHomePhone, fOtherPhone,
        FRadioPhone, FCallbackPhone, FAssistantPhone, FTelex, FTTYTDDPhone, FPager, FCarPhone, FOfficePhone2,
        FHomePhone2, FCompanyPhone;
    std::map<std::string, TContactCustomFieldValue> FCustomFieldValues;

    const std::string& Email() const { return fEmail; }

protected:
    // The field a telephone key of the table names (mailbox key or persona
    // element), or none.
    std::string* PhoneField(const std::string& key, bool persona);
};

// The 17 telephone rows: mailbox entry key and persona element.
struct PhoneKey {
    const char* entryKey;
    const char* personaElement;
};
extern const PhoneKey kPhoneKeys[17];

class TLocalContact : public TContact {
public:
    TLocalContact(TEWSConnection* connection, pugi::xml_node node, const TContactCustomFieldList* customFields);

    void ParseXML(pugi::xml_node node) override;
    bool GetReadOnly() const override { return false; }
    // Writing contacts back is not among what the system does.
    bool Save(std::string& errorMessage) override;
};

class TGALContact : public TContact {
public:
    TGALContact(TEWSConnection* connection, pugi::xml_node node);

    void ParseXML(pugi::xml_node node) override;
    bool GetReadOnly() const override { return true; }
    bool Save(std::string& errorMessage) override {
        errorMessage = "This contact is readonly.";
        return false;
    }
};

using ContactList = std::vector<std::unique_ptr<TContact>>;

class TContactsFolder : public TBaseFolder {
public:
    TContactsFolder(TEWSConnection* connection, pugi::xml_node node, const TContactCustomFieldList* customFields);

    // Appends every contact of the folder, page by page; the contacts read before
    // an error stay in items.
    bool GetItems(ContactList& items, std::string& errorMessage);
    const TContactCustomFieldList* CustomFieldList() const { return fCustomFieldList; }

private:
    const TContactCustomFieldList* fCustomFieldList;
};

}  // namespace talvo::ews
