#include "control/MediaUpload.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "control/ControlConnection.hpp"
#include "control/HTTPMessage.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

constexpr std::size_t kUploadRead = 4'194'304;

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

struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<ControlConnection> connection;
  HTTPHead head;
  std::unique_ptr<MediaStore::Upload> upload;
  int64_t expected = 0;

  void answer(const HTTPResponse& response) { connection->reply(response, &head, std::nullopt); }

  // Writes what is still expected of the bytes; false when the store gave the upload up.
  bool write(std::string_view bytes) {
    const auto count = static_cast<std::size_t>(std::min<int64_t>(expected, static_cast<int64_t>(bytes.size())));
    try {
      upload->write(bytes.substr(0, count));
    } catch (const MediaStore::Failure& failure) {
      answer(failureReply(failure));
      return false;
    }
    expected -= static_cast<int64_t>(count);
    return true;
  }

  void pump() {
    if (expected <= 0) {
      connection->setDeadline(std::nullopt);
      try {
        upload->finish();
      } catch (const MediaStore::Failure& failure) {
        answer(failureReply(failure));
        return;
      } catch (const std::exception& error) {
        answer(HTTPResponse::error(500, error.what()));
        return;
      }
      Logger::media().notice("stored media " + upload->hash() + " (" + std::to_string(upload->received()) + " bytes)");
      answer(HTTPResponse::json(201, Json{{"bytes", upload->received()}, {"ok", true}, {"sha256", upload->hash()}}));
      return;
    }
    connection->setDeadline(kUploadStallSeconds);
    const auto ask = static_cast<std::size_t>(std::min<int64_t>(expected, kUploadRead));
    connection->receive(ask, [self = shared_from_this()](std::string_view bytes, bool ended, bool failed) {
      self->chunk(bytes, ended, failed);
    });
  }

  void chunk(std::string_view bytes, bool ended, bool failed) {
    if (!bytes.empty() && !write(bytes)) return;
    if (expected <= 0) {
      pump();
    } else if (ended || failed) {
      // Cut off, failed, stalled past its deadline, or the server went: nothing stays.
      upload->abort();
      connection->cancel();
    } else {
      pump();
    }
  }
};

}  // namespace

void receiveMedia(const std::shared_ptr<MediaStore>& store, const std::shared_ptr<ControlConnection>& connection,
                  const HTTPHead& head, std::string leftover) {
  auto transfer = std::make_shared<Transfer>();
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
  transfer->expected = *length;
  if (!transfer->write(leftover)) return;
  leftover.clear();
  leftover.shrink_to_fit();
  transfer->pump();
}

}  // namespace tarvel
