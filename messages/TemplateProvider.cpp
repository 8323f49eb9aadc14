#include "messages/TemplateProvider.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/Exceptions.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/Text.h"
#include "core/XmlNames.h"

namespace talvo {

namespace {

// Declarations, comments, processing instructions and document types stay nodes
// of their own, so that the root must really be the first node. Raw line ends are
// normalised to LF as every XML reader does (a CR the file holds as a reference
// stays a CR). No DTD is ever read and no entity besides the predefined ones is
// expanded.
constexpr unsigned kLoadOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments |
                                  pugi::parse_pi | pugi::parse_doctype;

template <class T>
TemplatePtr NewDefault() {
    auto t = std::make_shared<T>();
    t->FillWithDefaultData();
    return t;
}

}  // namespace

bool TTemplateProvider::LoadFromXmlFile(const std::string& fileName, TTemplateLoadType loadType,
                                        bool addDefault) {
    try {
        if (addDefault)
            fTemplateList.push_back(loadType == tltIncoming ? NewDefault<TIncomingTemplate>()
                                                            : NewDefault<TDeliveryTemplate>());
        if (!paths::FileExists(fileName)) return false;
        bool ok = false;
        const std::string bytes = paths::ReadFile(fileName, &ok);
        if (!ok) throw EInOutError("Cannot read the file \"" + fileName + "\"");
        pugi::xml_document doc;
        const pugi::xml_parse_result r =
            doc.load_buffer(bytes.data(), bytes.size(), kLoadOptions, pugi::encoding_auto);
        if (!r)
            throw EXMLDocError(std::string(r.description()) + " at offset " + std::to_string(r.offset));
        const pugi::xml_node root = doc.first_child();
        if (text::AsciiLower(root.name()) != "templates") {
            fLastError = "The first node of \"" + fileName + "\" is not \"templates\"";
            return false;
        }
        for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
            if (n.type() != pugi::node_element) continue;
            TemplatePtr t;
            if (text::SameText(n.name(), "Template") && loadType != tltIncoming)
                t = std::make_shared<TDeliveryTemplate>();
            else if (text::SameText(n.name(), "IncomingTemplate") && loadType != tltDelivery)
                t = std::make_shared<TIncomingTemplate>();
            if (t && t->LoadFromXmlNode(n)) fTemplateList.push_back(t);
        }
        return true;
    } catch (const std::exception& e) {
        fLastError = e.what();
        return false;
    }
}

bool TTemplateProvider::SaveToXmlFile(const std::string& fileName) {
    try {
        if (fTemplateList.empty()) {
            if (::unlink(fileName.c_str()) != 0 && errno != ENOENT) {
                fLastError = "Cannot delete \"" + fileName + "\": " + std::strerror(errno);
                return false;
            }
            return true;
        }
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("Templates");
        for (const auto& t : fTemplateList) {
            pugi::xml_node n =
                root.append_child(t->GetTemplateType() == ttIncoming ? "IncomingTemplate" : "Template");
            t->FillXmlNode(n);
        }
        std::ostringstream out;
        doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
        // CR as a reference: the writer escapes it in the attribute values, and
        // no comment or CDATA section is written. Through a temporary file and a
        // rename: a failed save leaves the old file whole.
        if (!WriteFileAtomically(fileName, xml::ReferenceCarriageReturns(out.str()), 0644)) {
            fLastError = "Cannot write \"" + fileName + "\": " + std::strerror(errno);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        fLastError = e.what();
        return false;
    }
}

void TTemplateProvider::AddTemplatesList(const std::vector<TemplatePtr>& list) {
    fTemplateList.insert(fTemplateList.end(), list.begin(), list.end());
}

int TTemplateProvider::TemplateIndex(const std::string& name, TTemplateType type) const {
    for (size_t i = 0; i < fTemplateList.size(); ++i) {
        const auto& t = fTemplateList[i];
        if (t->GetTemplateType() == type && text::SameTextUnicode(t->GetTemplateName(), name))
            return static_cast<int>(i);
    }
    return -1;
}

TemplatePtr TTemplateProvider::GetDefaultDeliveryTemplate() const {
    for (const auto& t : fTemplateList)
        if (t->GetIsDefault() && t->GetTemplateType() == ttDelivery) return t;
    return NewDefault<TDeliveryTemplate>();
}

TemplatePtr TTemplateProvider::GetDefaultIncomingTemplate() const {
    for (const auto& t : fTemplateList)
        if (t->GetIsDefault() && t->GetTemplateType() == ttIncoming) return t;
    return NewDefault<TIncomingTemplate>();
}

}  // namespace talvo
