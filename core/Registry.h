#pragma once
// Stand-in for the machine registry: one INI file, one section per key path
// ("HKEY_LOCAL_MACHINE\SOFTWARE\VARNEL\Talvodesk"). The default file is
// /etc/talvosms/registry.ini; the environment variable TALVOSMS_REGISTRY names another.
#include <optional>
#include <string>

namespace talvo {

class RegistryStore {
public:
    static std::string DefaultFileName();
    explicit RegistryStore(std::string fileName = DefaultFileName());

    const std::string& FileName() const { return fileName_; }
    // The value, or nothing when the key or the value is missing.
    std::optional<std::string> ReadString(const std::string& keyPath, const std::string& name) const;
    // Creates the key (and the file and its folder) when missing; false when it cannot.
    bool WriteString(const std::string& keyPath, const std::string& name, const std::string& value);

private:
    std::string fileName_;
};

}  // namespace talvo
