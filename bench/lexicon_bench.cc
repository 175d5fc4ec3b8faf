// The lexicon image exists so that loading skips parsing and sorting: the
// image load is compared with the text load of the same 20,000-word
// lexicon, and word lookups with a std::map of the same words.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "platform/android_log.h"
#include "redezur/log.h"

namespace {

// Compares two ways of loading one lexicon, and two ways of finding its words. The random text,
// the image written from it and the word list are made once, on the first Fixture call, and then
// shared read-only by the benchmarks. Each of them fetches the fixture before its timed loop, so
// whichever runs first does not count the building.
struct Data {
  deradudo::PhoneSet phones;
  std::string text;
  std::string image;
  std::vector<std::string> words;
};

const Data& Fixture() {
  // The object is never deleted, so references to it, and the phone set address each lexicon is
  // given, hold until the program ends.
  static const Data* data = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    auto* d = new Data();
    std::string table = "sil\n";
    for (int p = 0; p < 40; ++p) table += "p" + std::to_string(p) + "\n";
    std::istringstream is(table);
    d->phones.Load(is);
    std::mt19937 random(7);
    for (int w = 0; w < 20000; ++w) {
      std::string word;
      // The limit is drawn again before each letter: words have 3 to 8 letters, and reaching 8
      // takes a pass at every draw. The loops below work alike, giving one or two pronunciations
      // of 2 to 7 phones.
      for (int c = 0; c < 3 + static_cast<int>(random() % 6); ++c) {
        word += static_cast<char>('a' + random() % 26);
      }
      d->words.push_back(word);
      for (int v = 0; v < 1 + static_cast<int>(random() % 2); ++v) {
        d->text += word;
        for (int p = 0; p < 2 + static_cast<int>(random() % 6); ++p) {
          d->text += " p" + std::to_string(random() % 40);
        }
        d->text += "\n";
      }
    }
    deradudo::SortedPronunciationLexicon lex(&d->phones);
    std::istringstream text(d->text);
    lex.LoadTxtFile(text);
    std::ostringstream image;
    lex.WriteImage(image);
    d->image = image.str();
    return d;
  }();
  return *data;
}

void BM_LoadText(benchmark::State& state) {
  const Data& d = Fixture();
  for (auto _ : state) {
    deradudo::SortedPronunciationLexicon lex(&d.phones);
    std::istringstream is(d.text);
    lex.LoadTxtFile(is);
    benchmark::DoNotOptimize(lex.NumWords());
  }
}
BENCHMARK(BM_LoadText)->Unit(benchmark::kMillisecond);

void BM_LoadImage(benchmark::State& state) {
  const Data& d = Fixture();
  for (auto _ : state) {
    deradudo::SortedPronunciationLexicon lex(&d.phones);
    // Copying the string into a stream is timed here as in the text load, so both carry that kind
    // of overhead.
    std::istringstream is(d.image);
    lex.Load(is);
    benchmark::DoNotOptimize(lex.NumWords());
  }
}
BENCHMARK(BM_LoadImage)->Unit(benchmark::kMillisecond);

void BM_LookupLexicon(benchmark::State& state) {
  const Data& d = Fixture();
  deradudo::SortedPronunciationLexicon lex(&d.phones);
  std::istringstream is(d.image);
  lex.Load(is);
  size_t i = 0;
  for (auto _ : state) {
    // Words are asked for in the order they were generated, not sorted, wrapping at the end of the
    // list. The map benchmark walks the same sequence.
    benchmark::DoNotOptimize(lex.GetWordIndex(d.words[i++ % d.words.size()].c_str()));
  }
}
BENCHMARK(BM_LookupLexicon);

void BM_LookupStdMap(benchmark::State& state) {
  const Data& d = Fixture();
  std::map<std::string, int> words;
  // A word generated twice keeps its first index, since emplace leaves an existing key alone.
  for (size_t w = 0; w < d.words.size(); ++w) words.emplace(d.words[w], static_cast<int>(w));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(words.find(d.words[i++ % d.words.size()]));
  }
}
BENCHMARK(BM_LookupStdMap);

}  // namespace

BENCHMARK_MAIN();
