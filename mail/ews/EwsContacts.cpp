/*
 * Turns Exchange answers into contact objects, for contacts in a mailbox folder and for persons
 * from the directory. The folder class pages through a folder, fetches the details of each page's
 * contacts in a second request and builds one object per returned element; the constructors do the
 * parsing. Both kinds of contact share one telephone table, which links the names used in the XML
 * to the member that stores the number. The list of custom fields given to the folder shapes the
 * request and also prepares each contact to accept the values that come back.
 */
#include "mail/ews/EwsContacts.h"

#include "core/Text.h"
#include "mail/ews/EwsMessages.h"

namespace talvo::ews {

// Row i belongs to entry i of the array in PhoneField, so rows may only be added, removed or moved
// together with that array. The first name is the key of a mailbox contact's entry, the second the
// element of a directory person.
const PhoneKey kPhoneKeys[17] = {
    {"BusinessFax", "WorkFaxes"},
    {"OtherFax", "OtherFaxes"},
    {"BusinessPhone", "BusinessPhoneNumbers"},
    {"MobilePhone", "MobilePhones"},
    {"HomeFax", "HomeFaxes"},
    {"HomePhone", "HomePhones"},
    {"OtherTelephone", "OtherTelephones"},
    {"RadioPhone", "RadioPhones"},
    {"Callback", "CallbackPhones"},
    {"AssistantPhone", "AssistantPhoneNumbers"},
    {"Telex", "TelexNumbers"},
    {"TtyTddPhone", "TTYTDDPhoneNumbers"},
    {"Pager", "Pagers"},
    {"CarPhone", "CarPhones"},
    {"BusinessPhone2", "BusinessPhoneNumbers2"},
    {"HomePhone2", "HomePhones2"},
    {"CompanyMainPhone", "OrganizationMainPhones"},
};

namespace {

// The order in which GetItem asks for the telephone numbers.
constexpr const char* kRequestedPhones[] = {
    "BusinessFax", "BusinessPhone", "HomeFax",     "MobilePhone", "OtherFax",  "HomePhone",
    "OtherTelephone", "RadioPhone", "Callback",    "AssistantPhone", "Telex",  "TtyTddPhone",
    "Pager",       "CarPhone",      "BusinessPhone2", "HomePhone2", "CompanyMainPhone"};

}  // namespace

// Name and GUID are escaped because they go into attribute values, where a quote or "&" would
// break the request.
std::string TContactCustomField::ToXMLTag() const {
    return "<t:ExtendedFieldURI PropertySetId=\"" + HtmlSpecialChars(GUID) + "\" PropertyName=\"" +
           HtmlSpecialChars(Name) + "\" PropertyType=\"String\"/>";
}

TContact::TContact(TEWSConnection* connection, pugi::xml_node node, const TContactCustomFieldList* customFields)
    : TBaseItem(connection, node) {
    // Registers each field with an empty value before the derived constructor parses, so a
    // property missing from the answer reads as "". The name is the map key: of two fields with
    // the same name, the later one stays.
    if (customFields)
        for (const auto& f : *customFields) FCustomFieldValues[f.Name] = TContactCustomFieldValue{f, ""};
}

// The fallback is built on each call and not stored, so fDisplayName keeps what the server sent.
std::string TContact::GetDisplayName() const {
    if (!fDisplayName.empty()) return fDisplayName;
    return fGivenName + " " + fSurname;
}

// Returns a pointer into this contact, or null for an unknown key. Key "MobilePhone" with persona
// false, or "MobilePhones" with persona true, matches row 3 and gives &fMobilePhone.
std::string* TContact::PhoneField(const std::string& key, bool persona) {
    std::string* fields[17] = {&fBusinessFax,   &fOtherFax,     &fBusinessPhone,   &fMobilePhone, &fHomeFax,
                               &fHomePhone,     &fOtherPhone,   &FRadioPhone,      &FCallbackPhone,
                               &FAssistantPhone, &FTelex,       &FTTYTDDPhone,     &FPager,       &FCarPhone,
                               &FOfficePhone2,  &FHomePhone2,   &FCompanyPhone};
    for (size_t i = 0; i < 17; ++i) {
        if (persona ? key == kPhoneKeys[i].personaElement : text::SameText(key, kPhoneKeys[i].entryKey))
            return fields[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------- mailbox contact

TLocalContact::TLocalContact(TEWSConnection* connection, pugi::xml_node node,
                             const TContactCustomFieldList* customFields)
    : TContact(connection, node, customFields) {
    // Called here because a virtual call made while the base class is being constructed would not
    // reach this override.
    if (node) ParseXML(node);
}

void TLocalContact::ParseXML(pugi::xml_node node) {
    if (!node) return;
    ParseBase(node);  // contacts of a name resolution have no identity
    fDisplayName = node.child_value("t:DisplayName");
    fSurname = node.child_value("t:Surname");
    fGivenName = node.child_value("t:GivenName");
    fCompany = node.child_value("t:CompanyName");
    if (pugi::xml_node emails = node.child("t:EmailAddresses")) {
        // Whitespace or comments may come before the first entry. If no element follows, the null
        // node yields an empty address.
        pugi::xml_node first = emails.first_child();
        while (first && first.type() != pugi::node_element) first = first.next_sibling();
        fEmail = first.child_value();
    }
    if (fEmail.starts_with("SMTP:")) fEmail = fEmail.substr(5);
    if (!fEmail.empty() && !IsPlainEmailAddress(fEmail)) {
        std::string resolved, message;
        // If resolving fails, the original text stays in fEmail and the message is dropped; the
        // contact is still usable.
        if (ResolveEmail(fEmail, resolved, message)) fEmail = resolved;
    }
    for (pugi::xml_node entry = node.child("t:PhoneNumbers").first_child(); entry; entry = entry.next_sibling()) {
        if (entry.type() != pugi::node_element) continue;
        // Entries with a key outside the table are skipped.
        if (std::string* field = PhoneField(entry.attribute("Key").value(), false)) *field = entry.child_value();
    }
    for (pugi::xml_node prop : FindAll(node, "t:ExtendedProperty")) {
        const std::string name = prop.child("t:ExtendedFieldURI").attribute("PropertyName").value();
        auto it = FCustomFieldValues.find(name);
        // Only fields passed to the constructor are accepted. The exception leaves the
        // constructor, so it also ends a running GetItems.
        if (it == FCustomFieldValues.end()) throw Exception("Custom field doesn't found.");
        it->second.Value = prop.child_value("t:Value");
    }
}

bool TLocalContact::Save(std::string& errorMessage) {
    errorMessage = "Saving contacts is not supported.";
    return false;
}

// ---------------------------------------------------------------- directory person

TGALContact::TGALContact(TEWSConnection* connection, pugi::xml_node node) : TContact(connection, node, nullptr) {
    if (node) ParseXML(node);
}

void TGALContact::ParseXML(pugi::xml_node node) {
    pugi::xml_node id = node.child("PersonaId");
    // A node without PersonaId, or a null node, leaves the contact unchanged.
    if (!id) return;
    fID = TItemID(id.attribute("Id").value(), "");
    fDisplayName = node.child_value("DisplayName");
    fSurname = node.child_value("Surname");
    fGivenName = node.child_value("GivenName");
    fCompany = node.child_value("CompanyName");
    FTitle = node.child_value("Title");
    // Takes the first SMTP entry that has an address. The address is a sibling of RoutingType,
    // hence the step to the parent; entries with another routing type are passed over.
    for (pugi::xml_node routing : FindAll(node, "RoutingType")) {
        if (!text::SameText(text::Trim(routing.child_value()), "SMTP")) continue;
        const std::string email = routing.parent().child_value("EmailAddress");
        if (!email.empty()) {
            fEmail = email;
            break;
        }
    }
    // The keys come from the table PhoneField searches, so its result cannot be null here. Any
    // missing element along the path gives an empty number.
    for (const auto& key : kPhoneKeys) {
        std::string* field = PhoneField(key.personaElement, true);
        *field = node.child(key.personaElement).child("PhoneNumberAttributedValue").child("Value").child_value("Number");
    }
}

// ---------------------------------------------------------------- contact folder

TContactsFolder::TContactsFolder(TEWSConnection* connection, pugi::xml_node node,
                                 const TContactCustomFieldList* customFields)
    : TBaseFolder(connection, node), fCustomFieldList(customFields) {}

// Appends to items without clearing it. On a failure in a later page, the contacts of earlier
// pages remain in the list.
bool TContactsFolder::GetItems(ContactList& items, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    std::string properties =
        "<t:FieldURI FieldURI=\"item:ParentFolderId\"/><t:FieldURI FieldURI=\"contacts:CompanyName\"/>"
        "<t:FieldURI FieldURI=\"contacts:DisplayName\"/>"
        "<t:IndexedFieldURI FieldURI=\"contacts:EmailAddress\" FieldIndex=\"EmailAddress1\"/>"
        "<t:FieldURI FieldURI=\"contacts:GivenName\"/><t:FieldURI FieldURI=\"contacts:Surname\"/>";
    for (const char* key : kRequestedPhones)
        properties += std::string("<t:IndexedFieldURI FieldURI=\"contacts:PhoneNumber\" FieldIndex=\"") + key + "\"/>";
    // The same list goes to each TLocalContact below, so the properties requested here are the
    // ones its parser accepts.
    if (fCustomFieldList)
        for (const auto& f : *fCustomFieldList) properties += f.ToXMLTag();

    int offset = 0;
    for (;;) {
        const std::string reply = fEWSConnection->GetData(SoapEnvelope(
            "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
            "<m:IndexedPageItemView MaxEntriesReturned=\"100\" Offset=\"" +
            text::IntToStr(offset) + "\" BasePoint=\"Beginning\"/><m:ParentFolderIds>" + fId.FolderIdElement() +
            "</m:ParentFolderIds></m:FindItem>"));
        if (fEWSConnection->IsError(reply, errorMessage)) return false;
        // Moves offset to the next page, so it must run after the request that used the old value.
        // The result is kept until the end of the loop because the last page's contacts still have
        // to be fetched.
        const bool last = TEWSConnection::IsLastPage(reply, offset);
        pugi::xml_document doc;
        LoadReply(doc, reply);
        std::string ids;
        for (pugi::xml_node contact : FindAll(doc, "t:Contact")) ids += TItemID(contact.child("t:ItemId")).ItemIdElement();
        // A page may hold only items of other types; it needs no GetItem, but later pages are
        // still read.
        if (!ids.empty()) {
            const std::string itemsReply = fEWSConnection->GetData(
                SoapEnvelope("<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>" +
                             properties + "</t:AdditionalProperties></m:ItemShape><m:ItemIds>" + ids +
                             "</m:ItemIds></m:GetItem>"));
            if (fEWSConnection->IsError(itemsReply, errorMessage)) return false;
            pugi::xml_document itemsDoc;
            LoadReply(itemsDoc, itemsReply);
            for (pugi::xml_node contact : FindAll(itemsDoc, "t:Contact"))
                items.push_back(std::make_unique<TLocalContact>(fEWSConnection, contact, fCustomFieldList));
        }
        if (last) break;
    }
    return true;
}

}  // namespace talvo::ews
