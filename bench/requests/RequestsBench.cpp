// Parsing hostile tag bodies: the time must grow with the size of the body, not
// with its square. Compare the time per byte at 1 MB and at 4 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/TaggedMessage.h"

namespace {

using talvo::TTaggedMessage;

std::string Repeat(const std::string& piece, size_t bytes) {
    std::string s;
    s.reserve(bytes + piece.size());
    while (s.size() < bytes) s += piece;
    return s;
}

// Short tags, runs of markers, nested-looking and unknown tags, ending unclosed.
std::string NestedAndUnclosed(size_t bytes) {
    return Repeat("@@x@@ @@@ @@rc 1@@a@@@@b @@tx @@jr {A1}@@ @@", bytes) + "@@ unclosed tail";
}

// One opening marker and then a long text without its closing marker.
std::string OneUnclosed(size_t bytes) { return "@@rc " + Repeat("0791234567 ", bytes); }

// A recipients tag whose value is a huge ";" list (no comma anywhere).
std::string LongRecipientList(size_t bytes) { return "@@rc " + Repeat("0791234567;", bytes) + "@@"; }

void Run(benchmark::State& state, std::string (*make)(size_t)) {
    const std::string body = make(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        TTaggedMessage m(body, "subject");
        benchmark::DoNotOptimize(m.BodyText().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    // Seconds of parsing per megabyte of body.
    state.counters["s_per_MB"] = benchmark::Counter(
        static_cast<double>(body.size()) / (1 << 20),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TagsNestedAndUnclosed(benchmark::State& s) { Run(s, NestedAndUnclosed); }
void BM_TagsOneUnclosed(benchmark::State& s) { Run(s, OneUnclosed); }
void BM_TagsLongRecipientList(benchmark::State& s) { Run(s, LongRecipientList); }

// The whole fall-back of a query request: the mail's body offered to the journal
// conversion, which finds no XML and parses the tags.
class BodyMail : public talvo::TAbstractMail {
public:
    explicit BodyMail(std::string body) : body_(std::move(body)) {}
    void SetMailRead(bool) override {}
    std::string GetText() override { return body_; }
    std::string GetSender() override { return "a@example.com"; }
    std::string GetSubject() override { return "subject"; }
    bool GetRemoved() override { return false; }
    bool MoveToFolder(const std::string&) override { return true; }
    bool Remove() override { return true; }

private:
    std::string body_;
};

void BM_JournalFallback(benchmark::State& state) {
    BodyMail mail(NestedAndUnclosed(static_cast<size_t>(state.range(0)) << 20));
    for (auto _ : state) {
        std::unique_ptr<talvo::TSmsJournalRequset> r;
        benchmark::DoNotOptimize(mail.ConvertToJournalRequest(r));
    }
}

}  // namespace

BENCHMARK(BM_TagsNestedAndUnclosed)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagsOneUnclosed)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagsLongRecipientList)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalFallback)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
