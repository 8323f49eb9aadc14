#pragma once
// Shared helpers of the reply tests: fixture templates, enciphered journal texts,
// the HTML parser check and a captured program log.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/ProgramLog.h"
#include "support/TempDir.h"

namespace talvo::test {

inline const std::string kPass = "Pass phrase 1";

inline std::string Sealed(const std::string& text) { return TCryptoUtils::EncryptText(text, kPass); }

// A template file of these lines (ended by LF) and the page they make (CR LF).
inline std::string WriteLines(const TempDir& dir, const std::string& name, const std::vector<std::string>& lines) {
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    WriteAll(dir / name, content);
    return dir / name;
}

inline std::string Page(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

inline std::string SourceFile(const std::string& relative) {
    return std::string(TALVO_SOURCE_DIR) + "/" + relative;
}

// Runs the HTML parser check on a rendered page; 0 when every check holds.
inline int HtmlCheck(const TempDir& dir, const std::string& page, const std::vector<std::string>& checks) {
    const std::string file = dir / "rendered.html";
    WriteAll(file, page);
    std::string cmd = "/usr/bin/python3 '" + SourceFile("tests/messages/html_check.py") + "' '" + file + "'";
    for (const auto& c : checks) {
        std::string quoted;
        for (char ch : c) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        cmd += " '" + quoted + "'";
    }
    return std::system(cmd.c_str());
}

// The program log written into a private file while the object lives.
class CapturedLog {
public:
    CapturedLog() : file_(dir_ / "test.log") {
        old_ = LogFileName();
        SetLogFileName(file_);
        gLogLevel = llDebug;
    }
    ~CapturedLog() { SetLogFileName(old_); }
    std::string Text() const { return ReadAll(file_); }

private:
    TempDir dir_;
    std::string file_;
    std::string old_;
};

}  // namespace talvo::test
