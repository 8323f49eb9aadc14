/*
 * Keeps the current translation catalogue and looks texts up in it. UseLanguage parses a gettext
 * file into a new Catalogue and then swaps it in under gLock. Translate copies the shared pointer
 * under the same lock and searches after releasing it, so a lookup in progress keeps its catalogue
 * alive while the language changes.
 */
#include "core/Translate.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/Paths.h"

namespace talvo::i18n {

namespace {

struct Catalogue {
    std::string language;
    std::unordered_map<std::string, std::string> entries;
};

// Guards the pointer gCatalogue, not the entries: a catalogue is no longer changed once it is
// published.
std::mutex gLock;
std::shared_ptr<const Catalogue> gCatalogue;

// On failure out may already hold some entries; UseLanguage clears them.
bool ParseMo(const std::string& data, std::unordered_map<std::string, std::string>& out) {
    if (data.size() < 28) return false;
    auto u32 = [&](size_t off, bool swap) -> uint32_t {
        uint32_t v;
        std::memcpy(&v, data.data() + off, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    bool swap;
    // The magic number reveals the file's byte order. If it matches only after swapping, every
    // later number is swapped too.
    if (u32(0, false) == 0x950412deu) swap = false;
    else if (u32(0, true) == 0x950412deu) swap = true;
    else return false;
    const uint32_t count = u32(8, swap);
    const uint32_t origTable = u32(12, swap);
    const uint32_t transTable = u32(16, swap);
    // Each table takes eight bytes per entry, a length and an offset. The sums are made in 64 bits
    // so that large values cannot wrap past the check.
    if (static_cast<uint64_t>(origTable) + 8ull * count > data.size() ||
        static_cast<uint64_t>(transTable) + 8ull * count > data.size())
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t ol = u32(origTable + 8 * i, swap), oo = u32(origTable + 8 * i + 4, swap);
        const uint32_t tl = u32(transTable + 8 * i, swap), to = u32(transTable + 8 * i + 4, swap);
        if (static_cast<uint64_t>(oo) + ol > data.size() || static_cast<uint64_t>(to) + tl > data.size())
            return false;
        std::string id = data.substr(oo, ol);
        std::string tr = data.substr(to, tl);
        // Plural entries hold "singular\0plural"; the singular is the key and form.
        if (auto z = id.find('\0'); z != std::string::npos) id.resize(z);
        if (auto z = tr.find('\0'); z != std::string::npos) tr.resize(z);
        // Skips gettext's header entry, whose id is empty, and untranslated texts, for which
        // Translate returns the msgid. For a repeated id emplace keeps the first.
        if (!id.empty() && !tr.empty()) out.emplace(std::move(id), std::move(tr));
    }
    return true;
}

}  // namespace

bool UseLanguage(const std::string& localeFolder, const std::string& language) {
    auto cat = std::make_shared<Catalogue>();
    cat->language = language;
    bool ok = language.empty();
    if (!language.empty()) {
        const std::string file =
            paths::Combine(localeFolder, language) + "/LC_MESSAGES/default.mo";
        bool read = false;
        const std::string data = paths::ReadFile(file, &read);
        ok = read && ParseMo(data, cat->entries);
        if (!ok) cat->entries.clear();
    }
    // Taken only after the file is read and parsed, so lookups do not wait for the disk.
    std::lock_guard<std::mutex> g(gLock);
    gCatalogue = std::move(cat);
    return ok;
}

std::string CurrentLanguage() {
    std::lock_guard<std::mutex> g(gLock);
    return gCatalogue ? gCatalogue->language : std::string();
}

std::string Translate(std::string_view msgid) {
    std::shared_ptr<const Catalogue> cat;
    {
        std::lock_guard<std::mutex> g(gLock);
        cat = gCatalogue;
    }
    if (cat) {
        auto it = cat->entries.find(std::string(msgid));
        if (it != cat->entries.end()) return it->second;
    }
    return std::string(msgid);
}

}  // namespace talvo::i18n
