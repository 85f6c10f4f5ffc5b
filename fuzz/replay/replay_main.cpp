// Replay driver of the fuzz harnesses in the normal build. Each harness
// defines only the libFuzzer entry LLVMFuzzerTestOneInput (and optionally
// LLVMFuzzerInitialize); this main feeds it, one call per file, every file
// of the harness's seed folder (fuzz/corpus/<target>/) and its regression
// folder (fuzz/regressions/<target>/), in name order, so every test run
// replays every input that once failed. A folder that does not exist holds
// no inputs. Paths on the command line (files or folders) replace the two
// folders, to reproduce one input by hand. A harness fault ends the process
// through the sanitizers or a signal; reaching the end means every input ran.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// Appends the regular files under `path` (a file, or a folder searched
// recursively) to `out`, sorted by name within each folder.
void Collect(const fs::path& path, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    out.push_back(path);
    return;
  }
  if (!fs::is_directory(path, ec)) return;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) Collect(argv[i], inputs);
  } else {
    Collect(ZEL_FUZZ_CORPUS, inputs);
    Collect(ZEL_FUZZ_REGRESSIONS, inputs);
  }
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay %s (%zu bytes)\n", p.c_str(), bytes.size());
    // A copy the size of the input, so the sanitizers see reads past its end.
    std::vector<uint8_t> exact(bytes);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  }
  std::printf("%s: replayed %zu inputs\n", ZEL_FUZZ_TARGET, inputs.size());
  return 0;
}
