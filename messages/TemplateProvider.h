#pragma once
// The reply templates of the installation and their file, DeliveryTemplates.xml.
#include <string>
#include <vector>

#include "messages/Templates.h"

namespace talvo {

enum TTemplateLoadType : int32_t {
    tltAll = 0,
    tltDelivery = 1,
    tltIncoming = 2,
};

class TTemplateProvider {
public:
    // Appends the templates of the file (the list is not emptied first); with
    // addDefault a default template comes first. False for a missing file (and
    // LastError unchanged) and for any failure, which keeps the templates read
    // before it and puts the reason into LastError. Never raises.
    bool LoadFromXmlFile(const std::string& fileName, TTemplateLoadType loadType, bool addDefault);
    // Writes the list, replacing the file as a whole (an empty list deletes it).
    // Never raises; false with LastError on failure.
    bool SaveToXmlFile(const std::string& fileName);
    void AddTemplatesList(const std::vector<TemplatePtr>& list);
    // Position of the first template of that type whose name equals the given one
    // ignoring case; -1 when there is none.
    int TemplateIndex(const std::string& name, TTemplateType type) const;
    // The first template of its kind marked default, else a fresh default one
    // that is not added to the list.
    TemplatePtr GetDefaultDeliveryTemplate() const;
    TemplatePtr GetDefaultIncomingTemplate() const;
    TemplatePtr DefaultDeliveryTemplate() const { return GetDefaultDeliveryTemplate(); }
    TemplatePtr DefaultIncomiingTemplate() const { return GetDefaultIncomingTemplate(); }

    std::vector<TemplatePtr>& Templates() { return fTemplateList; }
    const std::vector<TemplatePtr>& Templates() const { return fTemplateList; }
    const std::string& LastError() const { return fLastError; }

private:
    std::vector<TemplatePtr> fTemplateList;
    std::string fLastError;
};

}  // namespace talvo
