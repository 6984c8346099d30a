#include "control/MediaUpload.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/ControlConnection.hpp"
#include "control/HTTPMessage.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "runtime/LocaleFree.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

// Every transfer from its start until its last reference is gone, by its connection.
struct MediaUploads::Ledger {
  std::mutex lock;
  std::condition_variable ended;
  bool ending = false;
  std::map<const void*, std::weak_ptr<ControlConnection>> open;
  std::function<void()> beforeWrite;  // tests
};

namespace {

// A transfer's line in the ledger, crossed out when the transfer is gone.
struct LedgerEntry {
  std::shared_ptr<MediaUploads::Ledger> ledger;
  const void* key = nullptr;
  ~LedgerEntry() {
    if (!ledger) return;
    {
      std::lock_guard hold(ledger->lock);
      ledger->open.erase(key);
    }
    ledger->ended.notify_all();
  }
};

// Received bytes gather in a chunk of this size; the writer takes what has gathered whenever it is
// idle. So while it writes, receives merge into the next chunk instead of each being handed over
// on its own, and an upload holds at most two chunks: the one at the writer and the one filling.
constexpr std::size_t kChunkBytes = 2'097'152;

// Bytes received and not yet written. Made without zeroing: every byte is received before it is
// read.
struct Chunk {
  explicit Chunk(std::size_t capacity) : bytes(std::make_unique_for_overwrite<char[]>(capacity)), capacity(capacity) {}
  std::unique_ptr<char[]> bytes;
  std::size_t capacity;
  std::size_t size = 0;
};

HTTPResponse failureReply(const MediaStore::Failure& failure) {
  int status = 500;
  switch (failure.kind()) {
    case MediaStore::Failure::Kind::badHash:
      status = 400;
      break;
    case MediaStore::Failure::Kind::unsupportedType:
      status = 415;
      break;
    case MediaStore::Failure::Kind::mismatch:
      status = 422;
      break;
    case MediaStore::Failure::Kind::io:
      status = 500;
      break;
  }
  return HTTPResponse::error(status, failure.description());
}

// One upload. The connection's strand receives into a chunk; the upload's own writer queue writes,
// hashes and lands the file, in order, so the network and the disk overlap and no server thread
// waits on the disk. `upload` is touched only on the writer queue once begun.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // First, so it is destroyed last: the ledger hears of the end once the connection and the
  // upload below are let go.
  LedgerEntry entry;
  std::shared_ptr<ControlConnection> connection;
  HTTPHead head;
  std::unique_ptr<MediaStore::Upload> upload;
  std::shared_ptr<SerialQueue> writer;

  // Strand.
  int64_t expected = 0;            // body bytes not yet received
  std::shared_ptr<Chunk> filling;  // received into; not yet the writer's
  std::shared_ptr<Chunk> spare;    // the chunk the writer gave back, filled next
  bool writing = false;            // a chunk is with the writer
  bool receiving = false;          // a receive into `filling` is in progress
  bool done = false;               // answered or aborted

  // Writer queue, then read on the strand after the writer reported.
  std::optional<HTTPResponse> failure;

  void answer(const HTTPResponse& response) {
    done = true;
    connection->reply(response, &head, std::nullopt);
  }

  // The bytes that came with the head.
  void begin(std::string_view bytes) {
    bytes = bytes.substr(0, static_cast<std::size_t>(std::min<int64_t>(expected, static_cast<int64_t>(bytes.size()))));
    filling = std::make_shared<Chunk>(std::max(kChunkBytes, bytes.size()));
    std::copy(bytes.begin(), bytes.end(), filling->bytes.get());
    filling->size = bytes.size();
    expected -= static_cast<int64_t>(bytes.size());
    pump();
  }

  void submit() {
    writing = true;
    std::function<void()> beforeWrite;
    if (entry.ledger) {
      std::lock_guard hold(entry.ledger->lock);
      beforeWrite = entry.ledger->beforeWrite;
    }
    writer->async([self = shared_from_this(), chunk = std::move(filling), beforeWrite = std::move(beforeWrite)] {
      if (beforeWrite) beforeWrite();
      if (!self->failure) {
        try {
          self->upload->write(chunk->bytes.get(), chunk->size);
        } catch (const MediaStore::Failure& failed) {
          self->failure = failureReply(failed);  // the store has given the upload up
        }
      }
      self->connection->post([self, chunk] { self->written(chunk); });
    });
  }

  void written(const std::shared_ptr<Chunk>& chunk) {
    writing = false;
    chunk->size = 0;
    spare = chunk;
    if (done) return;
    if (failure) {
      answer(*failure);
      return;
    }
    pump();
  }

  void pump() {
    if (done) return;
    if (!writing && !receiving && filling && filling->size > 0) submit();
    if (expected <= 0) {
      if (writing) return;  // the last chunk is being written; written() comes back here
      connection->setDeadline(std::nullopt);
      done = true;
      writer->async([self = shared_from_this()] {
        HTTPResponse response;
        try {
          self->upload->finish();
          Logger::media().notice("stored media " + self->upload->hash() + " (" +
                                 std::to_string(self->upload->received()) + " bytes)");
          response = HTTPResponse::json(
              201, Json{{"bytes", self->upload->received()}, {"ok", true}, {"sha256", self->upload->hash()}});
        } catch (const MediaStore::Failure& failed) {
          response = failureReply(failed);
        } catch (const std::exception& error) {
          response = HTTPResponse::error(500, error.what());
        }
        self->connection->post(
            [self, response = std::move(response)] { self->connection->reply(response, &self->head, std::nullopt); });
      });
      return;
    }
    if (receiving) return;
    if (!filling) filling = spare ? std::move(spare) : std::make_shared<Chunk>(kChunkBytes);
    if (filling->size == filling->capacity) {
      // The disk is behind: no receive (and no stall deadline) until it catches up.
      connection->setDeadline(std::nullopt);
      return;
    }
    connection->holdToRate();  // a minimum rate, not a stall timer a byte a minute keeps alive
    const auto room = static_cast<int64_t>(filling->capacity - filling->size);
    const auto ask = static_cast<std::size_t>(std::min(expected, room));
    receiving = true;
    connection->receiveInto(filling->bytes.get() + filling->size, ask,
                            [self = shared_from_this()](std::string_view bytes, bool ended, bool failed) {
                              self->received(bytes.size(), ended, failed);
                            });
  }

  void received(std::size_t count, bool ended, bool failed) {
    receiving = false;
    if (done) return;
    filling->size += count;
    expected -= static_cast<int64_t>(count);
    if (expected > 0 && (ended || failed)) {
      // Cut off, failed, stalled past its deadline, or the server went: nothing stays.
      done = true;
      writer->async([self = shared_from_this()] { self->upload->abort(); });
      connection->cancel();
      return;
    }
    pump();
  }
};

}  // namespace

MediaUploads::MediaUploads() : ledger_(std::make_shared<Ledger>()) {}

void MediaUploads::receive(const std::shared_ptr<MediaStore>& store,
                           const std::shared_ptr<ControlConnection>& connection, const HTTPHead& head,
                           std::string leftover) {
  auto transfer = std::make_shared<Transfer>();
  {
    std::lock_guard hold(ledger_->lock);
    if (ledger_->ending) {
      connection->cancel();
      return;
    }
    ledger_->open[transfer.get()] = connection;
    transfer->entry.ledger = ledger_;
    transfer->entry.key = transfer.get();
  }
  transfer->connection = connection;
  transfer->head = head;
  const std::string name = head.path.substr(std::string_view("/media/").size());
  // A negative length is no usable length.
  std::optional<int64_t> length = head.contentLength();
  if (!length || *length < 0) {
    transfer->answer(HTTPResponse::error(411, "media needs a Content-Length"));
    return;
  }
  if (*length > kLargestUpload) {
    transfer->answer(HTTPResponse::error(413, "media is at most 16 GB"));
    return;
  }
  std::optional<std::string> contentType;
  if (const std::string* type = head.header("content-type")) contentType = *type;
  try {
    transfer->upload = store->beginUpload(name, contentType);
  } catch (const MediaStore::Failure& failure) {
    transfer->answer(failureReply(failure));
    return;
  }
  if (const std::string* expect = head.header("expect")) {
    std::string value = *expect;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "100-continue") connection->send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  transfer->writer = std::make_shared<SerialQueue>("com.quenfold.display.upload");
  transfer->expected = *length;
  transfer->begin(leftover);
}

std::size_t MediaUploads::endAll(double waitSeconds) {
  std::vector<std::shared_ptr<ControlConnection>> connections;
  std::size_t count = 0;
  {
    std::lock_guard hold(ledger_->lock);
    ledger_->ending = true;
    count = ledger_->open.size();
    for (auto& [key, weak] : ledger_->open)
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
  }
  if (count == 0) return 0;
  Logger::control().notice("ending " + std::to_string(count) + (count == 1 ? " upload" : " uploads") +
                           " before the control API stops");
  // A transfer whose receive is cancelled aborts; one whose writer is busy ends when the writer
  // is done with it.
  for (auto& connection : connections) connection->cancel();
  connections.clear();
  std::unique_lock hold(ledger_->lock);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(waitSeconds, 0.0)));
  if (ledger_->ended.wait_until(hold, deadline, [&] { return ledger_->open.empty(); })) return 0;
  const std::size_t left = ledger_->open.size();
  hold.unlock();
  Logger::control().error(std::to_string(left) + (left == 1 ? " upload" : " uploads") + " still writing after " +
                          shortestDecimal(waitSeconds) + " s; the control API stops without waiting for " +
                          (left == 1 ? "it" : "them"));
  return left;
}

void MediaUploads::setBeforeWriteForTesting(std::function<void()> hook) {
  std::lock_guard hold(ledger_->lock);
  ledger_->beforeWrite = std::move(hook);
}

std::size_t MediaUploads::inProgress() const {
  std::lock_guard hold(ledger_->lock);
  return ledger_->open.size();
}

}  // namespace tarvel
