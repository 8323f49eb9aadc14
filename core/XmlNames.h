#pragma once
// Small helpers for XML documents whose elements carry namespace prefixes
// (SOAP envelopes and the like): pugixml sees "soap:Body" as one name.
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace talvo::xml {

// "soap:Body" gives "Body".
std::string LocalName(const char* name);
// The namespace URI an element's name resolves to, or empty.
std::string NamespaceOf(pugi::xml_node node);
pugi::xml_node FirstElement(pugi::xml_node parent);
pugi::xml_node ChildByLocalName(pugi::xml_node parent, const char* local);
std::vector<pugi::xml_node> Elements(pugi::xml_node parent);
// The text and CDATA children of an element, joined.
std::string TextOf(pugi::xml_node node);
// Serialized XML with every raw CR written as "&#13;". Read back raw, a CR would
// reach every XML reader as LF. Only for output whose raw CRs are all character
// data (pugixml escapes them in attribute values; comments, processing
// instructions and CDATA sections must hold none).
std::string ReferenceCarriageReturns(const std::string& xml);

}  // namespace talvo::xml
