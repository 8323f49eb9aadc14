// Parsing hostile tag bodies: the time must grow with the size of the body, not
// with its square. Compare the time per byte at 1 MB and at 4 MB.
// Dropping wrong recipients and decoding an HTML reply's references: the cost per
// recipient (us_per_recipient) and per megabyte (s_per_MB) at 1x, 4x and 16x must
// stay flat.
#include <benchmark/benchmark.h>

#include <string>

#include "mail/html/HtmlParser.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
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

// A bulk SMS of n recipients of which every second one is wrong (as the acceptance
// finds them), n = 2,500 times the argument.
void BM_DeleteWrongRecipients(benchmark::State& state) {
    const size_t n = 2500 * static_cast<size_t>(state.range(0));
    std::vector<talvo::TBulkSmsRecipient> all, wrong;
    for (size_t i = 0; i < n; ++i) {
        all.push_back({"+4179" + std::to_string(1000000 + i), "name " + std::to_string(i)});
        if (i % 2) wrong.push_back(all.back());
    }
    for (auto _ : state) {
        state.PauseTiming();
        talvo::TBulkSms bulk;
        bulk.Recipients() = all;
        state.ResumeTiming();
        benchmark::DoNotOptimize(bulk.DeleteWrongRecipients(wrong));
    }
    state.counters["us_per_recipient"] = benchmark::Counter(
        static_cast<double>(n) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// An HTML text of 200 KB times the argument, dense with named and numeric references.
void BM_HtmlReferences(benchmark::State& state) {
    const std::string line = Repeat("a&amp;b&lt;c&#65;d&eacute; &#1234;e&f ", (200u << 10) * static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        talvo::html::THTMLParser parser;
        parser.Lines = {line};
        parser.Execute();
        benchmark::DoNotOptimize(parser.parsed.data());
    }
    state.counters["s_per_MB"] = benchmark::Counter(
        static_cast<double>(line.size()) / (1 << 20),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_DeleteWrongRecipients)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlReferences)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagsNestedAndUnclosed)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagsOneUnclosed)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagsLongRecipientList)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalFallback)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
