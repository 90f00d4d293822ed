// What a registry call costs the stand-in when its file is large: a value
// read from a registry of about 20 MB, a value written into it, and the same
// read from a small registry for comparison. The file is written directly in
// the registry's text format, once per size, in a temporary folder.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A registry file of `keys` keys under HKEY_CURRENT_USER\Software\Bulk, each
// with one 256-byte value, plus the key the benchmarks read.
std::string MakeRegistry(int keys) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("keylock-regbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / ("registry-" + std::to_string(keys))).string();
  std::ofstream out(file, std::ios::binary);
  out << "WINSTANDIN-REGISTRY 1\n";
  const std::string data(256, 'd');
  for (int i = 0; i < keys; ++i)
    out << "key HKEY_CURRENT_USER\\Software\\Bulk\\k" << i << "\n"
        << "value \"v\" 1 \"" << data << "\"\n";
  out << "key HKEY_CURRENT_USER\\Software\\Probe\n"
      << "value \"n\" 4 \"%2A%00%00%00\"\n";
  return file;
}

void UseRegistry(const std::string& file) { setenv("WINSTANDIN_REGISTRY", file.c_str(), 1); }

DWORD ReadProbe() {
  HKEY k = NULL;
  DWORD v = 0, cb = sizeof v;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Probe", 0, KEY_READ, &k) == ERROR_SUCCESS) {
    RegQueryValueExA(k, "n", NULL, NULL, reinterpret_cast<BYTE*>(&v), &cb);
    RegCloseKey(k);
  }
  return v;
}

void BM_ReadValue(benchmark::State& state) {
  const std::string file = MakeRegistry(static_cast<int>(state.range(0)));
  UseRegistry(file);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  if (ReadProbe() != 42) state.SkipWithError("the probe value was not read");
  for (auto _ : state) benchmark::DoNotOptimize(ReadProbe());
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}
BENCHMARK(BM_ReadValue)->Arg(10)->Arg(70000)->Unit(benchmark::kMicrosecond);

void BM_WriteValue(benchmark::State& state) {
  const std::string file = MakeRegistry(static_cast<int>(state.range(0)));
  UseRegistry(file);
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    if (RegSetValueExA(HKEY_CURRENT_USER, "w", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
      state.SkipWithError("the write failed");
  }
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}
BENCHMARK(BM_WriteValue)->Arg(10)->Arg(70000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
