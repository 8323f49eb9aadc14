/*
 * Runs a Python peer process for the life of the object and talks to it over HTTP on the loopback
 * address. The constructor waits for one line of JSON from the process, and the accessors and
 * Control take ports, CA file and login from that line. The steering and reading calls all pass
 * through Control, which throws unless the transfer succeeds with status 200, so a test stops at a
 * failed step. Get adds the JSON parsing for the calls that read.
 */
#pragma once
// The fake EWS server of a test (tests/peers/ews/fake_ews.py): started in a
// private folder, steered through its /control/ endpoints, ended with the object.
#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#ifndef TALVO_FAKE_EWS_SCRIPT
#error "TALVO_FAKE_EWS_SCRIPT must name tests/peers/ews/fake_ews.py"
#endif

namespace talvo::test {

class FakeEws {
public:
    FakeEws()
        : process_({"/usr/bin/python3", TALVO_FAKE_EWS_SCRIPT, "--dir", dir_.path()}, true) {
        std::string line;
        // An empty line counts as a failed start, like a wait that runs past kPeerStartMs.
        if (!process_.ReadLine(line, kPeerStartMs) || line.empty())
            throw std::runtime_error("the fake EWS server did not start");
        info_ = nlohmann::json::parse(line);
    }

    std::string HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(info_["https"].get<int>()) + "/EWS/Exchange.asmx"; }
    std::string HttpUrl() const { return "http://127.0.0.1:" + std::to_string(info_["http"].get<int>()) + "/EWS/Exchange.asmx"; }
    std::string CAFile() const { return info_["ca"]; }
    std::string User() const { return info_["user"]; }
    std::string Password() const { return info_["password"]; }

    void Reset(const nlohmann::json& state) { Control("POST", "/control/reset", state.dump()); }
    // New mails in the mailbox, the rest kept.
    void Deliver(const nlohmann::json& messages) {
        Control("POST", "/control/deliver", nlohmann::json{{"messages", messages}}.dump());
    }
    // The next `count` calls of the operation ("*" for any) answer as the kind says.
    void Fault(const std::string& op, const std::string& kind, int count = 1, const std::string& code = "",
               const std::string& text = "", const nlohmann::json& timing = nlohmann::json::object()) {
        nlohmann::json f{{"op", op}, {"kind", kind}, {"count", count}};
        // Merged after op, kind and count, so a timing key of the same name replaces them. The
        // code and text below are set later and win over timing.
        f.update(timing);
        if (!code.empty()) f["code"] = code;
        if (!text.empty()) f["text"] = text;
        Control("POST", "/control/fault", f.dump());
    }
    nlohmann::json Log() { return Get("/control/log"); }
    void ClearLog() { Control("POST", "/control/clearlog", "{}"); }
    nlohmann::json Outbox() { return Get("/control/outbox"); }
    nlohmann::json Folders() { return Get("/control/folders"); }
    nlohmann::json Items() { return Get("/control/items"); }

    // The operations of the request log, in order.
    std::vector<std::string> Operations() {
        std::vector<std::string> ops;
        for (const auto& e : Log()) ops.push_back(e["op"]);
        return ops;
    }

private:
    nlohmann::json Get(const std::string& path) {
        const std::string answer = Control("GET", path, "");
        // With exceptions off, a bad answer gives a discarded value, and the error can then show
        // the path and the start of the answer.
        nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
        if (j.is_discarded()) throw std::runtime_error("fake EWS control " + path + " answered no JSON: " + answer.substr(0, 200));
        return j;
    }

    // libcurl may call this several times for one answer, so the pieces are appended. Returning
    // another number than was offered would abort the transfer.
    static size_t Collect(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    std::string Control(const char* method, const std::string& path, const std::string& body) {
        CURL* c = curl_easy_init();
        std::string answer;
        const std::string url = "http://127.0.0.1:" + std::to_string(info_["http"].get<int>()) + path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
        if (std::string(method) == "POST") {
            // libcurl keeps the pointer and doesn't copy the body, which must therefore live until
            // the transfer is done.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(c);
        // Thrown after the cleanup, so a failed call doesn't leak the handle.
        if (rc != CURLE_OK || status != 200) throw std::runtime_error("fake EWS control " + path + " failed");
        return answer;
    }

    // Declared before process_: the path exists when the command line is built, and the folder is
    // destroyed after the process object.
    TempDir dir_;
    TChildProcess process_;
    nlohmann::json info_;
};

}  // namespace talvo::test
