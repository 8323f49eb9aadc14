// The help documents and the programs cannot drift apart, beyond the request
// examples (GuideExamplesTest.cpp): the tag lists of the reply templates are the
// console's tag buttons, and every log line and console message the manual quotes
// is one the programs write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/core/TemplateEditorModel.h"
#include "core/EventLoop.h"
#include "core/ServiceHost.h"
#include "core/Text.h"

using namespace talvo;

namespace {

const std::string kSource = std::string(TALVO_SOURCE_DIR) + "/";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Document(const std::string& name) { return ReadFile(kSource + "docs/help/" + name); }

// The lines of the tables under a heading, up to the next heading.
std::vector<std::vector<std::string>> TableRows(const std::string& document, const std::string& heading) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(document);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) {
            inside = line == heading;
            continue;
        }
        if (!inside || line.rfind("|", 0) != 0 || line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> cells;
        for (const std::string& cell : text::Split(line.substr(1), "|")) cells.push_back(text::Trim(cell));
        if (!cells.empty() && cells.back().empty()) cells.pop_back();
        rows.push_back(cells);
    }
    return rows;
}

// The spans of a cell between a pair of the delimiter (`...` or "...").
std::vector<std::string> Quoted(const std::string& cell, char delimiter) {
    std::vector<std::string> spans;
    for (size_t open = cell.find(delimiter); open != std::string::npos;) {
        const size_t close = cell.find(delimiter, open + 1);
        if (close == std::string::npos) break;
        spans.push_back(cell.substr(open + 1, close - open - 1));
        open = cell.find(delimiter, close + 1);
    }
    return spans;
}

// Every string literal of the programs' sources, adjacent literals joined, with
// each format directive (%s, %d, ...) as the mark \x01.
std::vector<std::string> Literals(const std::vector<std::string>& folders) {
    static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)"(\s*"((?:[^"\\\n]|\\.)*)")*)re");
    static const std::regex piece(R"re("((?:[^"\\\n]|\\.)*)")re");
    static const std::regex directive("%[-0-9.]*(?:z|l|ll)?[sduxc]");
    std::vector<std::string> out;
    for (const std::string& folder : folders) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(kSource + folder)) {
            const std::string ext = e.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            const std::string code = ReadFile(e.path());
            for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
                std::string joined;
                const std::string whole = (*it)[0];
                for (auto p = std::sregex_iterator(whole.begin(), whole.end(), piece); p != std::sregex_iterator(); ++p)
                    joined += (*p)[1];
                joined = text::ReplaceAll(text::ReplaceAll(joined, "\\\"", "\""), "\\\\", "\\");
                out.push_back(std::regex_replace(joined, directive, "\x01"));
            }
        }
    }
    return out;
}

// The fixed parts of a quoted line: what the document shows as an example value
// ("...", an address, a number, a port, a provider or service name) stands for what
// the program fills in, and the programs join a line from pieces at ". " and ": "
// (a routine's name, a sentence, a reason).
std::vector<std::string> FixedParts(const std::string& quoted) {
    static const std::regex example(
        R"re(\.\.\.|[A-Za-z0-9._-]+@[A-Za-z0-9.-]+[A-Za-z]|\bCOM[0-9]+\b|\b[0-9]+\b|IMAP4/SMTP|GMail|Exchange|GroupWise|TalvoService|TalvoModemgate|DADADaz|[.:] )re");
    std::vector<std::string> parts;
    for (const std::string& part : text::Split(std::regex_replace(quoted, example, "\x01"), "\x01")) {
        const size_t first = part.find_first_not_of(" .:");
        if (first == std::string::npos) continue;
        const std::string fixed = part.substr(first, part.find_last_not_of(" .:") + 1 - first);
        if (fixed.size() >= 3) parts.push_back(fixed);
    }
    return parts;
}

bool Written(const std::string& part, const std::vector<std::string>& literals) {
    for (const std::string& l : literals)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// The documents list each template's tags in a table of the tag buttons.
TEST(HelpDocuments, TheTemplateTagsAreTheTagButtons) {
    const struct {
        const char* group;
        TTemplateType kind;
    } kinds[] = {{"Delivery status message", ttDelivery}, {"Email template for incoming SMS", ttIncoming}};
    const auto rows = TableRows(Document("configuration-guide.md"), "## 7. Reply templates");
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.group);
        std::vector<std::string> documented, offered;
        for (const auto& cells : rows)
            if (cells.size() == 3 && cells[0] == k.group) documented.push_back(cells[1] + " " + cells[2]);
        for (const auto& [caption, tag] : console::TemplateTags(k.kind))
            offered.push_back(std::string(caption) + " `" + tag + "`");
        EXPECT_EQ(documented, offered);
    }
}

// Every line the manual's troubleshooting tables quote is written by the program.
TEST(HelpDocuments, TheQuotedLogLinesAreThePrograms) {
    const std::string manual = Document("manual.md");
    const struct {
        const char* heading;
        std::vector<std::string> folders;
        char delimiter;
    } tables[] = {
        {"### SMS server (relaygate.log)", {"server", "core", "data", "mail", "gateway", "messages"}, '`'},
        {"### Modem service (modemgate.log)", {"modem", "core", "data"}, '`'},
        {"### Watchdog (watchgate.log)", {"watchdog", "core", "data"}, '`'},
        {"### Console", {"console", "core", "data", "mail"}, '"'},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.heading);
        const std::vector<std::string> literals = Literals(t.folders);
        const auto rows = TableRows(manual, t.heading);
        ASSERT_GT(rows.size(), 1u);
        for (size_t r = 1; r < rows.size(); ++r) {  // the first row is the header
            SCOPED_TRACE(rows[r][0]);
            size_t checked = 0;
            for (const std::string& quoted : Quoted(rows[r][0], t.delimiter)) {
                for (const std::string& part : FixedParts(quoted)) {
                    EXPECT_TRUE(Written(part, literals)) << "\"" << part << "\"";
                    ++checked;
                }
            }
            EXPECT_GT(checked, 0u);
        }
    }
}

// The manual's service commands are the daemons' options, each answer it shows is
// one the programs print, with an exit status they define.
TEST(HelpDocuments, TheServiceCommandsAreTheDaemons) {
    const std::string manual = Document("manual.md");
    const std::string section = manual.substr(manual.find("### Starting and stopping"),
                                              manual.find("### The console") - manual.find("### Starting and stopping"));
    EventLoop loop;
    ServiceHost host({"TalvoService", "TalvoRelaygate", "", stOnDemand, true}, loop);
    const std::string help = host.HelpText();
    static const std::regex option("--[a-z]+");
    size_t options = 0;
    for (auto it = std::sregex_iterator(section.begin(), section.end(), option); it != std::sregex_iterator(); ++it) {
        EXPECT_NE(help.find(it->str() + " "), std::string::npos) << it->str();
        ++options;
    }
    EXPECT_GT(options, 0u);
    for (const char* listed : {"--start", "--stop", "--status"}) EXPECT_NE(section.find(listed), std::string::npos);

    const std::vector<std::string> literals = Literals({"core"});
    const std::set<std::string> statuses = {
        std::to_string(ServiceHost::kExitDone), std::to_string(ServiceHost::kExitFailed),
        std::to_string(ServiceHost::kExitUsage), std::to_string(ServiceHost::kExitNotInstalled),
        std::to_string(ServiceHost::kExitNotPermitted)};
    // The manager's name, the account and the installation's paths are what the
    // program fills in; it joins pieces at "; " too.
    static const std::regex filled(R"re( \((builtin|systemd)\)|/opt/talvosms/[^ ;`]*|\btalvosms\b|; )re");
    // The table of the commands' answers (the section's other table has two columns).
    size_t answers = 0;
    for (const auto& row : TableRows(manual, "### Starting and stopping")) {
        if (row.size() != 3 || row[0] == "command") continue;
        SCOPED_TRACE(row[1]);
        ++answers;
        EXPECT_EQ(statuses.count(row[2]), 1u) << row[2];
        const std::string quoted = std::regex_replace(Quoted(row[1], '`').at(0), filled, "...");
        size_t checked = 0;
        for (const std::string& part : FixedParts(quoted)) {
            EXPECT_TRUE(Written(part, literals)) << "\"" << part << "\"";
            ++checked;
        }
        EXPECT_GT(checked, 0u);
    }
    EXPECT_GT(answers, 0u);
}
