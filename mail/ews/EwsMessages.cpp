/*
 * Turns message work on an Exchange mailbox into SOAP requests and reads the replies back into
 * message and folder objects. A listing asks for a page of item ids first, then loads those items
 * together and halves a batch the server refuses. Requests on a folder use the id it got from a
 * reply, so a folder is opened, found or created before it is listed. A message likewise carries
 * its item id, and marking, moving and saving with attachments replace it with the id from the
 * reply, so that the next call addresses the current item. Server errors come back as false plus a
 * text; exceptions from the connection mostly pass through to the caller.
 */
#include "mail/ews/EwsMessages.h"

// Must stand before the include: pcre2.h uses it to map the generic names, such as pcre2_compile,
// to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Crypto.h"
#include "core/Text.h"

namespace talvo::ews {

namespace {

// One address as the requests accept it: a one-letter local part, "+" tags and
// long top-level domains included; a one-letter top-level domain is none.
constexpr const char* kAddress = R"([a-zA-Z0-9](?:[\w.+-]*[a-zA-Z0-9])?@[\w.-]*[a-zA-Z0-9]\.[a-zA-Z]{2,63})";

// Owns one compiled pattern. Copying is deleted because two copies would free the same code in
// their destructors.
class Regex {
public:
    explicit Regex(const std::string& pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_DOLLAR_ENDONLY lets "$" match only at the very end. Without it an address followed
        // by a line feed would still pass as a whole address.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                              PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (!code_) throw Exception("Invalid address pattern");
    }
    ~Regex() { pcre2_code_free(code_); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The captured groups (0 = whole match) when the text matches.
    bool Match(const std::string& s, std::vector<std::string>* groups = nullptr) const {
        // Created for each call and sized from the pattern, so there is room for every group and
        // concurrent calls share only the compiled code, which matching does not change.
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
        // rc is the highest matched group plus one; no match and a matching error are both
        // negative and both end as false. Groups beyond the last matched one are not added, so a
        // caller may index only groups its pattern cannot leave out.
        if (rc > 0 && groups) {
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            groups->clear();
            for (int i = 0; i < rc; ++i)
                groups->push_back(ov[2 * i] == PCRE2_UNSET ? std::string()
                                                            : s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        pcre2_match_data_free(md);
        return rc > 0;
    }

private:
    pcre2_code* code_ = nullptr;
};

const Regex& NamedAddressPattern() {
    static const Regex r(std::string(R"re(^"?([^"]*)"?\s*<()re") + kAddress + ")>$");
    return r;
}

const Regex& PlainAddressPattern() {
    static const Regex r(std::string("^") + kAddress + "$");
    return r;
}

// XML Schema writes a boolean as true/false or 1/0. Anything else, a missing element's empty text
// included, reads as false.
bool ReadBool(const std::string& v) {
    const std::string t = text::Trim(v);
    return text::SameText(t, "true") || t == "1";
}

// Matches the whole display name regardless of case. "Deep" searches all levels below the parent,
// "Shallow" only its direct children. The parent is inserted as a finished XML element, so callers
// pass an element and not a plain id; only the name is escaped here.
std::string FindFolderByName(const std::string& traversal, const std::string& parent, const std::string& name) {
    return SoapEnvelope(
        "<m:FindFolder Traversal=\"" + traversal +
        "\"><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
        "<t:FieldURI FieldURI=\"folder:DisplayName\"/></t:AdditionalProperties></m:FolderShape>"
        "<m:Restriction><t:Contains ContainmentMode=\"FullString\" ContainmentComparison=\"IgnoreCase\">"
        "<t:FieldURI FieldURI=\"folder:DisplayName\"/><t:Constant Value=\"" +
        HtmlSpecialChars(name) + "\"/></t:Contains></m:Restriction><m:ParentFolderIds>" + parent +
        "</m:ParentFolderIds></m:FindFolder>");
}

// The request's base shape is IdOnly, so the server returns just the id and what is listed here. A
// field newly read in TEWSMessage::ParseXML needs its entry here too, or it stays empty, false or
// 0.
constexpr const char* kMessageProperties[] = {
    "item:Subject",         "item:Body",          "item:ItemClass",     "item:DateTimeSent",
    "item:DateTimeCreated", "item:HasAttachments", "item:Attachments",   "message:IsRead",
    "message:From",         "message:Sender",     "message:ToRecipients", "message:CcRecipients",
    "message:BccRecipients",
    // The mail's own Message-ID: what the intake knows a handled mail by.
    "message:InternetMessageId"};

}  // namespace

// ---------------------------------------------------------------- addresses and attachments

bool IsPlainEmailAddress(const std::string& text) { return PlainAddressPattern().Match(text); }

// The named form is tried first, then the bare address; text that fits neither becomes a name
// without an address. The name is escaped here because ToString writes it as it is, while the
// address stays raw and is escaped there.
TMailAddress::TMailAddress(const std::string& text) {
    std::vector<std::string> g;
    if (NamedAddressPattern().Match(text, &g)) {
        Email = g[2];
        Name = HtmlSpecialChars(g[1]);
    } else if (PlainAddressPattern().Match(text)) {
        Email = text;
    } else {
        Name = HtmlSpecialChars(text);
    }
}

std::string TMailAddress::ToString() const {
    std::string s = "<t:Mailbox>";
    if (!Name.empty()) s += "<t:Name>" + Name + "</t:Name>";
    if (!Email.empty()) s += "<t:EmailAddress>" + HtmlSpecialChars(Email) + "</t:EmailAddress>";
    if (!RoutingType.empty()) s += "<t:RoutingType>" + HtmlSpecialChars(RoutingType) + "</t:RoutingType>";
    return s + "</t:Mailbox>";
}

// Content goes in unescaped: it is Base64 text, whose characters have no meaning in XML. The id
// and the content type are not sent.
std::string TAttachment::ToString() const {
    std::string s = "<t:FileAttachment>";
    if (!Name.empty()) s += "<t:Name>" + HtmlSpecialChars(Name) + "</t:Name>";
    if (!Name.empty() && !Content.empty()) s += " ";
    if (!Content.empty()) s += "<t:Content>" + Content + "</t:Content>";
    return s + "</t:FileAttachment>";
}

std::string EncodeBase64Lines(std::string_view bytes) {
    const std::string flat = base64::Encode(bytes);
    std::string out;
    out.reserve(flat.size() + flat.size() / 76 * 2);
    // The break goes before each line except the first, so the text never ends in CR LF. For
    // example, 60 bytes make 80 characters: a line of 76, CR LF, and a line of 4, which is 82 in
    // all.
    for (size_t i = 0; i < flat.size(); i += 76) {
        if (i > 0) out += "\r\n";
        out.append(flat, i, 76);
    }
    return out;
}

// Reads the fields as UTC, takes off the zone offset and converts to local time.
// "2024-05-01T10:20:30.5+02:00" gives 500 ms and a zone of 7200 seconds, so the instant is
// 08:20:30 UTC before the local conversion.
TDateTime ParseXmlDateTime(const std::string& textValue) {
    const std::string s = text::Trim(textValue);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    // %n stores how many characters were read but does not count in the result, so six means that
    // all date and time fields were found. "used" is then where a fraction or a zone may begin.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) return 0;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (!datetime::IsValidDate(y, mo, d) || h > 23 || mi > 59 || sec > 60) return 0;
    size_t pos = static_cast<size_t>(used);
    int msec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // The digits weigh 100, 10 and 1, then 0 by integer division, so further digits are
        // consumed but dropped: ".1239" gives 123 ms, not 124.
        int scale = 100;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            msec += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
    }
    long zone = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int zh = 0, zm = 0;
        if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &zh, &zm) != 2) return 0;
        // The offset is how far the written time is ahead of UTC, hence the subtraction below:
        // "-05:30" gives -19800, which moves the instant 19800 seconds later.
        zone = (s[pos] == '-' ? -1 : 1) * (zh * 3600L + zm * 60L);
    } else if (pos < s.size() && s[pos] != 'Z') {
        return 0;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm takes the fields as UTC; mktime would apply the process's own time zone and shift the
    // result.
    const time_t utc = timegm(&tm) - zone;
    std::tm local{};
    localtime_r(&utc, &local);
    return datetime::FromTm(local, msec);
}

// ---------------------------------------------------------------- folder

TMessagesFolder::TMessagesFolder(TEWSConnection* connection, pugi::xml_node node) : TBaseFolder(connection, node) {}

// Finds a well-known folder by its fixed Exchange id, which does not depend on the mailbox's
// language. An error-free reply is taken to mean that the folder exists.
bool TMessagesFolder::Open(TRegularFolder folder, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    const std::string reply = fEWSConnection->GetData(SoapEnvelope(
        "<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape><m:FolderIds>"
        "<t:DistinguishedFolderId Id=\"" +
        GetRegularFolderName(folder) + "\"/></m:FolderIds></m:GetFolder>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    ParseXML(FindFirst(doc, "t:Folder"));
    fIsExist = true;
    return true;
}

// True says only that the search went through, not that a folder was found. Without a match the id
// and fIsExist keep their earlier values, so a caller must check existence separately. With
// several matches at different levels, the first in the reply is taken.
bool TMessagesFolder::Open(const std::string& folderName, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    const std::string reply = fEWSConnection->GetData(
        FindFolderByName("Deep", "<t:DistinguishedFolderId Id=\"msgfolderroot\"/>", folderName));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    if (pugi::xml_node folder = FindFirst(doc, "t:Folder")) {
        ParseXML(folder);
        fIsExist = true;
    }
    return true;
}

// Looks for a direct child of that name before creating one, so repeated calls return the existing
// folder. This folder must already have its id. The out parameter is emptied first and stays null
// on every failure.
bool TMessagesFolder::CreateSubFolder(const std::string& subFolderName, std::unique_ptr<TMessagesFolder>& folder,
                                      std::string& errorMessage) {
    errorMessage.clear();
    folder.reset();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    std::string reply = fEWSConnection->GetData(FindFolderByName("Shallow", fId.FolderIdElement(), subFolderName));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    {
        pugi::xml_document doc;
        LoadReply(doc, reply);
        if (pugi::xml_node existing = FindFirst(doc, "t:Folder")) {
            folder = std::make_unique<TMessagesFolder>(fEWSConnection, existing);
            return true;
        }
    }
    reply = fEWSConnection->GetData(SoapEnvelope("<m:CreateFolder><m:ParentFolderId>" + fId.FolderIdElement() +
                                                 "</m:ParentFolderId><m:Folders><t:Folder><t:DisplayName>" +
                                                 HtmlSpecialChars(subFolderName) +
                                                 "</t:DisplayName></t:Folder></m:Folders></m:CreateFolder>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    folder = std::make_unique<TMessagesFolder>(fEWSConnection, FindFirst(doc, "t:Folder"));
    return true;
}

void TMessagesFolder::FetchMessages(const std::vector<TItemID>& ids, MessageList& items, std::string& errorMessage,
                                    ListingBound* bound, uint64_t& bytes) {
    // Past the listing's time the rest waits for the next one.
    if (ids.empty() || (bound && std::chrono::steady_clock::now() >= bound->startNoneAfter)) return;
    // Both halves of a refused batch come through here again, so the time check above also stops a
    // split midway. Ids left out that way are not reported as failed.
    std::string properties, idElements;
    for (const char* p : kMessageProperties) properties += std::string("<t:FieldURI FieldURI=\"") + p + "\"/>";
    for (const TItemID& id : ids) idElements += id.ItemIdElement();
    std::string reply, error;
    try {
        reply = fEWSConnection->GetData(SoapEnvelope(
            "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>false"
            "</t:IncludeMimeContent><t:BodyType>Text</t:BodyType><t:AdditionalProperties>" +
            properties + "</t:AdditionalProperties></m:ItemShape><m:ItemIds>" + idElements +
            "</m:ItemIds></m:GetItem>"));
    } catch (const EEWSAnswerTooLarge& e) {
        // Handled like a refusal by the server, so a batch with too large an answer is split as
        // well. Other exceptions leave the method.
        error = e.what();
    }
    // Counts refused answers too, since they were transferred all the same. An answer that was too
    // large adds nothing, because reply stays empty.
    bytes += reply.size();
    // Messages are appended only from an error-free reply, so asking again for the halves of a
    // refused batch cannot add one twice.
    if (error.empty() && !fEWSConnection->IsError(reply, error)) {
        pugi::xml_document doc;
        LoadReply(doc, reply);
        for (pugi::xml_node message : FindAll(doc, "t:Message"))
            items.push_back(std::make_unique<TEWSMessage>(fEWSConnection, this, message));
        return;
    }
    // One message the server cannot give must not keep the others of its page out.
    if (ids.size() > 1) {
        // With two or more ids both halves are non-empty and smaller, so the recursion ends at
        // single ids. If one of 100 is refused, 50 and 50 are asked for, then 25 and 25 of the bad
        // half, until it stands alone. The first half goes first, which keeps the server's order.
        const auto half = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
        FetchMessages(std::vector<TItemID>(ids.begin(), half), items, errorMessage, bound, bytes);
        FetchMessages(std::vector<TItemID>(half, ids.end()), items, errorMessage, bound, bytes);
        return;
    }
    // Without a handler each refused message overwrites the reason before it, so the caller sees
    // the last one.
    if (bound && bound->failed)
        bound->failed(ids.front().ID, error);
    else
        errorMessage = error;
}

// False means that there is no connection or that a page of ids could not be read. A message that
// cannot be loaded does not fail the listing: without a "failed" handler the result is true with
// errorMessage set.
bool TMessagesFolder::GetItems(MessageList& items, std::string& errorMessage, bool unReaded,
                               ListingBound* bound) {
    errorMessage.clear();
    // Set first, so that every early return reports an unfinished listing; only the end of the
    // method sets it to true.
    if (bound) bound->complete = false;
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    int offset = 0;
    size_t taken = 0;
    uint64_t bytes = 0;
    // The limits are checked before each page, so the page that passes maxBytes is still kept
    // whole. bytes covers the answers that load messages, not the pages of ids.
    for (;;) {
        // The rest waits for the next listing.
        if (bound && (bytes >= bound->maxBytes || std::chrono::steady_clock::now() >= bound->startNoneAfter))
            return true;
        const std::string reply = fEWSConnection->GetData(SoapEnvelope(
            "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>" +
            std::string(unReaded ? "<t:AdditionalProperties><t:FieldURI FieldURI=\"message:IsRead\"/>"
                                   "</t:AdditionalProperties>"
                                 : "") +
            "</m:ItemShape><m:IndexedPageItemView MaxEntriesReturned=\"100\" Offset=\"" + text::IntToStr(offset) +
            "\" BasePoint=\"Beginning\"/><m:ParentFolderIds>" + fId.FolderIdElement() +
            "</m:ParentFolderIds></m:FindItem>"));
        if (fEWSConnection->IsError(reply, errorMessage)) return false;
        pugi::xml_document doc;
        LoadReply(doc, reply);
        std::vector<TItemID> ids;
        bool full = false;
        for (pugi::xml_node message : FindAll(doc, "t:Message")) {
            // The request carries no filter, so read messages are sorted out here, which is why
            // IsRead is requested with the ids. A message without a clear "false" is skipped.
            if (unReaded && !text::SameText(text::Trim(message.child_value("t:IsRead")), "false")) continue;
            const TItemID id(message.child("t:ItemId"));
            if (bound && bound->passOver && bound->passOver(id.ID)) continue;
            // Tested after passOver, so passed-over messages use up none of the limit. Only a
            // wanted message beyond the limit ends the listing: with a limit of 5 and exactly 5
            // wanted messages the folder is read to its end and counts as complete, with a sixth
            // it does not.
            if (bound && taken >= bound->limit) {
                full = true;
                break;
            }
            // Counts what is asked for, so a message refused later still takes a place in the
            // limit.
            ++taken;
            ids.push_back(id);
        }
        std::string pageError;
        FetchMessages(ids, items, pageError, bound, bytes);
        if (!pageError.empty()) errorMessage = pageError;
        if (full) return true;
        // Nothing else here changes offset, so moving it on to the next page is left to this call;
        // otherwise the loop would ask for the same page again.
        if (TEWSConnection::IsLastPage(reply, offset)) break;
    }
    if (bound) bound->complete = true;
    return true;
}

// The new message exists only in memory: it has no item id until it is saved.
std::unique_ptr<TEWSMessage> TMessagesFolder::AddItem() {
    return std::make_unique<TEWSMessage>(fEWSConnection, this, pugi::xml_node());
}

// ---------------------------------------------------------------- message

TEWSMessage::TEWSMessage(TEWSConnection* connection, const TMessagesFolder* folder, pugi::xml_node node)
    : TBaseItem(connection, node) {
    if (folder) fMessageFolderID = folder->Id();
    // Called here and not left to the base class, because a base constructor cannot reach this
    // override. AddItem passes an empty node, which leaves all fields at their defaults.
    if (node) ParseXML(node);
}

void TEWSMessage::ParseXML(pugi::xml_node node) {
    // When the base part cannot be read, the message keeps its fields unchanged. After that, a
    // missing element gives empty text, and so an empty string, false or time 0.
    if (!ParseBase(node)) return;
    fSubject = node.child_value("t:Subject");
    fBody = node.child_value("t:Body");
    fMessageClass = node.child_value("t:ItemClass");
    fSentTime = ParseXmlDateTime(node.child_value("t:DateTimeSent"));
    fCreateTIme = ParseXmlDateTime(node.child_value("t:DateTimeCreated"));
    fHasAttachments = ReadBool(node.child_value("t:HasAttachments"));
    fIsReaded = ReadBool(node.child_value("t:IsRead"));
    fInternetMessageId = text::Trim(node.child_value("t:InternetMessageId"));
    FillAddressList(node.child("t:From"), fFrom);
    FillAddressList(node.child("t:Sender"), fSender);
    FillAddressList(node.child("t:ToRecipients"), fToRecipients);
    FillAddressList(node.child("t:CcRecipients"), fCcRecipients);
    FillAddressList(node.child("t:BccRecipients"), fBccRecipients);
    fAttachments.clear();
    if (fHasAttachments) ReadAttachments(node.child("t:Attachments"));
}

// Also serves From and Sender, which hold their mailbox in the same way as the recipient lists. A
// missing element leaves the list empty.
void TEWSMessage::FillAddressList(pugi::xml_node list, std::vector<TMailAddress>& out) {
    out.clear();
    for (pugi::xml_node box = list.child("t:Mailbox"); box; box = box.next_sibling("t:Mailbox")) {
        TMailAddress a;
        a.Name = box.child_value("t:Name");
        a.Email = box.child_value("t:EmailAddress");
        a.RoutingType = box.child_value("t:RoutingType");
        // "EX" marks Exchange's internal directory address, which is no SMTP address, so it is
        // looked up. If the lookup fails, the internal address stays and the entry is kept.
        if (text::SameText(a.RoutingType, "EX")) {
            std::string resolved, message;
            if (ResolveEmail(a.Email, resolved, message, true)) a.Email = resolved;
        }
        out.push_back(std::move(a));
    }
}

// The intake reads no attachment contents, so none is fetched: one large
// attachment would cost a long transfer and could hold up the whole intake.
void TEWSMessage::ReadAttachments(pugi::xml_node list) {
    // Goes through all child elements without checking names, because files and attached items
    // come under different element names. Content stays empty.
    for (pugi::xml_node child = list.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        TAttachment a;
        a.id = child.child("t:AttachmentId").attribute("Id").value();
        a.ContentType = child.child_value("t:ContentType");
        a.Name = child.child_value("t:Name");
        fAttachments.push_back(std::move(a));
    }
}

// The local flag follows the server: it changes only after the update was accepted.
bool TEWSMessage::MarkReaded(bool isRead, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    const std::string reply = fEWSConnection->GetData(SoapEnvelope(
        "<m:UpdateItem MessageDisposition=\"SaveOnly\" ConflictResolution=\"AutoResolve\"><m:ItemChanges>"
        "<t:ItemChange>" +
        fID.ItemIdElement() +
        "<t:Updates><t:SetItemField><t:FieldURI FieldURI=\"message:IsRead\"/><t:Message><t:IsRead>" +
        (isRead ? "true" : "false") +
        "</t:IsRead></t:Message></t:SetItemField></t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    fIsReaded = isRead;
    // The update gives the item a new ChangeKey; the move or delete that follows
    // needs it where the server checks keys.
    pugi::xml_document doc;
    LoadReply(doc, reply);
    const TItemID fresh(FindFirst(doc, "t:ItemId"));
    if (!fresh.IsEmpty()) fID = fresh;
    return true;
}

// The target folder must already have its id. MessageFolderID is left alone and still names the
// folder the message was listed in or created for.
bool TEWSMessage::MoveTo(TBaseFolder& folder, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    const std::string reply = fEWSConnection->GetData(
        SoapEnvelope("<m:MoveItem><m:ToFolderId>" + folder.Id().FolderIdElement() + "</m:ToFolderId><m:ItemIds>" +
                     fID.ItemIdElement() + "</m:ItemIds></m:MoveItem>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    // The moved item has an id of its own: the read flag set after the move needs it.
    pugi::xml_document doc;
    LoadReply(doc, reply);
    const TItemID moved(FindFirst(doc, "t:ItemId"));
    if (!moved.IsEmpty()) fID = moved;
    return true;
}

// The order of the elements matters, since Exchange checks requests against a schema with a fixed
// sequence. Of the address lists only the To recipients are written. Attachments are left out
// here; SaveTo adds them once the item has an id.
std::string TEWSMessage::MessageElement() const {
    std::string recipients;
    for (const auto& r : fToRecipients) recipients += r.ToString();
    return "<t:Message><t:ItemClass>" + HtmlSpecialChars(fMessageClass) + "</t:ItemClass><t:Subject>" +
           HtmlSpecialChars(fSubject) + "</t:Subject><t:Body BodyType=\"Text\">" + HtmlSpecialChars(fBody) +
           "</t:Body><t:ToRecipients>" + recipients + "</t:ToRecipients><t:IsRead>false</t:IsRead></t:Message>";
}

// Swallows exceptions as well as errors, because Send also calls it from a catch block, where a
// new exception would replace the one being passed on.
void TEWSMessage::DeleteDraft() {
    if (fID.IsEmpty()) return;
    try {
        std::string ignored;
        Delete(ignored);
    } catch (const std::exception&) {
        // The send's own failure is what the caller reports.
    }
}

bool TEWSMessage::Send(std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    // Without attachments one request creates and sends the message, and no copy is kept. With
    // them it takes several steps, as an attachment needs a stored item to belong to: save in
    // Drafts, attach, then send by id.
    if (fAttachments.empty()) {
        const std::string reply = fEWSConnection->GetData(
            SoapEnvelope("<m:CreateItem MessageDisposition=\"SendOnly\"><m:SavedItemFolderId>"
                         "<t:DistinguishedFolderId Id=\"drafts\"/></m:SavedItemFolderId><m:Items>" +
                         MessageElement() + "</m:Items></m:CreateItem>"));
        return !fEWSConnection->IsError(reply, errorMessage);
    }
    TMessagesFolder drafts(fEWSConnection, pugi::xml_node());
    if (!drafts.Open(rfdrafts, errorMessage)) return false;
    try {
        // A save can fail after the item was created, for instance when the attachments are
        // refused, so the draft is removed here too.
        if (!SaveTo(drafts, errorMessage)) {
            DeleteDraft();
            return false;
        }
        // Uses the id and ChangeKey that SaveTo left in fID; Exchange refuses to send an item with
        // an outdated key.
        const std::string reply = fEWSConnection->GetData(SoapEnvelope(
            "<m:SendItem SaveItemToFolder=\"true\"><m:ItemIds>" + fID.ItemIdElement() + "</m:ItemIds></m:SendItem>"));
        if (fEWSConnection->IsError(reply, errorMessage)) {
            DeleteDraft();
            return false;
        }
        return true;
    } catch (...) {
        // A request may throw instead of returning an error; the draft must not stay behind then
        // either. The exception goes on to the caller.
        DeleteDraft();
        throw;
    }
}

// Creates the item first and attaches the files in a second request. The item's id is read from
// the reply only when there are attachments to add; otherwise fID stays as it was.
bool TEWSMessage::SaveTo(TBaseFolder& folder, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    std::string reply = fEWSConnection->GetData(
        SoapEnvelope("<m:CreateItem MessageDisposition=\"SaveOnly\"><m:SavedItemFolderId>" +
                     folder.Id().FolderIdElement() + "</m:SavedItemFolderId><m:Items>" + MessageElement() +
                     "</m:Items></m:CreateItem>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    if (fAttachments.empty()) return true;
    {
        pugi::xml_document doc;
        LoadReply(doc, reply);
        const TItemID saved(FindFirst(doc, "t:ItemId"));
        if (saved.IsEmpty()) {
            errorMessage = "IdItem not found";
            return false;
        }
        fID = saved;
    }
    std::string attachments;
    for (const auto& a : fAttachments) attachments += a.ToString();
    // Here the id is written as attributes of ParentItemId, hence ToString and not ItemIdElement,
    // which gives a whole element.
    reply = fEWSConnection->GetData(SoapEnvelope("<m:CreateAttachment><m:ParentItemId " + fID.ToString() +
                                                 "/><m:Attachments>" + attachments +
                                                 "</m:Attachments></m:CreateAttachment>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    // Attaching changes the item's ChangeKey. The attachment's id element carries the item's id
    // and new key, which Send needs for its next step.
    pugi::xml_node id = FindFirst(doc, "t:AttachmentId");
    const TItemID root(id.attribute("RootItemId").value(), id.attribute("RootItemChangeKey").value());
    if (!root.IsEmpty()) fID = root;
    return true;
}

// A missing or unreadable file is passed over without a message, so a caller who needs to know
// must look at Attachments(). The whole file is held in memory, and an empty one is still added,
// with empty content.
void TEWSMessage::AddAttachment(const std::string& fileName, const std::string& title) {
    std::error_code ec;
    // The form with an error code does not throw when the path cannot be examined; it counts as no
    // file.
    if (!std::filesystem::is_regular_file(fileName, ec)) return;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return;
    std::stringstream bytes;
    bytes << in.rdbuf();
    TAttachment a;
    a.Name = title.empty() ? std::filesystem::path(fileName).filename().string() : title;
    a.Content = EncodeBase64Lines(bytes.str());
    fAttachments.push_back(std::move(a));
}

}  // namespace talvo::ews
