// The output reader pump: carries what a program writes to its
// pseudo-terminal to the session that owns it.
//
// One pump per surface runs on a thread of its own. It reads the output side
// in chunks of at most 8192 bytes and hands each chunk, unchanged and in read
// order, to the sink, right after the read: no coalescing, no splitting. It
// answers every cursor-position query (ESC "[6n") in the output with ESC
// "[1;1R" (row 1, column 1), handed to the surface's writer before the chunk
// that completed the query is handed on: written then when the terminal's
// input is free and has room, else by the writer before its next write
// (`SurfaceWriter::post_answers`), so the pump never waits on the input
// side; a query split across two reads is still found. It ends at the end of output, at a read error other
// than an interrupted call, or when its stop flag is found raised before a
// read (a read in progress is not interrupted), and then releases the sink
// without calling it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "kiv/platform/stream.hpp"
#include "kiv/term/pty.hpp"

namespace kiv::term {

// Receives each chunk on the pump's thread. The chunk lives only for the
// call: the pump reads the next one into the same buffer.
using PtyOutputSink = std::function<void(std::span<const char> chunk)>;

// Counts the cursor-position queries in a stream of chunks, keeping a
// partial match from one chunk to the next.
class CursorQueryScanner {
 public:
  // The number of queries the chunk completes.
  std::size_t scan(std::span<const char> chunk);

 private:
  int matched_ = 0;  // bytes of the query matched so far, 0 to 3
};

// The handle of a running pump. Dropping it leaves the pump running (it
// owns everything it uses); the counters stay readable after it has ended.
class OutputPump {
 public:
  OutputPump(OutputPump&&) noexcept = default;
  OutputPump& operator=(OutputPump&&) noexcept;
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;
  ~OutputPump();

  // Asks the pump to end before its next read.
  void stop();
  // Waits for the pump's thread to end.
  void join();

  std::uint64_t queries_answered() const;
  std::uint64_t bytes_read() const;

 private:
  // Read and raised with relaxed order: they order nothing else.
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> queries_answered{0};
    std::atomic<std::uint64_t> bytes_read{0};
  };

  friend std::expected<OutputPump, PtyError> start_output_pump(std::unique_ptr<platform::ByteReader>,
                                                               std::shared_ptr<SurfaceWriter>,
                                                               PtyOutputSink);
  OutputPump(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Takes the surface's output side and a reference to its writer and starts
// the pump. `ReaderTaken` when the output side was taken before (no thread
// is started and the sink is released); `Io` when no thread can be started.
[[nodiscard]] std::expected<OutputPump, PtyError> start_output_pump(PtySurface& surface, PtyOutputSink sink);

// The pump over any byte source and writer.
[[nodiscard]] std::expected<OutputPump, PtyError> start_output_pump(std::unique_ptr<platform::ByteReader> source,
                                                                    std::shared_ptr<SurfaceWriter> writer,
                                                                    PtyOutputSink sink);

}  // namespace kiv::term
