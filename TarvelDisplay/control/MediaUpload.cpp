#include "control/MediaUpload.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/ControlConnection.hpp"
#include "control/HTTPMessage.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

// Every transfer from its start until its last reference is gone, by its connection.
struct MediaUploads::Ledger {
  std::mutex lock;
  std::condition_variable ended;
  bool ending = false;
  std::map<const void*, std::weak_ptr<ControlConnection>> open;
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

constexpr std::size_t kUploadRead = 4'194'304;
// Chunks received and not yet written; the next receive waits while this many are queued.
constexpr int kChunksInFlight = 2;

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

// One upload. The connection's strand receives; the upload's own writer queue writes, hashes and
// lands the file, in order, so the network and the disk overlap and no pool thread waits on the
// disk. `upload` is touched only on the writer queue once begun.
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
  int inFlight = 0;                // chunks handed to the writer and not yet written
  bool waiting = false;            // a receive waits for the writer to catch up
  bool done = false;               // answered or aborted
  std::vector<std::string> spare;  // chunk buffers the writer gave back, reused so nothing is allocated per chunk

  // Writer queue, then read on the strand after the writer reported.
  std::optional<HTTPResponse> failure;

  void answer(const HTTPResponse& response) {
    done = true;
    connection->reply(response, &head, std::nullopt);
  }

  void submit(std::string_view bytes) {
    ++inFlight;
    std::string buffer;
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    buffer.assign(bytes);
    writer->async([self = shared_from_this(), buffer = std::move(buffer)]() mutable {
      if (!self->failure) {
        try {
          self->upload->write(buffer);
        } catch (const MediaStore::Failure& failed) {
          self->failure = failureReply(failed);  // the store has given the upload up
        }
      }
      self->connection->post([self, buffer = std::move(buffer)]() mutable { self->written(std::move(buffer)); });
    });
  }

  void written(std::string buffer) {
    --inFlight;
    spare.push_back(std::move(buffer));
    if (done) return;
    if (failure) {
      answer(*failure);
      return;
    }
    if (waiting) {
      waiting = false;
      pump();
    }
  }

  void pump() {
    if (done) return;
    if (expected <= 0) {
      if (inFlight > 0) {
        waiting = true;
        return;
      }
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
    if (inFlight >= kChunksInFlight) {
      // The disk is behind: no receive (and no stall deadline) until it catches up.
      connection->setDeadline(std::nullopt);
      waiting = true;
      return;
    }
    connection->holdToRate();  // a minimum rate, not a stall timer a byte a minute keeps alive
    const auto ask = static_cast<std::size_t>(std::min<int64_t>(expected, kUploadRead));
    connection->receive(ask, [self = shared_from_this()](std::string_view bytes, bool ended, bool failed) {
      self->chunk(bytes, ended, failed);
    });
  }

  void chunk(std::string_view bytes, bool ended, bool failed) {
    if (done) return;
    if (!bytes.empty()) {
      // Bytes beyond the announced length are dropped.
      const auto count = static_cast<std::size_t>(std::min<int64_t>(expected, static_cast<int64_t>(bytes.size())));
      expected -= static_cast<int64_t>(count);
      submit(bytes.substr(0, count));
    }
    if (expected <= 0) {
      pump();
    } else if (ended || failed) {
      // Cut off, failed, stalled past its deadline, or the server went: nothing stays.
      done = true;
      writer->async([self = shared_from_this()] { self->upload->abort(); });
      connection->cancel();
    } else {
      pump();
    }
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
  if (!leftover.empty())
    transfer->chunk(leftover, false, false);
  else
    transfer->pump();
}

void MediaUploads::endAll() {
  std::vector<std::shared_ptr<ControlConnection>> connections;
  std::size_t count = 0;
  {
    std::lock_guard hold(ledger_->lock);
    ledger_->ending = true;
    count = ledger_->open.size();
    for (auto& [key, weak] : ledger_->open)
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
  }
  if (count == 0) return;
  Logger::control().notice("ending " + std::to_string(count) + (count == 1 ? " upload" : " uploads") +
                           " before the control API stops");
  // A transfer whose receive is cancelled aborts; one whose writer is busy ends when the writer
  // is done with it.
  for (auto& connection : connections) connection->cancel();
  connections.clear();
  std::unique_lock hold(ledger_->lock);
  ledger_->ended.wait(hold, [&] { return ledger_->open.empty(); });
}

std::size_t MediaUploads::inProgress() const {
  std::lock_guard hold(ledger_->lock);
  return ledger_->open.size();
}

}  // namespace tarvel
