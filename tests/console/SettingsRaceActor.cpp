// One party of SettingsFileRace: a member's console that saves one setting again and
// again, or a program that reads settings.xml again and again. It prints its
// findings as lines and one "RESULT" line at its end.
//   settings_race_actor writer <app dir> sender|folder <rounds>
//   settings_race_actor reader <app dir> <file whose existence ends the reading>
// A writer's value is "<key>-<round>-" and a varying number of "x", so that the
// file's length changes with every save; the reader checks that neither value ever
// goes back to an earlier round (a save that merged from a file another save had
// already replaced).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "console/core/SettingsFile.h"
#include "core/Profile.h"

namespace {

using talvo::IXMLProfileType;
using talvo::console::SettingsFile;

std::string Get(IXMLProfileType& p, const std::string& key) {
    return key == "sender" ? p.Get_Server()->Get_Global_Sender_Id() : p.Get_Server()->Get_SmsFolder();
}

void Set(IXMLProfileType& p, const std::string& key, const std::string& value) {
    if (key == "sender")
        p.Get_Server()->Set_Global_Sender_Id(value);
    else
        p.Get_Server()->Set_SmsFolder(value);
}

// The round a value was written in; 0 for the defaults.
int RoundOf(const std::string& value) {
    const size_t dash = value.find('-');
    return dash == std::string::npos ? 0 : std::atoi(value.c_str() + dash + 1);
}

int Writer(const std::string& app, const std::string& key, int rounds) {
    SettingsFile console = SettingsFile::Open(app);
    int saved = 0, refused = 0, failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        Set(*console.Profile(), key, key + "-" + std::to_string(round) + "-" + std::string(round * 7 % 23, 'x'));
        // A person's OK now and then, not a stream of saves.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 379 % 2000));
        const SettingsFile::SaveResult r = console.Save();
        if (r.outcome == SettingsFile::SaveResult::Saved) {
            ++saved;
            continue;
        }
        (r.outcome == SettingsFile::SaveResult::Refused ? refused : failed) += 1;
        std::printf("round %d not saved: %s\n", round, r.text.c_str());
    }
    std::printf("RESULT saved %d refused %d failed %d\n", saved, refused, failed);
    return saved == rounds ? 0 : 1;
}

int Reader(const std::string& app, const std::string& doneFile) {
    const std::string file = app + "/settings.xml";
    int loads = 0, failed = 0, backwards = 0, last[2] = {0, 0};
    struct stat st {};
    while (::stat(doneFile.c_str(), &st) != 0) {
        try {
            auto p = talvo::Loadprofile(file);
            if (++loads == 1) std::printf("reading\n");
            const char* keys[2] = {"sender", "folder"};
            for (int k = 0; k < 2; ++k) {
                const int round = RoundOf(Get(*p, keys[k]));
                if (round < last[k] && ++backwards <= 5)
                    std::printf("%s went back from round %d to %d\n", keys[k], last[k], round);
                last[k] = std::max(last[k], round);
            }
        } catch (const std::exception& e) {
            if (++failed <= 5) std::printf("load failed: %s\n", e.what());
        }
        // A program reads now and then: the savers find the file free in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("RESULT loads %d failed %d backwards %d\n", loads, failed, backwards);
    return failed == 0 && backwards == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "writer" && argc == 5) return Writer(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "reader" && argc == 4) return Reader(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s writer <app> sender|folder <rounds> | reader <app> <done file>\n", argv[0]);
    return 2;
}
