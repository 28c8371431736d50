// Throughput of xml_document on a generated 10 MB document: parse, walk, and
// load + parse + walk as the comparison script measures the reference parsers.
//
//   xml_document_bench --generate PATH   writes the document and exits
//   LUMO_XML_BENCH_FILE=PATH xml_document_bench [benchmark flags]
// Without LUMO_XML_BENCH_FILE the document is generated into a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/UtilsEx.h"
#include "common/xml_document.h"

namespace {

constexpr std::size_t k_target_bytes = 10 * 1000 * 1000;

// A lesson archive: nested elements, attributes with references, text,
// comments, CDATA, indentation and non-ASCII text, the same on every run.
std::string generate_document(std::size_t target_bytes = k_target_bytes) {
  std::string out;
  out.reserve(target_bytes + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated lesson archive -->\n<archive>\n";
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int lesson = 0; out.size() < target_bytes; ++lesson) {
    out += "  <lesson id=\"" + std::to_string(lesson) + "\" name=\"\xE8\xAF\xAD\xE6\x96\x87 " +
           std::to_string(next() % 100) + "\" teacher='Ms &amp; Mr \"" + std::to_string(next() % 50) + "\"'>\n";
    int questions = 3 + static_cast<int>(next() % 6);
    for (int q = 0; q < questions; ++q) {
      out += "    <question id=\"" + std::to_string(q) + "\" kind=\"" + (next() % 2 ? "choice" : "written") +
             "\" score=\"" + std::to_string(next() % 10) + "\">\n";
      out += "      <text>What is " + std::to_string(next()) + " &lt; " + std::to_string(next()) +
             "? \xE8\xAF\xB7\xE5\x9B\x9E\xE7\xAD\x94</text>\n";
      int points = static_cast<int>(next() % 5);
      for (int p = 0; p < points; ++p) {
        out += "      <point x=\"" + std::to_string(next()) + "\" y=\"" + std::to_string(next()) + "\" page=\"" +
               std::to_string(next() % 8) + "\"/>\n";
      }
      if (next() % 7 == 0) out += "      <!-- answered late -->\n";
      if (next() % 11 == 0) out += "      <![CDATA[<raw> & unescaped]]>\n";
      out += "    </question>\n";
    }
    out += "  </lesson>\n";
  }
  out += "</archive>\n";
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document's path, generated once into a temporary folder when not given.
const std::string& document_path() {
  static const std::string path = [] {
    if (const char* given = std::getenv("LUMO_XML_BENCH_FILE"); given != nullptr && *given != '\0') return std::string(given);
    std::string dir = (std::filesystem::temp_directory_path() / "lumo-xml-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::string file = dir + "/archive.xml";
    std::ofstream(file, std::ios::binary) << generate_document();
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(document_path()).parent_path()); });
    return file;
  }();
  return path;
}

// Visits every element below the current one, reading one attribute of each;
// leaves the position where it started. Returns the number of elements.
long walk_below(xml_document& doc) {
  long elements = 0;
  int depth = 1;
  doc.enter_element();
  while (depth > 0) {
    if (doc.next_element(u"")) {
      ++elements;
      benchmark::DoNotOptimize(doc.get_attribute(u"id"));
      doc.enter_element();
      ++depth;
    } else {
      doc.leave_element();
      --depth;
    }
  }
  return elements;
}

// The whole document: the root and everything below it.
long walk_all(xml_document& doc) {
  if (!doc.next_element(u"")) return 0;
  return 1 + walk_below(doc);
}

void set_rate(benchmark::State& state, std::size_t bytes, long elements) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["elements"] = static_cast<double>(elements);
}

void bm_parse(benchmark::State& state) {
  const std::string bytes = read_whole(document_path());
  xml_document doc;
  doc.set_text(xml_document::decode_utf8(bytes));
  for (auto _ : state) {
    if (!doc.parse_text()) state.SkipWithError("not well-formed");
  }
  set_rate(state, bytes.size(), walk_all(doc));
}

void bm_walk(benchmark::State& state) {
  const std::string bytes = read_whole(document_path());
  xml_document doc;
  doc.set_text(xml_document::decode_utf8(bytes));
  doc.parse_text();
  doc.next_element(u"");
  long elements = 0;
  for (auto _ : state) elements = 1 + walk_below(doc);
  set_rate(state, bytes.size(), elements);
}

void bm_load_parse_walk(benchmark::State& state) {
  const std::u16string path = utf8_to_wide(document_path());
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(document_path()));
  long elements = 0;
  for (auto _ : state) {
    xml_document doc;
    if (!doc.load_file(path) || !doc.parse_text()) state.SkipWithError("load or parse failed");
    elements = walk_all(doc);
  }
  set_rate(state, size, elements);
}

// Load + parse + walk of a document of 1, 10 and 100 times 100 kB, to show how
// the time grows with the input (goal: 100 times the size in at most 120 times
// the time). Each size is written once into a temporary folder.
void bm_load_parse_walk_scaled(benchmark::State& state) {
  constexpr std::size_t k_base_bytes = 100 * 1000;
  const auto factor = static_cast<std::size_t>(state.range(0));
  static std::filesystem::path folder = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "lumo-xml-scale-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder); });
    return std::filesystem::path(dir);
  }();
  const std::string file = (folder / ("x" + std::to_string(factor) + ".xml")).string();
  if (!std::filesystem::exists(file)) std::ofstream(file, std::ios::binary) << generate_document(k_base_bytes * factor);
  const std::u16string path = utf8_to_wide(file);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
  long elements = 0;
  for (auto _ : state) {
    xml_document doc;
    if (!doc.load_file(path) || !doc.parse_text()) state.SkipWithError("load or parse failed");
    elements = walk_all(doc);
  }
  set_rate(state, size, elements);
}

BENCHMARK(bm_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_load_parse_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_load_parse_walk_scaled)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
    std::ofstream out(argv[2], std::ios::binary);
    out << generate_document();
    return out.good() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
