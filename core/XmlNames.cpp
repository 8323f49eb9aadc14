/*
 * Walks parsed documents by local name and namespace, since pugixml leaves the prefix inside an
 * element's name. The lookups see direct children only and give a null node, which tests as false,
 * when none fits.
 */
#include "core/XmlNames.h"

#include <string_view>

namespace talvo::xml {

std::string LocalName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

std::string NamespaceOf(pugi::xml_node node) {
    std::string_view n(node.name());
    auto colon = n.find(':');
    std::string attr = colon == std::string_view::npos ? std::string("xmlns")
                                                       : "xmlns:" + std::string(n.substr(0, colon));
    // The nearest declaration wins: for "soap:Body" the walk asks Body itself for xmlns:soap, then
    // its parents up to the root element. A name without a prefix looks for plain xmlns in the
    // same way.
    for (pugi::xml_node p = node; p && p.type() == pugi::node_element; p = p.parent())
        if (pugi::xml_attribute a = p.attribute(attr.c_str())) return a.value();
    return "";
}

pugi::xml_node FirstElement(pugi::xml_node parent) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return {};
}

pugi::xml_node ChildByLocalName(pugi::xml_node parent, const char* local) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
    return {};
}

std::vector<pugi::xml_node> Elements(pugi::xml_node parent) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

std::string TextOf(pugi::xml_node node) {
    std::string out;
    // Text of nested elements is left out: <a>x<b>y</b>z</a> gives "xz".
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

std::string ReferenceCarriageReturns(const std::string& xml) {
    std::string out;
    out.reserve(xml.size());
    for (char c : xml) {
        if (c == '\r') out += "&#13;";
        else out += c;
    }
    return out;
}

}  // namespace talvo::xml
