#pragma once
// Failures of the system are exceptions of this hierarchy. Several log lines print
// the class name of an exception, so every class carries a fixed name.
#include <stdexcept>
#include <string>

namespace talvo {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    virtual const char* ClassName() const noexcept { return "Exception"; }
    std::string Message() const { return what(); }
};

#define TALVO_EXCEPTION(Name, Base)                                                 \
    class Name : public Base {                                                      \
    public:                                                                         \
        explicit Name(const std::string& message) : Base(message) {}                \
        const char* ClassName() const noexcept override { return #Name; }           \
    }

TALVO_EXCEPTION(EConvertError, Exception);
TALVO_EXCEPTION(EInOutError, Exception);
TALVO_EXCEPTION(ERegistryException, Exception);
TALVO_EXCEPTION(EIniFileException, Exception);
TALVO_EXCEPTION(EXMLDocError, Exception);
TALVO_EXCEPTION(EArgumentException, Exception);
// An index outside a list, or a key that a dictionary already holds.
TALVO_EXCEPTION(EListError, Exception);

// The class name of any exception: ours by their fixed name, others demangled.
std::string ExceptionClassName(const std::exception& e);

}  // namespace talvo
