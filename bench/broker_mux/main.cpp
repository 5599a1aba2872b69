// kiv-broker-mux: runs every scenario through kiv's broker and through tmux
// and prints one JSON line per figure on standard output:
//   {"scenario":..., "figure":..., "kiv":..., "tmux":..., "ratio":..., "nproc":...}
// where ratio is kiv / tmux (above 1 for a rate means kiv is faster, below 1
// for a time or a cost means kiv is cheaper). A side that fails a scenario
// gives null and a line on standard error.
//
//   kiv-broker-mux --kiv <kiv executable> --work <folder> [--mib N] [--only a,b]
//
// KIV_HOME and XDG_RUNTIME_DIR must name private folders of the run (the
// daemon's home and its socket folder); bench/broker_mux_bench.sh sets
// everything up and removes it again.
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "broker_mux/mux.hpp"
#include "kiv/base/json.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/process.hpp"

namespace {

using namespace kiv::bench::mux;
namespace fs = std::filesystem;

struct Options {
  fs::path kiv;
  fs::path work;
  std::uint64_t mib = 64;
  std::vector<std::string> only;
};

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const auto comma = std::min(text.find(',', start), text.size());
    if (comma > start) parts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--kiv") {
      options.kiv = value;
    } else if (name == "--work") {
      options.work = value;
    } else if (name == "--mib") {
      options.mib = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--only") {
      options.only = split_list(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.kiv.empty() || options.work.empty() || options.mib == 0)
    return std::nullopt;
  return options;
}

// Four significant digits: the noise of a loaded machine is larger.
kiv::json::Json rounded(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return std::stod(fmt::format("{:.4g}", *value));
}

struct Scenario {
  std::string name;
  std::function<std::expected<Figures, std::string>(Side&, Bench&)> measure;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;
  for (const auto writer : {Writer::blocks, Writer::lines}) {
    for (std::size_t clients : {1, 8, 32}) {
      all.push_back({fmt::format("throughput_{}_clients{}", clients,
                                 writer == Writer::lines ? "_line_writer" : ""),
                     [clients, writer](Side& side, Bench& bench) {
                       return throughput(side, bench, clients, writer);
                     }});
    }
  }
  all.push_back({"slow_client_among_7", slow_client});
  all.push_back({"output_latency_1000_lines_per_s", output_latency});
  all.push_back({"input_round_trip", input_round_trip});
  all.push_back({"ring_replay_4MiB", ring_replay});
  return all;
}

// One side's figures, or its failure on standard error.
std::optional<Figures> measure(const Scenario& scenario, Side& side, Bench& bench) {
  const auto started = std::chrono::steady_clock::now();
  auto figures = scenario.measure(side, bench);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!figures) {
    std::fprintf(stderr, "broker_mux: %s on %s failed after %.1f s: %s\n", scenario.name.c_str(),
                 std::string(side.name()).c_str(), seconds, figures.error().c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "broker_mux: %s on %s: %.1f s\n", scenario.name.c_str(),
               std::string(side.name()).c_str(), seconds);
  return std::move(*figures);
}

std::optional<double> value_of(const std::optional<Figures>& figures, std::size_t index) {
  if (!figures || index >= figures->size()) return std::nullopt;
  return (*figures)[index].value;
}

int drive(const Options& options) {
  if (!kiv::platform::get_env("KIV_HOME") || !kiv::platform::get_env("XDG_RUNTIME_DIR")) {
    std::fprintf(stderr,
                 "broker_mux: KIV_HOME and XDG_RUNTIME_DIR must name the run's own folders\n");
    return 2;
  }
  auto self = kiv::platform::current_exe();
  if (!self) {
    std::fprintf(stderr, "broker_mux: %s\n", self.error().message.c_str());
    return 1;
  }
  auto kiv = start_kiv(options.kiv, options.work / "daemon.pid");
  if (!kiv) {
    std::fprintf(stderr, "broker_mux: kiv: %s\n", kiv.error().c_str());
    return 1;
  }
  auto tmux = start_tmux(options.work / "tmux.sock", options.work / "tmux.pid");
  if (!tmux) {
    std::fprintf(stderr, "broker_mux: tmux: %s\n", tmux.error().c_str());
    return 1;
  }

  Bench bench{.self = *self, .work = options.work, .payload = options.mib * 1024 * 1024};
  const unsigned nproc = std::thread::hardware_concurrency();
  int status = 0;
  for (const auto& scenario : scenarios()) {
    if (!options.only.empty() &&
        std::find(options.only.begin(), options.only.end(), scenario.name) == options.only.end()) {
      continue;
    }
    const auto ours = measure(scenario, **kiv, bench);
    const auto theirs = measure(scenario, **tmux, bench);
    if (!ours || !theirs) status = 1;
    const auto& named = ours ? ours : theirs;
    if (!named) continue;
    for (std::size_t i = 0; i < named->size(); ++i) {
      const auto a = value_of(ours, i);
      const auto b = value_of(theirs, i);
      kiv::json::Json line = kiv::json::Json::object();
      line["scenario"] = scenario.name;
      line["figure"] = (*named)[i].name;
      line["kiv"] = rounded(a);
      line["tmux"] = rounded(b);
      line["ratio"] = a && b && *b != 0 ? rounded(*a / *b) : kiv::json::Json(nullptr);
      line["nproc"] = nproc;
      std::puts(line.dump().c_str());
      std::fflush(stdout);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Started as one of the programs in the terminals.
  if (const auto status = run_program(argc, argv)) return *status;
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: kiv-broker-mux --kiv <kiv executable> --work <folder> [--mib N] [--only a,b]\n");
    return 2;
  }
  return drive(*options);
}
