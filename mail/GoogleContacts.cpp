/*
 * Reads contact groups and their members as JSON over authorised GET requests and keeps both in
 * memory. Loading the groups maps display names to resource names, and loading a group's contacts
 * depends on that map, so the order matters. Members come in two steps, first their resource names
 * and then the people themselves in batches. The getters only return copies of what was loaded and
 * send no request.
 */
#include "mail/GoogleContacts.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::mail {

namespace {

// Parsing is told not to throw, so broken text comes back as a discarded value and is raised here
// as a connection error. Arrays and bare values are refused too, because the callers look up keys
// in the result.
nlohmann::json ParseReply(const std::string& reply) {
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw EHTTPConnectError("The contacts service sent no JSON object");
    return j;
}

// A missing key and a value of another type both give an empty string, so callers need to test
// only for emptiness.
std::string Str(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The value of the entry marked primary, else of the first entry.
std::string Primary(const nlohmann::json& person, const char* list, const char* field) {
    auto it = person.find(list);
    if (it == person.end() || !it->is_array() || it->empty()) return "";
    for (const auto& e : *it) {
        auto meta = e.find("metadata");
        // The primary entry decides even when it lacks the field: the result is then empty, with
        // no fallback to the other entries.
        if (meta != e.end() && meta->is_object() && meta->value("primary", false)) return Str(e, field);
    }
    return Str(it->front(), field);
}

// The People API's limit of resource names per batch request.
constexpr size_t kBatch = 200;

}  // namespace

TGoogleContact::TGoogleContact(const GoogleServiceSettings& settings)
    : people_(settings.peopleEndpoint), oauth_(settings) {}

void TGoogleContact::RetriveGroups() {
    groups_.clear();
    std::string pageToken;
    std::set<std::string> asked;  // a token given again would page for ever
    int pages = 0;
    do {
        // An endpoint that keeps handing out new tokens would page for ever too.
        if (++pages > kMaxGroupPages) {
            ProgramLogMessage(text::Format("The contacts service gave more than %d pages of contact groups; the rest "
                                           "is left out.",
                                           kMaxGroupPages),
                              llError);
            break;
        }
        if (!pageToken.empty()) asked.insert(pageToken);
        TOAuth::List params{"pageSize=1000"};
        if (!pageToken.empty()) params.push_back("pageToken=" + pageToken);
        const auto j = ParseReply(oauth_.GETCommand(people_ + "/v1/contactGroups", &params));
        if (auto it = j.find("contactGroups"); it != j.end() && it->is_array())
            for (const auto& g : *it) {
                std::string name = Str(g, "formattedName");
                // Entries without any name or without a resource name are dropped, since they
                // could not be chosen or requested later.
                if (name.empty()) name = Str(g, "name");
                const std::string resource = Str(g, "resourceName");
                if (!name.empty() && !resource.empty()) groups_.emplace_back(name, resource);
            }
        // Paging ends on an empty token or one already asked for. If the replies give A, B and
        // then A again, three requests are sent.
        pageToken = Str(j, "nextPageToken");
    } while (!pageToken.empty() && !asked.contains(pageToken));
}

std::vector<std::string> TGoogleContact::GetGropsNames() const {
    std::vector<std::string> names;
    for (const auto& g : groups_) names.push_back(g.first);
    return names;
}

void TGoogleContact::RetriveContacts(const std::string& groupName) {
    // Creates the entry when it is missing and empties an old one, so a reload replaces the
    // contacts and an unknown group is left with an empty list.
    std::vector<TContact>& out = contacts_[groupName];
    out.clear();
    std::string resource;
    for (const auto& g : groups_)
        if (g.first == groupName) resource = g.second;
    if (resource.empty()) return;
    TOAuth::List params{"maxMembers=100000"};
    const auto group = ParseReply(oauth_.GETCommand(people_ + "/v1/" + resource, &params));
    std::vector<std::string> members;
    if (auto it = group.find("memberResourceNames"); it != group.end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string()) members.push_back(m.get<std::string>());
    // With 450 members this sends three requests, for 200, 200 and 50 names.
    for (size_t from = 0; from < members.size(); from += kBatch) {
        TOAuth::List batch{"personFields=names,emailAddresses"};
        for (size_t i = from; i < members.size() && i < from + kBatch; ++i)
            batch.push_back("resourceNames=" + members[i]);
        const auto j = ParseReply(oauth_.GETCommand(people_ + "/v1/people:batchGet", &batch));
        auto responses = j.find("responses");
        // A batch without a list of responses is passed over and the following ones are still
        // read.
        if (responses == j.end() || !responses->is_array()) continue;
        for (const auto& r : *responses) {
            auto person = r.find("person");
            if (person == r.end() || !person->is_object()) continue;
            // The order follows the fields of TContact, address first. People without an address
            // are kept with an empty one, and the caller has to deal with them.
            out.push_back({Primary(*person, "emailAddresses", "value"), Primary(*person, "names", "displayName")});
        }
    }
}

// A group that was not loaded and one without members look the same here: both give an empty list.
std::vector<TContact> TGoogleContact::GetContactsByGroup(const std::string& groupName) const {
    auto it = contacts_.find(groupName);
    return it == contacts_.end() ? std::vector<TContact>{} : it->second;
}

}  // namespace talvo::mail
